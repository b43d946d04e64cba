#include "installation/installjournal.h"

#include "productini/filenames.h"
#include "settings/testhooks.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString parentOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// A path of the journal: relative, inside the installation, no way out of it.
bool isSafeRelative(const QString &rel)
{
    // Requiring the cleaned form refuses "a//b", "a/./b" and "a/", so a path has one spelling in
    // the journal.
    if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || QDir::cleanPath(rel) != rel || rel == QLatin1String("."))
        return false;
    // cleanPath() keeps leading ".." parts: "../x" is already clean and passes the test above, so
    // it has to be caught here.
    return !rel.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

const char *opWord(int op)
{
    switch (op) {
    case DIR_CREATE: return "dir";
    case FILE_CREATE: return "file";
    case FILE_RENAME: return "aside";
    case FILE_DELETE: return "delete";
    case FILE_EXCHANGE: return "swap";
    default: return nullptr;
    }
}

// The journal is ours only when it is a plain file of this user that nobody else may write.
bool isOurs(int fd, struct stat *out = nullptr)
{
    struct stat local;
    struct stat &st = out ? *out : local;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What the writer puts into a field: a percent-encoded path (toPercentEncoding keeps the
// unreserved characters and "/") or a number.
bool isFieldByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~' || c == '/' || c == '%';
}

bool isNumber(const QByteArray &field)
{
    if (field.isEmpty() || field.size() > 20)
        return false;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

const char *const kWords[] = {"dir", "file", "aside", "delete", "swap", "commit"};
const int kFields[] = {2, 2, 3, 3, 5, 1};

// Whether tail can be the start of a line the writer was writing when it was stopped. A
// power cut may also leave the end of the file as zeros that were never written.
bool isTornLine(QByteArray tail)
{
    while (!tail.isEmpty() && tail.endsWith('\0'))
        tail.chop(1);
    if (tail.isEmpty())
        return true;
    const QList<QByteArray> f = tail.split(' ');
    for (int w = 0; w < int(sizeof kWords / sizeof *kWords); ++w) {
        const QByteArray word(kWords[w]);
        if (f.size() == 1 && word.startsWith(f[0]))
            return true;
        if (f[0] != word || f.size() > kFields[w])
            continue;
        for (int i = 1; i < f.size(); ++i) {
            for (const char c : f[i]) {
                if (!isFieldByte(c))
                    return false;
            }
            if (f[i].isEmpty() && i + 1 < f.size())
                return false;
        }
        return true;
    }
    return false;
}

bool readAll(int fd, QByteArray *text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text->append(buffer, int(n));
    }
}

} // namespace

InstallJournal::~InstallJournal()
{
    close();
}

QString InstallJournal::journalPath(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath(filenames::journal);
}

bool InstallJournal::syncPath(const QString &path)
{
    // Opening for reading is enough for fsync and also works on directories, which cannot be
    // opened for writing.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void InstallJournal::close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_Lock.unlock();
    m_Entries.clear();
    m_Kept.clear();
    m_Committed = false;
}

bool InstallJournal::open(const QString &installDir, int waitMs, InstallLock *held)
{
    close();
    m_Dir = QDir(installDir).absolutePath();
    m_Path = journalPath(m_Dir);
    if (held && held->covers(m_Dir)) {
        m_Lock.take(*held);
    } else if (!m_Lock.lock(m_Dir, waitMs)) {
        m_Error = QStringLiteral("another updater is installing");
        return false;
    }
    const int fd = ::open(native(m_Path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_Error = lastError();
        m_Lock.unlock();
        return false;
    }
    // Locked before truncating: a journal another process still writes is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_Error = QStringLiteral("another updater is installing");
        ::close(fd);
        m_Lock.unlock();
        return false;
    }
    // A second name would let the truncation reach a file somewhere else.
    struct stat st;
    if (!isOurs(fd, &st) || st.st_nlink != 1) {
        m_Error = QStringLiteral("%1 is not the updater's own file").arg(m_Path);
        ::close(fd);
        m_Lock.unlock();
        return false;
    }
    if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0 || !syncPath(m_Dir)) {
        m_Error = lastError();
        ::close(fd);
        m_Lock.unlock();
        return false;
    }
    m_Fd = fd;
    m_Length = 0;
    m_Broken = false;
    return true;
}

bool InstallJournal::append(const QByteArray &line)
{
    if (m_Fd < 0) {
        m_Error = QStringLiteral("the journal is not open");
        return false;
    }
    if (m_Broken) {
        m_Error = QStringLiteral("the journal could not be cut back after a failed write");
        return false;
    }
    const QByteArray data = line + '\n';
    // A test may make this write stop half-way, as a full disk does.
    const qint64 limit = TestHooks::failsWrite("journal") ? data.size() / 2 : data.size();
    qint64 done = 0;
    bool ok = true;
    while (done < data.size()) {
        if (done >= limit) {
            errno = ENOSPC;
            ok = false;
            break;
        }
        const ssize_t n = ::write(m_Fd, data.constData() + done, size_t(limit - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            ok = false;
            break;
        }
        done += n;
    }
    // The line must be on disk before the change it announces.
    if (ok && ::fdatasync(m_Fd) != 0)
        ok = false;
    if (!ok) {
        m_Error = lastError();
        // Cut back to the last whole line, so that the next one does not continue the fragment.
        const bool cut = ::ftruncate(m_Fd, off_t(m_Length)) == 0 && ::lseek(m_Fd, off_t(m_Length), SEEK_SET) >= 0
                         && ::fsync(m_Fd) == 0;
        m_Broken = !cut;
        qDebug() << "InstallJournal: a line could not be written:" << m_Error << (cut ? "cut back" : "not cut back");
        TestHooks::event("journal-cut", cut ? QStringLiteral("ok") : QStringLiteral("failed"));
        return false;
    }
    m_Length += data.size();
    TestHooks::event("journal", QString::fromUtf8(line));
    return true;
}

bool InstallJournal::record(const RollbackData &entry)
{
    const QDir dir(m_Dir);
    auto encoded = [&](const QString &path, QByteArray *out) {
        const QString rel = dir.relativeFilePath(path);
        if (!isSafeRelative(rel))
            return false;
        *out = QUrl::toPercentEncoding(rel, "/");
        return true;
    };
    QByteArray line = opWord(entry.m_Op);
    QStringList paths;
    if (entry.m_Op == FILE_RENAME || entry.m_Op == FILE_DELETE)
        paths = QStringList{entry.m_OldPath, entry.m_Path};
    else if (entry.m_Op == FILE_EXCHANGE)
        paths = QStringList{entry.m_OldPath, entry.m_NewPath, entry.m_Path};
    else
        paths = QStringList{entry.m_Path};
    if (line.isEmpty()) {
        m_Error = QStringLiteral("%1: no such change").arg(entry.m_Path);
        return false;
    }
    for (const QString &path : qAsConst(paths)) {
        QByteArray field;
        if (!encoded(path, &field)) {
            m_Error = QStringLiteral("%1 is not in the installation directory").arg(path);
            return false;
        }
        line += ' ' + field;
    }
    if (entry.m_Op == FILE_EXCHANGE)
        line += ' ' + QByteArray::number(entry.m_Inode);
    if (!append(line))
        return false;
    if (entry.m_Op != FILE_CREATE && entry.m_Op != DIR_CREATE && !m_Kept.contains(entry.m_Path))
        m_Kept.insert(entry.m_Path, m_Entries.size());
    m_Entries.append(entry);
    return true;
}

const RollbackData *InstallJournal::entryKeeping(const QString &aside) const
{
    const auto found = m_Kept.constFind(aside);
    return found == m_Kept.constEnd() ? nullptr : &m_Entries.at(found.value());
}

bool InstallJournal::commit()
{
    // The new files and the directories that name them, as they are now.
    QSet<QString> files, dirs;
    for (const RollbackData &e : qAsConst(m_Entries)) {
        const QString installed = e.m_Op == FILE_RENAME || e.m_Op == FILE_EXCHANGE ? e.m_OldPath : e.m_Path;
        if (e.m_Op == DIR_CREATE)
            dirs.insert(e.m_Path);
        else if (e.m_Op != FILE_DELETE && QFileInfo::exists(installed))
            files.insert(installed);
        dirs.insert(parentOf(e.m_Path));
        if (!e.m_OldPath.isEmpty())
            dirs.insert(parentOf(e.m_OldPath));
    }
    for (const QString &path : qAsConst(files)) {
        if (!syncPath(path)) {
            m_Error = QStringLiteral("%1: %2").arg(path, lastError());
            return false;
        }
    }
    for (const QString &dir : qAsConst(dirs)) {
        if (QFileInfo(dir).isDir() && !syncPath(dir)) {
            m_Error = QStringLiteral("%1: %2").arg(dir, lastError());
            return false;
        }
    }
    if (!append("commit"))
        return false;
    m_Committed = true;
    return true;
}

void InstallJournal::remove()
{
    ::unlink(native(m_Path).constData());
    // The lock is held until the name is gone and the directory flushed; close() comes last.
    syncPath(m_Dir);
    TestHooks::event("journal-removed");
    close();
}

bool InstallJournal::complete(QStringList *warnings)
{
    if (!isOpen() || !m_Committed)
        return false;
    // Closing without unlinking leaves the commit line on disk, so a later recover() carries on
    // with the removal instead of undoing the installation.
    if (!settle(m_Entries, true, warnings)) {
        close();
        return false;
    }
    remove();
    return true;
}

bool InstallJournal::rollBack(QStringList *warnings)
{
    if (!isOpen() || m_Committed)
        return false;
    // Without a commit line in the file, a later recover() tries the same undo again.
    if (!settle(m_Entries, false, warnings)) {
        close();
        return false;
    }
    remove();
    return true;
}

bool InstallJournal::settle(const RollbackDataList &entries, bool committed, QStringList *warnings)
{
    bool ok = true;
    QSet<QString> touched;
    if (committed) {
        // The call stands before "&& ok" so that one failure does not keep the remaining entries
        // from being handled.
        for (const RollbackData &e : entries)
            ok = e.complete(warnings) && ok;
    } else {
        // Newest first, because later changes build on earlier ones: with "dir d" then "file d/x",
        // x has to go before rmdir can remove d.
        for (int i = entries.size() - 1; i >= 0; --i) {
            const RollbackData &e = entries.at(i);
            const bool undone = e.rollback(warnings);
            // Something put into a new directory by others is theirs: the directory stays,
            // and the installation is whole without it.
            ok = (undone || e.m_Op == DIR_CREATE) && ok;
        }
    }
    // The renames and removals above are flushed before the callers unlink the journal. In the
    // other order a power cut could lose the journal while a change it describes was not yet on
    // disk.
    for (const RollbackData &e : entries) {
        touched.insert(parentOf(e.m_Path));
        if (!e.m_OldPath.isEmpty())
            touched.insert(parentOf(e.m_OldPath));
    }
    // A directory removed on the way has nothing left to flush.
    for (const QString &dir : qAsConst(touched)) {
        if (QFileInfo(dir).isDir())
            ok = syncPath(dir) && ok;
    }
    TestHooks::event(committed ? "completed" : "rolled-back", ok ? QStringLiteral("ok") : QStringLiteral("incomplete"));
    return ok;
}

bool InstallJournal::parse(const QByteArray &text, const QString &dirPath, RollbackDataList *entries,
                           bool *committed, QString *error)
{
    const QDir dir(dirPath);
    auto decoded = [&](const QByteArray &field, QString *out) {
        for (const char c : field) {
            if (!isFieldByte(c))
                return false;
        }
        const QString rel = QUrl::fromPercentEncoding(field);
        if (!isSafeRelative(rel))
            return false;
        *out = dir.filePath(rel);
        return true;
    };
    *committed = false;
    // Only whole lines count: a change is made after its line is complete on disk. Every
    // whole line must be one of ours: one that is not may have announced a change that was
    // made, and undoing the others without it would leave a mix of versions.
    const int end = text.lastIndexOf('\n');
    if (!isTornLine(text.mid(end + 1))) {
        *error = QStringLiteral("its last line is not one the updater writes");
        return false;
    }
    if (end < 0)
        return true;
    const QList<QByteArray> lines = text.left(end).split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QList<QByteArray> f = line.split(' ');
        QString a, b, c;
        bool inodeOk = false;
        const quint64 inode = f.size() == 5 && isNumber(f[4]) ? f[4].toULongLong(&inodeOk) : 0;
        // Nothing is written after the commit.
        bool ok = !*committed;
        if (ok && f.size() == 1 && f[0] == "commit")
            *committed = true;
        else if (ok && f.size() == 2 && f[0] == "dir" && decoded(f[1], &a))
            entries->append(RollbackData(DIR_CREATE, a));
        else if (ok && f.size() == 2 && f[0] == "file" && decoded(f[1], &a))
            entries->append(RollbackData(FILE_CREATE, a));
        else if (ok && f.size() == 3 && f[0] == "aside" && decoded(f[1], &a) && decoded(f[2], &b))
            entries->append(RollbackData(FILE_RENAME, a, b));
        else if (ok && f.size() == 3 && f[0] == "delete" && decoded(f[1], &a) && decoded(f[2], &b))
            entries->append(RollbackData(FILE_DELETE, a, b));
        else if (ok && f.size() == 5 && f[0] == "swap" && decoded(f[1], &a) && decoded(f[2], &b)
                 && decoded(f[3], &c) && inodeOk)
            entries->append(RollbackData(a, b, inode, c));
        else
            ok = false;
        if (!ok) {
            *error = QStringLiteral("line %1 is not one the updater writes").arg(i + 1);
            return false;
        }
    }
    return true;
}

bool InstallJournal::isUnreadable(const QString &installDir)
{
    const QString dirPath = QDir(installDir).absolutePath();
    const int fd = ::open(native(journalPath(dirPath)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    QByteArray text;
    const bool read = readAll(fd, &text);
    ::close(fd);
    RollbackDataList entries;
    bool committed = false;
    QString error;
    return !read || !parse(text, dirPath, &entries, &committed, &error);
}

InstallJournal::Recovery InstallJournal::recover(const QString &installDir, QStringList *warnings, InstallLock *keep)
{
    const QString dirPath = QDir(installDir).absolutePath();
    const QString path = journalPath(dirPath);
    // Held until the journal is settled, and by the caller after that when it asks for it
    // (or already holds it).
    InstallLock lock;
    const bool held = keep && keep->covers(dirPath);
    if (!held && !lock.tryLock(dirPath) && lock.isContended())
        return Busy;
    // A directory that cannot be opened (there is none) is no installation anyone installs in.
    auto settled = [&](Recovery r) {
        if (keep && !held && r != Busy)
            keep->take(lock);
        return r;
    };
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        return settled(NoJournal);
    // There, but not to be read (a link, no permission): not settled.
    if (fd < 0) {
        if (warnings)
            *warnings << QStringLiteral("%1 cannot be opened: %2").arg(path, lastError());
        return settled(Incomplete);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Busy;
    }
    if (!isOurs(fd)) {
        qDebug() << "InstallJournal::recover" << path << "is not the updater's own file, left alone";
        ::close(fd);
        if (warnings)
            *warnings << QStringLiteral("%1 is not the updater's own file").arg(path);
        return settled(Incomplete);
    }
    QByteArray text;
    const bool read = readAll(fd, &text);

    RollbackDataList entries;
    bool committed = false;
    QString error = read ? QString() : lastError();
    if (!read || !parse(text, dirPath, &entries, &committed, &error)) {
        qDebug() << "InstallJournal::recover" << path << "cannot be read:" << error << "; nothing was touched";
        ::close(fd);
        TestHooks::event("journal-unreadable", error);
        if (warnings)
            *warnings << QStringLiteral("%1 cannot be read: %2").arg(path, error);
        return settled(Incomplete);
    }

    const bool ok = settle(entries, committed, warnings);
    qDebug() << "InstallJournal::recover" << path << (committed ? "committed" : "not committed") << entries.size()
             << "entries" << (ok ? "settled" : "incomplete");
    if (ok) {
        ::unlink(native(path).constData());
        syncPath(dirPath);
        TestHooks::event("journal-removed");
    }
    ::close(fd);
    if (!ok)
        return settled(Incomplete);
    return settled(committed ? Completed : RolledBack);
}

InstallLock::~InstallLock()
{
    unlock();
}

bool InstallLock::tryLock(const QString &installDir)
{
    unlock();
    const QString dir = QDir(installDir).absolutePath();
    const int fd = ::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_Contended = errno == EWOULDBLOCK;
        ::close(fd);
        return false;
    }
    m_Fd = fd;
    m_Dir = dir;
    return true;
}

bool InstallLock::lock(const QString &installDir, int waitMs)
{
    // Polled rather than blocking: a holder that never lets go must not hold us forever.
    for (int waited = 0;; waited += 20) {
        if (tryLock(installDir))
            return true;
        if (waited >= waitMs || !m_Contended)
            return false;
        if (waited == 0)
            TestHooks::event("lock-wait", installDir);
        QThread::msleep(20);
    }
}

void InstallLock::unlock()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_Contended = false;
    m_Dir.clear();
}

bool InstallLock::covers(const QString &installDir) const
{
    if (m_Fd < 0)
        return false;
    struct stat mine, theirs;
    return ::fstat(m_Fd, &mine) == 0 && ::stat(native(installDir).constData(), &theirs) == 0
           && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void InstallLock::take(InstallLock &other)
{
    if (&other == this)
        return;
    unlock();
    m_Fd = other.m_Fd;
    m_Dir = other.m_Dir;
    other.m_Fd = -1;
    other.m_Dir.clear();
}
