#pragma once

// Files for the tests: a private scratch directory under $TMPDIR (removed with its
// contents on destruction) and whole-file reads and writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace delta {
namespace testing {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string path(const std::string &name) const { return m_Path + "/" + name; }
    bool valid() const { return !m_Path.empty(); }

private:
    std::string m_Path;
};

bool WriteFileBytes(const std::string &path, const uint8_t *data, size_t size);
bool WriteFileBytes(const std::string &path, const std::string &content);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string &path);
bool FileExists(const std::string &path);
// The names in a directory other than "." and "..", sorted.
std::vector<std::string> DirectoryEntries(const std::string &dir);

} // namespace testing
} // namespace delta
