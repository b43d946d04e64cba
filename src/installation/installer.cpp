#include "installation/installer.h"

#include "productini/filenames.h"
#include "settings/testhooks.h"
#include "tasks/taskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool present(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void tell(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

QString journalFailure(const InstallJournal &journal)
{
    return QStringLiteral("Could not write the installation journal: %1").arg(journal.errorString());
}

// A second name for the installed file, where the file system has them.
bool makeSecondName(const QString &from, const QString &to)
{
    if (TestHooks::noHardLinks()) {
        errno = EPERM;
        return false;
    }
    return ::link(native(from).constData(), native(to).constData()) == 0;
}

// Both names trade their files in one step.
bool exchange(const QString &a, const QString &b)
{
    if (TestHooks::noExchange()) {
        errno = EINVAL;
        return false;
    }
#ifdef SYS_renameat2
    return ::syscall(SYS_renameat2, AT_FDCWD, native(a).constData(), AT_FDCWD, native(b).constData(),
                     RENAME_EXCHANGE)
           == 0;
#else
    errno = ENOSYS;
    return false;
#endif
}

// A whole copy of from, with its mode, flushed, under to's name; written under another name
// first, so that to never holds part of it.
bool copyWhole(const QString &from, const QString &to, const QString &copying)
{
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st;
    ::unlink(native(copying).constData());
    const int out = ::fstat(in, &st) == 0
                        ? ::open(native(copying).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                        : -1;
    bool ok = out >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w;
        }
    }
    ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
    ok = ok && ::rename(native(copying).constData(), native(to).constData()) == 0;
    const int error = errno;
    if (out >= 0)
        ::close(out);
    ::close(in);
    if (!ok) {
        ::unlink(native(copying).constData());
        errno = error ? error : EIO;
    }
    return ok;
}

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Named by no entry of this journal: a leftover of a run from before the journal was kept
// beside the installation (the journal's own leftovers were settled before the step began),
// which no version needs. True when the name is free.
bool removeStale(const QString &aside)
{
    if (!present(aside))
        return true;
    const QFileInfo stale(aside);
    const bool removed = stale.isDir() && !stale.isSymLink() ? QDir(aside).removeRecursively() : QFile::remove(aside);
    qDebug() << "Remove stale" << aside << removed;
    InstallJournal::syncPath(stale.absolutePath());
    return !present(aside);
}

} // namespace

Installer::Installer(QObject *parent)
    : QObject(parent)
{
}

Installer::~Installer()
{
    // Gone in the middle of the step (the program ends while it runs): never leave it half
    // done. Nobody listens any more, and no writer may still be at work.
    if (isOpen() && !isCommitted()) {
        QThreadPool::globalInstance()->waitForDone();
        const bool undone = rollBack(nullptr);
        qDebug() << "Installation undone as the update ended" << undone;
    }
}

bool Installer::begin(const QString &installDir, QStringList *said, QString *reason)
{
    // A step begun again before the first one ended: the first goes back whole.
    rollBack(said);
    // From the recovery to the journal's end, under one lock: a start-up that holds it for a
    // moment (its recovery and removal of old files) is waited for.
    InstallLock lock;
    lock.lock(installDir, kInstallLockWaitMs);
    QStringList warnings;
    const InstallJournal::Recovery recovery = InstallJournal::recover(installDir, &warnings, &lock);
    if (said)
        *said << warnings;
    if (recovery == InstallJournal::Busy || recovery == InstallJournal::Incomplete) {
        tell(reason, QStringLiteral("Could not settle the interrupted installation recorded in %1")
                      .arg(InstallJournal::journalPath(installDir)));
        return false;
    }
    if (!m_Journal.open(installDir, kInstallLockWaitMs, &lock)) {
        tell(reason, journalFailure(m_Journal));
        return false;
    }
    return true;
}

bool Installer::makeDirectory(const QString &path, QString *reason)
{
    if (!m_Journal.record(RollbackData(DIR_CREATE, path))) {
        tell(reason, journalFailure(m_Journal));
        return false;
    }
    const QFileInfo info(path);
    if (!info.dir().mkdir(info.fileName())) {
        tell(reason, QStringLiteral("unable to create dir %1").arg(path));
        return false;
    }
    TestHooks::event("mkdir", path);
    return true;
}

bool Installer::startFile(const QString &path, QString *reason)
{
    if (m_Journal.record(RollbackData(FILE_CREATE, path)))
        return true;
    tell(reason, journalFailure(m_Journal));
    return false;
}

bool Installer::putInPlace(const QString &tmp, const QString &dst, QString *reason)
{
    auto fail = [reason](const QString &what) {
        tell(reason, what);
        return false;
    };
    if (present(dst)) {
        const QString aside = filenames::aside(dst);
        if (const RollbackData *earlier = m_Journal.entryKeeping(aside)) {
            // This step already keeps the installed file there: a second replacement of the
            // same path must not take the only copy of the version to go back to.
            if (earlier->m_Op != FILE_RENAME && earlier->m_Op != FILE_EXCHANGE)
                return fail(QStringLiteral("%1 is kept aside for another change").arg(aside));
            if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
                return fail(errnoText());
            qDebug() << "Installed again" << dst << "; the first version stays kept as" << aside;
            TestHooks::event("installed", dst);
            return true;
        }
        // The undo takes whatever stands there for the installed file.
        if (!removeStale(aside))
            return fail(QStringLiteral("cannot remove %1").arg(aside));
        if (!moveAsideAndIn(dst, tmp, aside, reason))
            return false;
    } else {
        if (!m_Journal.record(RollbackData(FILE_CREATE, dst)))
            return fail(m_Journal.errorString());
        if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
            return fail(errnoText());
    }
    qDebug() << "Installed" << dst;
    TestHooks::event("installed", dst);
    return true;
}

bool Installer::moveAsideAndIn(const QString &dst, const QString &tmp, const QString &aside, QString *reason)
{
    auto fail = [reason](const QString &what) {
        tell(reason, what);
        return false;
    };
    // A second name keeps the installed file without ever taking it from its path.
    if (!m_Journal.record(RollbackData(FILE_RENAME, dst, aside)))
        return fail(m_Journal.errorString());
    if (makeSecondName(dst, aside)) {
        TestHooks::event("aside", dst);
        if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
            return fail(errnoText());
        return true;
    }
    qDebug() << "No second name for" << dst << errnoText();
    // Without hard links the path must still never stand empty: the new file and the
    // installed one trade places in one step, and the installed one then takes the name kept
    // aside. The line says which file is the new one, so that an undo after a kill at any
    // point tells them apart.
    const quint64 inode = inodeOf(tmp);
    if (inode == 0)
        return fail(errnoText());
    if (!m_Journal.record(RollbackData(dst, tmp, inode, aside)))
        return fail(m_Journal.errorString());
    if (exchange(tmp, dst)) {
        TestHooks::event("exchanged", dst);
        if (::rename(native(tmp).constData(), native(aside).constData()) != 0)
            return fail(errnoText());
        TestHooks::event("aside", dst);
        return true;
    }
    qDebug() << "No exchange for" << dst << errnoText();
    // Nor that: a whole copy is kept aside before the new file comes in.
    if (!copyWhole(dst, aside, RollbackData::copyingPath(aside)))
        return fail(errnoText());
    InstallJournal::syncPath(QFileInfo(aside).absolutePath());
    TestHooks::event("aside", dst);
    if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
        return fail(errnoText());
    return true;
}

bool Installer::remove(const QString &path, QString *reason)
{
    const QString aside = filenames::aside(QFileInfo(path).absoluteFilePath());
    // What this step keeps there is the only copy of a version to go back to.
    if (m_Journal.entryKeeping(aside)) {
        qDebug() << "Not deleting" << path << ":" << aside << "is kept aside for another change";
        return false;
    }
    // A stale name that cannot go makes the rename below fail (or the undo would take it).
    removeStale(aside);
    if (!m_Journal.record(RollbackData(FILE_DELETE, path, aside))) {
        tell(reason, journalFailure(m_Journal));
        return false;
    }
    const bool ok = std::rename(native(path).constData(), native(aside).constData()) == 0;
    qDebug() << "Deleted" << path << "(moved aside until the commit)" << ok;
    if (!ok)
        return false;
    TestHooks::event("moved", path);
    return true;
}

bool Installer::commit(QStringList *warnings, QString *reason)
{
    if (!m_Journal.commit()) {
        tell(reason, QStringLiteral("Could not flush the installed files to disk: %1").arg(m_Journal.errorString()));
        return false;
    }
    TestHooks::event("commit");
    // The new version is in place whatever follows: what could not be removed now stays in
    // the journal for the next start.
    m_Journal.complete(warnings);
    return true;
}

bool Installer::rollBack(QStringList *said)
{
    if (!isOpen() || isCommitted())
        return true;
    QStringList lines{QStringLiteral("rolling back file updates")};
    // A change that could not be undone stays in the journal on disk for the next start.
    const bool undone = m_Journal.rollBack(&lines);
    if (!undone)
        lines << QStringLiteral("The installation could not be undone completely; the next start of the updater "
                                "tries again");
    if (said)
        *said << lines;
    return undone;
}

void Installer::abandon()
{
    m_Journal.close();
}

void Installer::watch(TaskSpecification *task)
{
    connect(task, &TaskSpecification::canceled, this, [this, task] {
        QStringList said;
        rollBack(&said);
        for (const QString &line : qAsConst(said))
            emit task->message(line);
    });
}
