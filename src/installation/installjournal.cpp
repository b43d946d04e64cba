/*
 * Keeps a write-ahead log of changes to an installation and settles it forwards or backwards. A
 * writer calls open(), then record() before each change, then commit() and complete(), or
 * rollBack() instead of both. The entries live twice, as lines on disk and in m_Entries; recover()
 * rebuilds them from the lines alone, and both ways end in settle(). The descriptor in m_Fd also
 * carries the lock, so closing it lets another process in.
 */
#include "installation/installjournal.h"

#include "settings/testhooks.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kJournalName[] = "update.journal";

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

// These words are the file format: recover() compares against the same literals, so change both
// together. An unknown op gives a null pointer, which becomes an empty line that record() refuses.
const char *opWord(int op)
{
    switch (op) {
    case DIR_CREATE: return "dir";
    case FILE_CREATE: return "file";
    case FILE_RENAME: return "aside";
    case FILE_DELETE: return "delete";
    default: return nullptr;
    }
}

// The journal is ours only when it is a plain file of this user that nobody else may write.
bool isOurs(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

InstallJournal::~InstallJournal()
{
    close();
}

QString InstallJournal::journalPath(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath(QLatin1String(kJournalName));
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

// Forgets the entries and the commit mark but keeps m_Error, so errorString() still explains a
// failure after the journal was closed.
void InstallJournal::close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_Entries.clear();
    m_Committed = false;
}

bool InstallJournal::open(const QString &installDir)
{
    close();
    m_Dir = QDir(installDir).absolutePath();
    m_Path = journalPath(m_Dir);
    // The file is opened without O_TRUNC because its content may belong to a running writer until
    // the lock is held. Mode 0600 lets a newly created journal pass isOurs().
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
    if (!isOurs(fd)) {
        m_Error = QStringLiteral("%1 is not the updater's own file").arg(m_Path);
        ::close(fd);
        return false;
    }
    // Flushing the directory as well makes the journal's name durable; otherwise a power cut could
    // lose a new file together with the lines in it.
    if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0 || !syncPath(m_Dir)) {
        m_Error = lastError();
        ::close(fd);
        return false;
    }
    m_Fd = fd;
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
        // write() may take part of the data: if 10 of 25 bytes went out, the next turn starts at
        // offset 10 and asks for 15.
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
    TestHooks::event("journal", QString::fromUtf8(line));
    return true;
}

// Writes the line first and remembers the entry after it is flushed. When this returns false the
// caller must not make the change, as no rollback would know of it.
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
    QByteArray field;
    // For these two ops m_OldPath is the installed path and m_Path the name it is kept under. The
    // installed one is written first, the order in which recover() reads them back.
    const bool twoPaths = entry.m_Op == FILE_RENAME || entry.m_Op == FILE_DELETE;
    if (line.isEmpty() || !encoded(twoPaths ? entry.m_OldPath : entry.m_Path, &field)) {
        m_Error = QStringLiteral("%1 is not in the installation directory").arg(entry.m_Path);
        return false;
    }
    // Fields are percent-encoded except for slashes, so a space or newline in a name cannot break
    // the format: "a b" kept as "a b.old" gives "aside a%20b a%20b.old".
    line += ' ' + field;
    if (twoPaths) {
        if (!encoded(entry.m_Path, &field)) {
            m_Error = QStringLiteral("%1 is not in the installation directory").arg(entry.m_Path);
            return false;
        }
        line += ' ' + field;
    }
    if (!append(line))
        return false;
    m_Entries.append(entry);
    return true;
}

// Flushes files first, then directories, and writes the commit line last. That line must not reach
// the disk before the data it vouches for, since recover() then gives up the former files.
bool InstallJournal::commit()
{
    // The new files and the directories that name them, as they are now.
    QSet<QString> files, dirs;
    for (const RollbackData &e : qAsConst(m_Entries)) {
        // A replaced file is flushed under its installed path; m_Path is the former version there.
        // A created file may have been announced under a temporary name and renamed since, so a
        // missing name is skipped below.
        const QString installed = e.m_Op == FILE_RENAME ? e.m_OldPath : e.m_Path;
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
        // A directory that is gone by now has nothing to flush and does not stop the commit.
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

InstallJournal::Recovery InstallJournal::recover(const QString &installDir, QStringList *warnings)
{
    const QString dirPath = QDir(installDir).absolutePath();
    const QString path = journalPath(dirPath);
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return NoJournal;
    // The lock is kept until the end of the recovery, so open() in another process fails
    // meanwhile.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Busy;
    }
    if (!isOurs(fd)) {
        qDebug() << "InstallJournal::recover" << path << "is not the updater's own file, left alone";
        ::close(fd);
        if (warnings)
            *warnings << QStringLiteral("%1 is not the updater's own file").arg(path);
        return Incomplete;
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
    const QDir dir(dirPath);
    RollbackDataList entries;
    bool committed = false;
    // The check runs on the decoded text: "%2E%2E/x" looks harmless as written but becomes "../x",
    // and its line is ignored.
    auto decoded = [&](const QByteArray &field, QString *out) {
        const QString rel = QUrl::fromPercentEncoding(field);
        if (!isSafeRelative(rel))
            return false;
        *out = dir.filePath(rel);
        return true;
    };
    // For "file a\nfile b" the last newline is at 6, so the first 7 bytes are kept and "file b" is
    // dropped. Without a newline, end is -1 and nothing is left to read.
    const int end = text.lastIndexOf('\n');
    for (const QByteArray &line : text.left(end + 1).split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> f = line.split(' ');
        QString a, b;
        if (f.size() == 1 && f[0] == "commit")
            committed = true;
        else if (f.size() == 2 && f[0] == "dir" && decoded(f[1], &a))
            entries.append(RollbackData(DIR_CREATE, a));
        else if (f.size() == 2 && f[0] == "file" && decoded(f[1], &a))
            entries.append(RollbackData(FILE_CREATE, a));
        else if (f.size() == 3 && f[0] == "aside" && decoded(f[1], &a) && decoded(f[2], &b))
            entries.append(RollbackData(FILE_RENAME, a, b));
        else if (f.size() == 3 && f[0] == "delete" && decoded(f[1], &a) && decoded(f[2], &b))
            entries.append(RollbackData(FILE_DELETE, a, b));
        else
            qDebug() << "InstallJournal::recover ignores" << line;
    }

    const bool ok = settle(entries, committed, warnings);
    qDebug() << "InstallJournal::recover" << path << (committed ? "committed" : "not committed") << entries.size()
             << "entries" << (ok ? "settled" : "incomplete");
    // Unlinked only after a full settlement. Repeating an interrupted or incomplete recovery works
    // because an entry whose kept or created name is already gone counts as settled.
    if (ok) {
        ::unlink(native(path).constData());
        syncPath(dirPath);
        TestHooks::event("journal-removed");
    }
    ::close(fd);
    if (!ok)
        return Incomplete;
    return committed ? Completed : RolledBack;
}
