#include "delta/common/outputfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace delta {

namespace {

// Names are unique per process and call; O_EXCL settles races with anything else.
std::string temporaryName(const std::string &path, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u.%u", static_cast<long>(getpid()), counter.fetch_add(1), attempt);
    return path + suffix;
}

// Skips the digits at text[*at], at least one.
bool skipDigits(const std::string &text, size_t *at)
{
    const size_t start = *at;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9')
        ++*at;
    return *at > start;
}

} // namespace

bool IsTemporaryFor(const std::string &path, const std::string &candidate)
{
    // path ".tmp" PID "." COUNTER "." ATTEMPT, as temporaryName makes it.
    const std::string prefix = path + ".tmp";
    if (candidate.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t at = prefix.size();
    for (int field = 0; field < 3; ++field) {
        if (field > 0 && (at >= candidate.size() || candidate[at++] != '.'))
            return false;
        if (!skipDigits(candidate, &at))
            return false;
    }
    return at == candidate.size();
}

ReplacingFile::~ReplacingFile()
{
    Discard();
}

void ReplacingFile::Discard()
{
    if (m_Fd >= 0) {
        close(m_Fd);
        unlink(m_Temporary.c_str());
        m_Fd = -1;
    }
}

bool ReplacingFile::fail(int code, std::string *error)
{
    Discard();
    if (error)
        *error = std::strerror(code);
    return false;
}

bool ReplacingFile::Open(const std::string &path, std::string *error)
{
    Discard();
    m_Path = path;
    for (unsigned attempt = 0; attempt < 100 && m_Fd < 0; ++attempt) {
        m_Temporary = temporaryName(path, attempt);
        // Creating with 0666 lets the umask decide, as for any new file; no umask() call,
        // which would change the whole process while other threads create files.
        m_Fd = open(m_Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (m_Fd < 0 && errno != EEXIST)
            return fail(errno, error);
    }
    if (m_Fd < 0)
        return fail(EEXIST, error);
    // A replaced file keeps its permission bits, as it would if it were overwritten in
    // place: an installed program or script stays executable.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && fchmod(m_Fd, existing.st_mode & 0777) != 0)
        return fail(errno, error);
    return true;
}

bool ReplacingFile::Write(const uint8_t *data, size_t length, std::string *error)
{
    if (m_Fd < 0)
        return fail(EBADF, error);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(m_Fd, data + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? errno : EIO, error);
        written += static_cast<size_t>(n);
    }
    return true;
}

bool ReplacingFile::Commit(std::string *error)
{
    if (m_Fd < 0)
        return fail(EBADF, error);
    if (fsync(m_Fd) != 0)
        return fail(errno, error);
    const int fd = m_Fd;
    m_Fd = -1;
    if (close(fd) != 0 || rename(m_Temporary.c_str(), m_Path.c_str()) != 0) {
        const int code = errno;
        unlink(m_Temporary.c_str());
        if (error)
            *error = std::strerror(code);
        return false;
    }
    return true;
}

bool WriteFileReplacing(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
    ReplacingFile file;
    return file.Open(path, error) && file.Write(data, length, error) && file.Commit(error);
}

} // namespace delta
