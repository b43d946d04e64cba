#include "installation/filereplacetaskspecification.h"

#include "acquisition/checksignaturetaskspecification.h"
#include "installation/filecopytaskspecification.h"
#include "installation/filepatchtaskspecification.h"
#include "installation/filerenametaskspecification.h"
#include "installation/fileunpacktaskspecification.h"
#include "installation/insidedir.h"
#include "installation/installjournal.h"
#include "settings/configuration.h"
#include "settings/globals.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &record,
                                                           RollbackDataList *parentRollbackList,
                                                           Configuration *config, QObject *parent, qreal weight,
                                                           Destination destination)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Record(record)
    , m_ParentRollbackList(parentRollbackList)
    , m_Config(config)
    , m_Destination(destination)
{
}

void FileReplaceTaskSpecification::execute()
{
    if (m_Destination == Installation)
        emit message(QStringLiteral("add/replace %1").arg(m_Record.fileName));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::destinationPath() const
{
    const QString root = m_Destination == Installation ? m_Config->m_InstallDir : m_Config->m_TempDir;
    return QFileInfo(QDir(root), m_Record.targetName()).filePath();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QDir installDir(m_Config->m_InstallDir);
    const QDir tempDir(m_Config->m_TempDir);
    const QFileInfo src(tempDir, m_Record.fileName);
    const QFileInfo dst(destinationPath());
    const QString target = m_Record.targetName();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Record.section << " src:" << src.filePath()
             << " dstFile:" << dst.filePath() << " hasPatch:" << m_Record.hasPatch()
             << " patchFile:" << m_Record.patchName;

    const QDir &dstRoot = m_Destination == Installation ? installDir : tempDir;
    if (!isInsideDir(dstRoot, dst.filePath()) || !isInsideDir(tempDir, src.filePath())
        || (m_Record.hasPatch() && !isInsideDir(tempDir, tempDir.filePath(m_Record.patchName)))) {
        emit message(QStringLiteral("Could not replace '%1': the path leads outside its directory").arg(target));
        m_TaskState = TASK_RUNNING;
        reportFailed();
        return;
    }

    QString oldFile;
    if (m_Record.hasInstalledName() && m_Record.hasPatch()) {
        qDebug() << "HAS PATCH" << m_Record.patchName;
        oldFile = tempDir.path() + QLatin1Char('/') + target + QStringLiteral("_old");
        const bool removed = QFile::remove(oldFile);
        qDebug() << "Remove" << oldFile << removed;
        const QString abs = QFileInfo(oldFile).absolutePath();
        qDebug() << "tempOldAbsPath" << abs << QFileInfo::exists(abs);
        if (!QFileInfo::exists(abs)) {
            const bool created = QDir().mkpath(abs);
            qDebug() << "Created" << abs << created;
        }
        // The base is always the installed file, also when producing into the session directory.
        const QString installed = QFileInfo(installDir, target).filePath();
        const bool copied = QFile::copy(installed, oldFile);
        qDebug() << "Copy" << installed << "->" << oldFile << copied;
        emit message(QStringLiteral("Patching %1").arg(target));
    }

    const bool moveAside = m_Destination == Installation && (dst.exists() || dst.isSymLink());
    if (!announce(dst.filePath(), moveAside)) {
        emit message(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal->errorString()));
        m_TaskState = TASK_RUNNING;
        reportFailed();
        return;
    }
    if (moveAside)
        addMoveAside(dst.filePath());

    if (!m_Record.hasInstalledName()) {
        m_ProduceTask = new FileCopyTaskSpecification(&m_RollbackList, src.filePath(), dst.filePath(), this, 1.0);
        addSubTask(m_ProduceTask);
    } else {
        const QString patch = m_Record.hasPatch() ? tempDir.filePath(m_Record.patchName) : QString();
        m_ProduceTask = makeProduceTask(src.filePath(), oldFile, patch, dst.filePath());
        addSubTask(m_ProduceTask);
        addSubTask(new CheckSignatureTaskSpecification(dst.filePath(), m_Record.digest, true, this, 0.2));
    }
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

QString FileReplaceTaskSpecification::asidePath() const
{
    return QFileInfo(QDir(m_Config->m_InstallDir), m_Record.targetName(QStringLiteral("_old_"))).filePath();
}

bool FileReplaceTaskSpecification::announce(const QString &dstFile, bool moveAside)
{
    if (!m_Journal || m_Destination != Installation)
        return true;
    if (moveAside) {
        const QString aside = asidePath();
        // A leftover of an earlier run that ended without cleaning up, from before the journal
        // was kept. Its removal must be on disk before the line below: recovery takes a
        // moved-aside file that exists for ours.
        if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink()) {
            const bool removed = QFile::remove(aside);
            qDebug() << "Remove stale" << aside << removed;
            InstallJournal::syncPath(QFileInfo(aside).absolutePath());
        }
        if (!m_Journal->moveAside(dstFile, aside))
            return false;
    }
    return m_Journal->fileCreate(dstFile);
}

void FileReplaceTaskSpecification::addMoveAside(const QString &dstFile)
{
    const QString aside = asidePath();
    // A leftover of an earlier run that ended without cleaning up; its journal is gone.
    if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink()) {
        const bool removed = QFile::remove(aside);
        qDebug() << "Remove stale" << aside << removed;
    }
    // Weightless: a rename in the main thread is no part of the work worth showing.
    addSubTask(new FileRenameTaskSpecification(dstFile, aside, &m_RollbackList, this, 0.0));
}

TaskSpecification *FileReplaceTaskSpecification::makeProduceTask(const QString &srcFile, const QString &oldFile,
                                                                 const QString &patchFile, const QString &dstFile)
{
    if (!patchFile.isEmpty())
        return new FileTaskSpecification_patch(&m_RollbackList, oldFile, patchFile, dstFile, this, 0.8);
    if (QFileInfo(srcFile).suffix() == QLatin1String("_lzma2_"))
        return new FileUnpackTaskSpecification_lzma2(&m_RollbackList, srcFile, dstFile, this, 0.8);
    return new FileUnpackTaskSpecification_zip(&m_RollbackList, srcFile, dstFile, this, 0.8);
}

void FileReplaceTaskSpecification::keepModeOfMovedAside()
{
    // As if the file had been overwritten in place: a private file stays private, a script
    // stays executable.
    for (const RollbackData &entry : qAsConst(m_RollbackList)) {
        if (entry.m_Op == FILE_RENAME)
            QFile::setPermissions(entry.m_OldPath, QFile::permissions(entry.m_Path));
    }
}

void FileReplaceTaskSpecification::undo()
{
    // A producer that failed may leave something at the destination; the former file (if any)
    // was moved aside before, so whatever is there now is ours and must go for it to return.
    if (m_ProduceTask && m_ProduceTask->m_TaskState != TASK_IDLE && m_ProduceTask->m_TaskState != TASK_FINISHED) {
        const QString dst = destinationPath();
        if (QFileInfo::exists(dst) || QFileInfo(dst).isSymLink())
            QFile::remove(dst);
    }
    rollbackAll(m_RollbackList, this);
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (combinedState() == TASK_FINISHED) {
        keepModeOfMovedAside();
        if (m_ParentRollbackList)
            m_ParentRollbackList->append(m_RollbackList);
        m_RollbackList.clear();
        if (m_Destination == Installation)
            makeSingleFileExecutable(destinationPath());
    } else {
        undo();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    m_ProduceTask = nullptr;
    rollbackAll(m_RollbackList, this);
    TaskSpecification::reset();
}

QFileDevice::Permissions FileReplaceTaskSpecification::executableMode()
{
    return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
           | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (executableNames.contains(info.fileName()) || librarySuffixes.contains(info.completeSuffix())) {
        QFile::setPermissions(path, executableMode());
        qDebug() << "Set executable flag on" << path;
    }
}
