// The whole executable path over real ELF files: every file in the directory named by
// HRW_ELF_DIR (for example a system library directory), or by default a few binaries
// of this machine. Whatever the file, nothing may crash, and a program that
// disassembles must also encode, store, load and assemble. The summary line tells how
// many files were reproduced byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "delta/common/mappedfile.h"
#include "support/elf_directory.h"
#include "support/roundtrip.h"

namespace delta {
namespace {

TEST(ElfDirectory, EveryDisassembledFileGoesAllTheWay)
{
    const std::vector<std::string> files = testing::ElfDirectoryFiles();
    ASSERT_FALSE(files.empty()) << "no files to check";

    size_t elfFiles = 0, reproduced = 0;
    std::map<std::string, size_t> failures;
    for (const std::string &path : files) {
        MappedFile file;
        if (!file.Open(path))
            continue;
        ++elfFiles;
        const testing::RoundTrip r = testing::RunRoundTrip(file.data(), file.length());
        if (!r.ok()) {
            ++failures[r.failedStep];
            std::printf("  %s: %s failed (status %d)\n", path.c_str(), r.failedStep.c_str(), r.status);
            EXPECT_TRUE(r.failedStep == "detect" || r.failedStep == "disassemble")
                << path << ": " << r.failedStep << " failed after disassembly succeeded";
            continue;
        }
        if (r.Reproduces(file.data(), file.length()))
            ++reproduced;
        else
            std::printf("  %s: %zu of %zu bytes differ\n", path.c_str(), r.DifferingBytes(file.data(), file.length()),
                r.detectedLength);
    }

    std::printf("ELF files: %zu, reproduced exactly: %zu", elfFiles, reproduced);
    for (const auto &failure : failures)
        std::printf(", %s failed: %zu", failure.first.c_str(), failure.second);
    std::printf("\n");
    if (testing::ElfDirectoryIsDefault()) {
        // On a machine of another architecture its binaries are simply not recognised.
        EXPECT_GT(reproduced, 0u);
        EXPECT_EQ(reproduced, elfFiles - failures["detect"]) << "the machine's own binaries are reproduced exactly";
    }
}

} // namespace
} // namespace delta
