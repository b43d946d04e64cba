// The whole executable path over real ELF files: every file in the directory named by
// HRW_ELF_DIR (for example a system library directory), or by default a few binaries
// of this machine. Whatever the file, nothing may crash, and a program that
// disassembles must also encode, store, load and assemble. The summary line tells how
// many files were reproduced byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "delta/mappedfile.h"
#include "support/roundtrip.h"

namespace delta {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> CandidateFiles()
{
    std::vector<std::string> files;
    if (const char *dir = std::getenv("HRW_ELF_DIR")) {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(dir, error)) {
            if (entry.is_regular_file(error))
                files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
    } else {
        for (const char *path : {"/bin/sh", "/bin/ls", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                 "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/liblzma.so.5"}) {
            if (fs::exists(path))
                files.push_back(path);
        }
    }
    return files;
}

bool IsElf(const MappedFile &file)
{
    return file.length() >= 4 && file.data()[0] == 0x7F && file.data()[1] == 'E' && file.data()[2] == 'L'
        && file.data()[3] == 'F';
}

TEST(ElfDirectory, EveryDisassembledFileGoesAllTheWay)
{
    const std::vector<std::string> files = CandidateFiles();
    ASSERT_FALSE(files.empty()) << "no files to check";

    std::set<std::string> seen; // symbolic links and hard copies of one library count once
    size_t elfFiles = 0, reproduced = 0;
    std::map<std::string, size_t> failures;
    for (const std::string &path : files) {
        std::error_code error;
        const std::string real = fs::canonical(path, error).string();
        if (error || !seen.insert(real).second)
            continue;
        MappedFile file;
        if (!file.Open(real) || !IsElf(file))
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
    if (!std::getenv("HRW_ELF_DIR")) {
        EXPECT_EQ(reproduced, elfFiles) << "the machine's own binaries are reproduced exactly";
    }
}

} // namespace
} // namespace delta
