#include "delta/outputfile.h"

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

bool fail(std::string *error, int code)
{
    if (error)
        *error = std::strerror(code);
    return false;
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

bool WriteFileReplacing(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(path, attempt);
        // Creating with 0666 lets the umask decide, as for any new file; no umask() call,
        // which would change the whole process while other threads create files.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            return fail(error, errno);
    }
    if (fd < 0)
        return fail(error, EEXIST);
    // A replaced file keeps its permission bits, as it would if it were overwritten in
    // place: an installed program or script stays executable.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && fchmod(fd, existing.st_mode & 0777) != 0) {
        const int code = errno;
        close(fd);
        unlink(temporary.c_str());
        return fail(error, code);
    }

    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return fail(error, code);
        }
        written += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        const int code = errno;
        close(fd);
        unlink(temporary.c_str());
        return fail(error, code);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        unlink(temporary.c_str());
        return fail(error, code);
    }
    return true;
}

} // namespace delta
