#include "installation/producedfile.h"

#include "productini/filenames.h"
#include "productini/updateplan.h"
#include "settings/globals.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

ProducedFile::ProducedFile(const QString &destination, const QString &expectedDigest, qint64 expectedSize)
    : m_Destination(destination)
    , m_Path(filenames::produced(destination))
    , m_ExpectedDigest(expectedDigest)
    , m_ExpectedSize(expectedSize)
{
}

ProducedFile::~ProducedFile()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool ProducedFile::fail(const QString &why)
{
    m_Error = why;
    return false;
}

bool ProducedFile::open()
{
    if (m_Fd >= 0 || m_Created)
        return fail(QStringLiteral("%1 was opened before").arg(m_Path));
    // Whatever stands there already is no file of this update's: a link would carry the
    // bytes elsewhere, a file of someone else's would pass for ours.
    m_Fd = ::open(native(m_Path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_Fd < 0)
        return fail(QStringLiteral("cannot create %1: %2").arg(m_Path, errnoText(errno)));
    m_Created = true;
    return true;
}

bool ProducedFile::write(const uint8_t *bytes, size_t count)
{
    if (m_Finished)
        return fail(QStringLiteral("%1 is finished").arg(m_Path));
    if (m_Fd < 0 && !open())
        return false;
    if (m_ExpectedSize >= 0 && qint64(count) > m_ExpectedSize - m_Size)
        return fail(QStringLiteral("%1 would grow beyond the %2 bytes listed").arg(m_Path).arg(m_ExpectedSize));
    for (size_t done = 0; done < count;) {
        const ssize_t n = ::write(m_Fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(QStringLiteral("cannot write %1: %2").arg(m_Path, errnoText(n < 0 ? errno : EIO)));
        done += size_t(n);
    }
    m_Hash.addData(reinterpret_cast<const char *>(bytes), qint64(count));
    const bool first = m_Size == 0 && count > 0;
    m_Size += qint64(count);
    if (first)
        TestHooks::event("writing", m_Path);
    return true;
}

bool ProducedFile::finish()
{
    if (m_Finished)
        return true;
    if (m_Fd < 0 && !open())
        return false;
    if (::fsync(m_Fd) != 0)
        return fail(QStringLiteral("cannot flush %1: %2").arg(m_Path, errnoText(errno)));
    m_Digest = m_Hash.hexResult();
    m_Finished = true;
    return true;
}

bool ProducedFile::matches() const
{
    return m_Finished && productini::digestMatches(m_Digest, m_ExpectedDigest)
           && (m_ExpectedSize < 0 || m_Size == m_ExpectedSize);
}

bool ProducedFile::setMode(mode_t mode)
{
    if (m_Fd < 0 || ::fchmod(m_Fd, mode & 07777) != 0)
        return fail(QStringLiteral("cannot set the permissions of %1").arg(m_Path));
    // The last change: a program still open for writing could not be started.
    ::close(m_Fd);
    m_Fd = -1;
    return true;
}

bool ProducedFile::rename()
{
    if (!m_Finished)
        return fail(QStringLiteral("%1 is not finished").arg(m_Path));
    if (::rename(native(m_Path).constData(), native(m_Destination).constData()) != 0)
        return fail(errnoText(errno));
    m_Created = false;
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    return true;
}

void ProducedFile::discard()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    if (m_Created) {
        ::unlink(native(m_Path).constData());
        qDebug() << "Discarded" << m_Path;
    }
    m_Created = false;
}

bool ProducedFile::removeStale()
{
    if (::unlink(native(m_Path).constData()) == 0) {
        qDebug() << "Removed stale" << m_Path;
        return true;
    }
    return errno == ENOENT || fail(QStringLiteral("cannot remove %1: %2").arg(m_Path, errnoText(errno)));
}

mode_t ProducedFile::newFileMode()
{
    // umask() would change it for the whole process while other threads create files; the
    // kernel tells it without.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(0666 & ~mask);
        }
    }
    return 0644;
}

mode_t ProducedFile::modeFor(bool executable, bool modesRecorded, const QString &destination, mode_t newFile)
{
    const QFileInfo info(destination);
    if (executable || filenames::isProgramName(destination))
        return 0755;
    // As if the file had been overwritten in place: a private file stays private, a script
    // stays executable.
    struct stat st;
    if (::lstat(native(destination).constData(), &st) == 0)
        return ::stat(native(destination).constData(), &st) == 0 ? st.st_mode & 0777 : newFile;
    // A release that records modes says what a new file is, whatever the download's bits.
    return modesRecorded ? 0644 : newFile;
}
