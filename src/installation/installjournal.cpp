#include "installation/installjournal.h"

#include "delta/outputfile.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kJournalName[] = "install.journal";

QByteArray encoded(const QString &path)
{
    return QUrl::toPercentEncoding(path, "/");
}

QString decoded(const QByteArray &field)
{
    return QUrl::fromPercentEncoding(field);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// lstat: a symbolic link counts as present, whatever it points to.
bool present(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

QString parentOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

struct Entry
{
    QByteArray op;
    QString path;
    QString aside;
};

} // namespace

InstallJournal::~InstallJournal()
{
    close();
}

void InstallJournal::close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_Written.clear();
}

QString InstallJournal::journalPath(const QString &sessionDir)
{
    return QDir(sessionDir).absoluteFilePath(QLatin1String(kJournalName));
}

bool InstallJournal::syncPath(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool InstallJournal::open(const QString &sessionDir)
{
    discard();
    m_Path = journalPath(sessionDir);
    const int fd = ::open(native(m_Path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_Error = lastError();
        return false;
    }
    // Locked before truncating: a journal another process still writes is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_Error = QStringLiteral("another updater is installing");
        ::close(fd);
        return false;
    }
    if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0 || !syncPath(sessionDir)) {
        m_Error = lastError();
        ::close(fd);
        return false;
    }
    m_Fd = fd;
    m_Written.clear();
    return true;
}

bool InstallJournal::append(const QByteArray &line)
{
    if (m_Fd < 0) {
        m_Error = QStringLiteral("the journal is not open");
        return false;
    }
    const QByteArray data = line + '\n';
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_Fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_Error = lastError();
            return false;
        }
        done += n;
    }
    // The line must be on disk before the change it announces.
    if (::fdatasync(m_Fd) != 0) {
        m_Error = lastError();
        return false;
    }
    return true;
}

bool InstallJournal::dirCreate(const QString &path)
{
    if (!append("dir " + encoded(path)))
        return false;
    m_Written << path;
    return true;
}

bool InstallJournal::moveAside(const QString &path, const QString &aside)
{
    return append("aside " + encoded(path) + ' ' + encoded(aside));
}

bool InstallJournal::fileCreate(const QString &path)
{
    if (!append("file " + encoded(path)))
        return false;
    m_Written << path;
    return true;
}

bool InstallJournal::commit()
{
    QSet<QString> dirs;
    for (const QString &path : qAsConst(m_Written)) {
        if (!syncPath(path)) {
            m_Error = QStringLiteral("%1: %2").arg(path, lastError());
            return false;
        }
        dirs.insert(parentOf(path));
    }
    for (const QString &dir : qAsConst(dirs)) {
        if (!syncPath(dir)) {
            m_Error = QStringLiteral("%1: %2").arg(dir, lastError());
            return false;
        }
    }
    return append("commit");
}

void InstallJournal::discard()
{
    if (m_Fd < 0)
        return;
    ::unlink(native(m_Path).constData());
    syncPath(parentOf(m_Path));
    close();
}

InstallJournal::Recovery InstallJournal::recover(const QString &sessionDir, QStringList *messages)
{
    const QString path = journalPath(sessionDir);
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return NoJournal;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Busy;
    }
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, int(n));
    }

    // Only whole lines count: a change is made after its line is complete on disk.
    QList<Entry> entries;
    bool committed = false;
    const int end = text.lastIndexOf('\n');
    for (const QByteArray &line : text.left(end + 1).split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.value(0) == "commit")
            committed = true;
        else if (f.size() == 2 && (f[0] == "dir" || f[0] == "file"))
            entries.append({f[0], decoded(f[1]), QString()});
        else if (f.size() == 3 && f[0] == "aside")
            entries.append({f[0], decoded(f[1]), decoded(f[2])});
    }

    auto say = [messages](const QString &line) {
        qDebug() << "InstallJournal::recover" << line;
        if (messages)
            *messages << line;
    };
    bool ok = true;
    QSet<QString> touched;
    QSet<QString> replaced; // files that had an installed one moved aside
    for (const Entry &e : qAsConst(entries)) {
        if (e.op == "aside")
            replaced.insert(e.path);
    }

    // A producer killed while writing leaves its temporary file beside the new one; it is
    // in no version.
    QSet<QString> written;
    for (const Entry &e : qAsConst(entries)) {
        if (e.op == "file")
            written.insert(e.path);
    }
    for (const QString &file : qAsConst(written)) {
        const QFileInfo info(file);
        const QStringList near = QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".tmp*")},
                                                                      QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : near) {
            const QString candidate = QDir(info.absolutePath()).filePath(name);
            if (!delta::IsTemporaryFor(native(info.absoluteFilePath()).toStdString(), native(candidate).toStdString()))
                continue;
            const bool done = ::unlink(native(candidate).constData()) == 0;
            say(QStringLiteral("remove unfinished %1: %2").arg(candidate, done ? QStringLiteral("ok") : lastError()));
            ok = ok && done;
            touched.insert(parentOf(candidate));
        }
    }

    if (committed) {
        // Every new file reached the disk: only the files moved aside are left to remove.
        for (const Entry &e : qAsConst(entries)) {
            if (e.op != "aside" || !present(e.aside))
                continue;
            // A new file missing after the commit cannot be: keep the old one rather than none.
            const bool done = present(e.path) ? ::unlink(native(e.aside).constData()) == 0
                                              : ::rename(native(e.aside).constData(), native(e.path).constData()) == 0;
            say(QStringLiteral("remove moved-aside %1: %2").arg(e.aside, done ? QStringLiteral("ok") : lastError()));
            ok = ok && done;
            touched.insert(parentOf(e.aside));
        }
    } else {
        for (int i = entries.size() - 1; i >= 0; --i) {
            const Entry &e = entries.at(i);
            if (e.op == "file") {
                // A file that replaced one moved aside goes back with the "aside" line below;
                // any other was absent before and is whatever we wrote, complete or not.
                if (replaced.contains(e.path) || !present(e.path))
                    continue;
                const bool done = ::unlink(native(e.path).constData()) == 0;
                say(QStringLiteral("remove %1: %2").arg(e.path, done ? QStringLiteral("ok") : lastError()));
                ok = ok && done;
                touched.insert(parentOf(e.path));
            } else if (e.op == "aside") {
                // Without the moved-aside file the rename never happened, or was undone already:
                // what is at the path is the installed file.
                if (!present(e.aside))
                    continue;
                const bool done = ::rename(native(e.aside).constData(), native(e.path).constData()) == 0;
                say(QStringLiteral("restore %1: %2").arg(e.path, done ? QStringLiteral("ok") : lastError()));
                ok = ok && done;
                touched.insert(parentOf(e.path));
            } else if (QFileInfo(e.path).isDir()) {
                // Something put into a new directory by others is theirs: the directory stays.
                const bool done = ::rmdir(native(e.path).constData()) == 0;
                say(QStringLiteral("remove dir %1: %2").arg(e.path, done ? QStringLiteral("ok") : lastError()));
                touched.insert(parentOf(e.path));
            }
        }
    }
    // A directory the recovery removed has nothing left to flush.
    for (const QString &dir : qAsConst(touched)) {
        if (QFileInfo(dir).isDir())
            ok = syncPath(dir) && ok;
    }
    if (ok) {
        ::unlink(native(path).constData());
        syncPath(sessionDir);
    }
    ::close(fd);
    if (!ok)
        return Incomplete;
    return committed ? Completed : RolledBack;
}
