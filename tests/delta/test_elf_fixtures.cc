// The ELF fixtures built from fixtures/elf/sample.c, through the whole path:
// detection, disassembly, encoding, storing, loading and assembling.
#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/roundtrip.h"

namespace delta {
namespace {

// Takes each prebuilt ELF image through RunRoundTrip and requires the assembled bytes to equal the
// file on disk. A Fixture pairs a file name with the executable type that detection must report;
// the parameterised test reads the file, makes one trip and checks type, length, label counts and
// bytes from its result.
struct Fixture
{
    const char *file;
    ExecutableType kind;
};

class ElfFixtureTest : public ::testing::TestWithParam<Fixture>
{ };

TEST_P(ElfFixtureTest, RoundTripReproducesTheFile)
{
    const Fixture &f = GetParam();
    const std::vector<uint8_t> image = testing::ReadFileBytes(std::string(HRW_DELTA_FIXTURES) + "/elf/" + f.file);
    ASSERT_GT(image.size(), 1000u);
    const testing::RoundTrip r = testing::RunRoundTrip(image);
    ASSERT_TRUE(r.ok()) << r.failedStep << " status " << r.status;
    EXPECT_EQ(r.kind, f.kind);
    EXPECT_EQ(r.detectedLength, image.size());
    EXPECT_GT(r.rel32LabelsFound, 5u) << "calls and branches become references";
    // The labels found and the labels kept are counted separately. For x86 and x64 both counts
    // must agree, so nothing may be trimmed there.
    if (f.kind == EXE_ELF_32_ARM)
        EXPECT_EQ(r.rel32Labels, 0u) << "no branch target in so small a program is used 6 times";
    else
        EXPECT_EQ(r.rel32Labels, r.rel32LabelsFound);
    EXPECT_TRUE(r.Reproduces(image)) << r.DifferingBytes(image) << " bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfFixtureTest,
    ::testing::Values(Fixture {"x86_exe", EXE_ELF_32_X86}, Fixture {"x86_pie", EXE_ELF_32_X86},
        Fixture {"x86_lib", EXE_ELF_32_X86}, Fixture {"x64_pie", EXE_ELF_64_X64},
        Fixture {"x64_lib", EXE_ELF_64_X64}, Fixture {"arm_thumb_pie", EXE_ELF_32_ARM},
        Fixture {"arm_lib", EXE_ELF_32_ARM}),
    [](const ::testing::TestParamInfo<Fixture> &info) {
        std::string name = info.param.file;
        // gtest accepts only letters, digits and underscores in parameter names, so a dot in a
        // file name has to be replaced.
        for (char &c : name)
            if (c == '.')
                c = '_';
        return name;
    });

} // namespace
} // namespace delta
