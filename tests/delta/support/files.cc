/*
 * Wraps C, POSIX and stream calls for test files. Failures show up as a false or empty result, and
 * a TempDir that could not be created reports it through valid(), to be checked before path() is
 * used.
 */
#include "support/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace delta {
namespace testing {

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/delta-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp replaces the X characters in place, hence the writable, null-terminated buffer. On
    // failure m_Path stays empty, and the destructor then removes nothing.
    if (mkdtemp(buffer.data()))
        m_Path = buffer.data();
}

TempDir::~TempDir()
{
    if (!m_Path.empty())
        std::system(("rm -rf '" + m_Path + "'").c_str());
}

bool WriteFileBytes(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // An empty vector's data() may be null, which fwrite must not be given.
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // Closing comes first so that it happens even after a short write; it also flushes, so a late
    // write error still gives false.
    return std::fclose(f) == 0 && ok;
}

bool WriteFileBytes(const std::string &path, const std::string &content)
{
    return WriteFileBytes(path, reinterpret_cast<const uint8_t *>(content.data()), content.size());
}

std::vector<uint8_t> ReadFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testing
} // namespace delta
