#include "settings/ownfile.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnFile {

namespace {

State stateOf(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() ? Own : Foreign;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

State state(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? Missing : Foreign;
    return stateOf(st);
}

bool read(const QString &path, QByteArray *bytes, State *state, qint64 maxSize)
{
    bytes->clear();
    *state = Foreign;
    // Non-blocking: a pipe planted under the name must not hold the updater.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            *state = Missing;
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && stateOf(st) == Own && st.st_size <= maxSize;
    if (ok) {
        *state = Own;
        bytes->resize(int(st.st_size));
        qint64 done = 0;
        while (ok && done < st.st_size) {
            const ssize_t n = ::read(fd, bytes->data() + done, size_t(st.st_size - done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += n > 0 ? n : 0;
        }
        if (!ok)
            bytes->clear();
    }
    ::close(fd);
    return ok;
}

bool replace(const QString &path, const QByteArray &bytes)
{
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    mode_t mode = 0666; // less the umask, as a new file gets it
    if (::lstat(name.constData(), &st) == 0) {
        if (stateOf(st) != Own) {
            qDebug() << "Not writing" << path << ": not a file of this user's alone";
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }
    // A name left by an interrupted write, or planted, is only a name: it goes, not what it
    // may point at.
    const QByteArray temporary = name + ".tmp";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = (mode == 0666 || ::fchmod(fd, mode) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // The rename replaces the name: whatever is there by now, link or file, is never written.
    ok = ok && ::rename(temporary.constData(), name.constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

bool createEmpty(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    // Opening wrote nothing; only an own file is emptied.
    const bool ok = ::fstat(fd, &st) == 0 && stateOf(st) == Own && (st.st_size == 0 || ::ftruncate(fd, 0) == 0);
    ::close(fd);
    return ok;
}

} // namespace OwnFile
