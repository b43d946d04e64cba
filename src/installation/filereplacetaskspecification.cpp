#include "installation/filereplacetaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "acquisition/downloadfilelisttaskspecification.h"
#include "installation/filecopytaskspecification.h"
#include "installation/filepatchtaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "installation/insidedir.h"
#include "installation/installjournal.h"
#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const productini::PlannedFile &file, InstallJournal *journal,
                                                           Configuration *config, QObject *parent, qreal weight,
                                                           Destination destination,
                                                           QNetworkAccessManager *networkManager)
    : ComposedTaskSpecification(1, weight, parent)
    , m_File(file)
    , m_Journal(journal)
    , m_Config(config)
    , m_Destination(destination)
    , m_NetworkManager(networkManager)
{
}

void FileReplaceTaskSpecification::execute()
{
    if (m_Destination == Installation)
        emit message(QStringLiteral("add/replace %1").arg(m_File.lineKey));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    return m_File.targetPath;
}

QString FileReplaceTaskSpecification::temporaryPath(const QString &path)
{
    return filenames::produced(path);
}

QString FileReplaceTaskSpecification::asidePath(const QString &path)
{
    return filenames::aside(path);
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    using productini::Production;
    const QDir installDir(m_Config->m_InstallDir);
    const QDir tempDir(m_Config->m_TempDir);
    const productini::Source &source = m_File.source;
    const QString dst = destinationPath();
    const QString &target = m_File.target;
    const bool patch = source.production == Production::Patch;
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_File.section << " src:" << source.sessionPath
             << " dstFile:" << dst << " hasPatch:" << patch << " patchFile:" << (patch ? source.name : QString());

    const QDir &dstRoot = m_Destination == Installation ? installDir : tempDir;
    if (!isInsideDir(dstRoot, dst) || !isInsideDir(tempDir, source.sessionPath)
        || (patch && !isInsideDir(installDir, m_File.basePath))) {
        emit message(QStringLiteral("Could not replace '%1': the path leads outside its directory").arg(target));
        setRunning();
        reportFailed();
        return;
    }

    const QString tmp = temporaryPath(dst);
    if (patch) {
        // The installed file stays in place until its replacement is checked: the patch
        // reads it there, also when producing into the session directory.
        qDebug() << "HAS PATCH" << source.name;
        emit message(QStringLiteral("Patching %1").arg(target));
    }
    addSubTask(makeProduceTask(tmp));
    if (source.production != Production::Copy)
        addSubTask(new CheckSignatureTaskSpecification(tmp, m_File.digest, this, 0.2));
    startSubtasks();
}

TaskSpecification *FileReplaceTaskSpecification::makeProduceTask(const QString &tmpFile)
{
    const productini::Source &source = m_File.source;
    switch (source.production) {
    case productini::Production::Copy:
        break;
    case productini::Production::Patch:
        return new FileTaskSpecification_patch(m_Journal, m_File.basePath, source.sessionPath, tmpFile, this, 0.8);
    case productini::Production::Unpack:
        return new FileUnpackTaskSpecification_lzma2(m_Journal, source.sessionPath, tmpFile, this, 0.8);
    case productini::Production::Gunzip:
        return new FileUnpackTaskSpecification_zip(m_Journal, source.sessionPath, tmpFile, this, 0.8);
    }
    return new FileCopyTaskSpecification(m_Journal, source.sessionPath, tmpFile, this, 1.0);
}

bool FileReplaceTaskSpecification::moveIn()
{
    const QString dst = destinationPath();
    const QString tmp = temporaryPath(dst);
    const bool replacing = present(dst);
    auto fail = [&](const QString &what) {
        emit message(QStringLiteral("Could not replace '%1': %2").arg(dst, what));
        return false;
    };

    // As if the file had been overwritten in place: a private file stays private, a script
    // stays executable; known programs and libraries become executable. Set before the file
    // appears, so that it never stands there with other bits.
    QFileDevice::Permissions mode = QFile::permissions(replacing ? dst : tmp);
    // A release that records modes says what a new file is, whatever the download's bits.
    if (m_File.modesRecorded && !m_File.executable && !replacing)
        mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup
               | QFile::ReadOther;
    if (m_File.executable)
        mode = executableMode();
    if (!QFile::setPermissions(tmp, mode))
        return fail(QStringLiteral("cannot set the permissions of %1").arg(tmp));

    if (m_Journal && replacing) {
        const QString aside = asidePath(dst);
        if (const RollbackData *earlier = m_Journal->entryKeeping(aside)) {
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
        // No entry of this journal names it: a leftover of a run from before the journal was
        // kept beside the installation (the journal's own leftovers were settled before this
        // step began), which no version needs.
        if (present(aside)) {
            const QFileInfo stale(aside);
            const bool removed = stale.isDir() && !stale.isSymLink() ? QDir(aside).removeRecursively()
                                                                      : QFile::remove(aside);
            qDebug() << "Remove stale" << aside << removed;
            InstallJournal::syncPath(QFileInfo(aside).absolutePath());
            // The undo takes whatever stands there for the installed file.
            if (present(aside))
                return fail(QStringLiteral("cannot remove %1").arg(aside));
        }
        if (!moveAsideAndIn(dst, tmp, aside))
            return false;
    } else {
        if (m_Journal && !m_Journal->record(RollbackData(FILE_CREATE, dst)))
            return fail(m_Journal->errorString());
        if (::rename(native(tmp).constData(), native(dst).constData()) != 0)
            return fail(errnoText());
    }
    qDebug() << "Installed" << dst << "mode" << QString::number(int(mode), 16);
    TestHooks::event("installed", dst);
    return true;
}

bool FileReplaceTaskSpecification::moveAsideAndIn(const QString &dst, const QString &tmp, const QString &aside)
{
    auto fail = [&](const QString &what) {
        emit message(QStringLiteral("Could not replace '%1': %2").arg(dst, what));
        return false;
    };
    // A second name keeps the installed file without ever taking it from its path.
    if (!m_Journal->record(RollbackData(FILE_RENAME, dst, aside)))
        return fail(m_Journal->errorString());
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
    if (!m_Journal->record(RollbackData(dst, tmp, inode, aside)))
        return fail(m_Journal->errorString());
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

void FileReplaceTaskSpecification::subtasksDone()
{
    if (combinedState() == TASK_FINISHED) {
        if (!moveIn()) {
            reportFailed();
            return;
        }
    } else {
        // Whatever was written under the temporary name is no version's; the journal, if
        // any, records it as well.
        const QString tmp = temporaryPath(destinationPath());
        if (present(tmp))
            QFile::remove(tmp);
        if (fallBack())
            return;
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::fallBack()
{
    if (combinedState() != TASK_FAILED || cancelRequested() || m_Aborted || !m_NetworkManager
        || !m_File.canFallBack() || !isInsideDir(QDir(m_Config->m_TempDir), m_File.whole.sessionPath))
        return false;
    // The patch's temporary file is gone (its journal line undoes nothing more); the same
    // release's whole file is fetched into the session and takes the patch's place.
    const QString text = DownloadFileTaskSpecification::fallbackMessage(m_File, m_Said.value(0, firstFailureReason()));
    qWarning().noquote() << text;
    emit message(text);
    TestHooks::event("fallback", m_File.whole.serverPath);
    m_File.fallBack();
    clearSubtasks();
    m_Said.clear();
    QDir().mkpath(QFileInfo(m_File.source.sessionPath).absolutePath());
    // Weightless: the step's progress is that of making the file.
    addSubTask(new DownloadFileTaskSpecification(&m_File, m_NetworkManager, m_Config, this, 0.0));
    addSubTask(makeProduceTask(temporaryPath(destinationPath())));
    addSubTask(new CheckSignatureTaskSpecification(temporaryPath(destinationPath()), m_File.digest, this, 0.2));
    startSubtasks();
    return true;
}

void FileReplaceTaskSpecification::connectSubTask(TaskSpecification *task)
{
    ComposedTaskSpecification::connectSubTask(task);
    connect(task, &TaskSpecification::message, this, [this](const QString &text) { m_Said << text; });
}

void FileReplaceTaskSpecification::abort(TaskSpecification *other)
{
    m_Aborted = true;
    ComposedTaskSpecification::abort(other);
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    m_Said.clear();
    m_Aborted = false;
    TaskSpecification::reset();
}

QFileDevice::Permissions FileReplaceTaskSpecification::executableMode()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
}
