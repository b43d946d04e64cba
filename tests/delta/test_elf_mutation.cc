// Damaged copies of every ELF fixture (truncated, bytes overwritten in the headers and
// anywhere) through the whole path. Nothing may read outside the image (run under
// AddressSanitizer to see it), and a program that disassembles must assemble.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/roundtrip.h"

namespace delta {
namespace {

using Bytes = std::vector<uint8_t>;

const char *const kFixtures[]
    = {"x86_exe", "x86_pie", "x86_lib", "x64_pie", "x64_lib", "arm_thumb_pie", "arm_lib"};

void Check(const Bytes &image, const std::string &what)
{
    const testing::RoundTrip r = testing::RunRoundTrip(image);
    EXPECT_TRUE(r.ok() || r.failedStep == "detect" || r.failedStep == "disassemble")
        << what << ": " << r.failedStep << " failed after disassembly succeeded";
}

class ElfMutationTest : public ::testing::TestWithParam<const char *>
{ };

TEST_P(ElfMutationTest, DamagedCopiesAreHandled)
{
    const Bytes original = testing::ReadFileBytes(std::string(HRW_DELTA_FIXTURES) + "/elf/" + GetParam());
    ASSERT_GT(original.size(), 1000u);

    for (size_t length = 0; length < original.size(); length += 97)
        Check(Bytes(original.begin(), original.begin() + length), "truncated to " + std::to_string(length));

    // Header fields, and the section and program header tables they point at, decide
    // every read: overwrite them with values that are small, large, or off by a little.
    std::mt19937 random(std::hash<std::string>()(GetParam()));
    const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x08, 0x09, 0x10, 0x40};
    for (int i = 0; i < 1000; ++i) {
        Bytes copy = original;
        const int changes = 1 + int(random() % 4);
        for (int k = 0; k < changes; ++k) {
            size_t at;
            switch (random() % 3) {
            case 0:
                at = random() % 64; // the ELF header
                break;
            case 1:
                at = copy.size() - 1 - random() % std::min<size_t>(copy.size(), 1600); // section table
                break;
            default:
                at = random() % copy.size();
                break;
            }
            copy[at] = (random() & 1) ? interesting[random() % sizeof interesting] : uint8_t(random());
        }
        Check(copy, "mutation " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ElfMutationTest, ::testing::ValuesIn(kFixtures), [](const ::testing::TestParamInfo<const char *> &info) {
        std::string name = info.param;
        for (char &c : name)
            if (c == '.')
                c = '_';
        return name;
    });

} // namespace
} // namespace delta
