/*
 * Collects candidate paths from the directory in HRW_ELF_DIR or from a fixed list, then passes
 * both through one filter that resolves links, drops repeats and checks the magic bytes.
 */
#include "support/elf_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace delta {
namespace testing {

namespace {

namespace fs = std::filesystem;

bool IsElfFile(const std::string &path)
{
    unsigned char magic[4] = {};
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // A file shorter than four bytes gives a short read and counts as not ELF.
    const bool read = std::fread(magic, 1, 4, f) == 4;
    std::fclose(f);
    return read && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

} // namespace

bool ElfDirectoryIsDefault()
{
    return std::getenv("HRW_ELF_DIR") == nullptr;
}

std::vector<std::string> ElfDirectoryFiles()
{
    std::vector<std::string> candidates;
    if (const char *dir = std::getenv("HRW_ELF_DIR")) {
        std::error_code error;
        // With the error code, a directory that cannot be opened yields no entries instead of
        // throwing.
        for (const auto &entry : fs::directory_iterator(dir, error)) {
            if (entry.is_regular_file(error))
                candidates.push_back(entry.path().string());
        }
    } else {
        for (const char *path : {"/bin/sh", "/bin/ls", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                 "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/liblzma.so.5"}) {
            if (fs::exists(path))
                candidates.push_back(path);
        }
    }
    std::set<std::string> seen;
    std::vector<std::string> files;
    for (const std::string &path : candidates) {
        std::error_code error;
        const std::string real = fs::canonical(path, error).string();
        // The resolved path is recorded before the file is opened, so two links to one library
        // cause a single check and one result.
        if (!error && seen.insert(real).second && IsElfFile(real))
            files.push_back(real);
    }
    // Directory iteration order is unspecified; sorting keeps the list stable between runs.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace testing
} // namespace delta
