#include "installation/filereplacelisttaskspecification.h"

#include "installation/dircreatetaskspecification.h"
#include "installation/filereplacetaskspecification.h"
#include "installation/insidedir.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_ReplaceList(replaceList)
    , m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    m_TaskState = TASK_RUNNING;
    if (!openJournal()) {
        reportFailed();
        return;
    }
    const int n = makeDirTasks();
    for (const QString &dir : qAsConst(m_NewDirs)) {
        if (!m_Journal.dirCreate(dir)) {
            emit message(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal.errorString()));
            m_Journal.discard();
            clearSubtasks();
            reportFailed();
            return;
        }
    }
    makeReplaceTasks(n > 0);
    startSubtasks();
}

bool FileReplaceListTaskSpecification::openJournal()
{
    QStringList lines;
    const InstallJournal::Recovery recovery = InstallJournal::recover(m_Config->m_TempDir, &lines);
    for (const QString &line : qAsConst(lines))
        emit message(line);
    if (recovery == InstallJournal::Busy || recovery == InstallJournal::Incomplete) {
        emit message(QStringLiteral("Could not undo the interrupted installation recorded in %1")
                         .arg(InstallJournal::journalPath(m_Config->m_TempDir)));
        return false;
    }
    if (!m_Journal.open(m_Config->m_TempDir)) {
        emit message(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal.errorString()));
        return false;
    }
    return true;
}

int FileReplaceListTaskSpecification::makeDirTasks()
{
    const QDir installDir(m_Config->m_InstallDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList)) {
        const QFileInfo target(installDir, record.targetName());
        const QString dir = target.path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        // A target outside the installation fails its own replacement; no directory for it.
        if (!target.dir().exists() && isInsideDir(installDir, dir))
            missing << dir;
    }
    // A parent sorts before its children.
    missing.sort(Qt::CaseSensitive);
    // The journal names each directory made, also the missing parents of a listed one.
    QSet<QString> made;
    for (const QString &dir : qAsConst(missing)) {
        for (QString d = dir; !QFileInfo(d).exists() && isInsideDir(installDir, d) && !made.contains(d);
             d = QFileInfo(d).path())
            made.insert(d);
    }
    m_NewDirs = made.values();
    m_NewDirs.sort(Qt::CaseSensitive);
    for (const QString &dir : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(dir, &m_RollbackList, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(bool hasDirTasks)
{
    const int r = m_ReplaceList->size();
    if (r == 0)
        return;
    const qreal weight = (hasDirTasks ? 0.9 : 1.0) / r;
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList)) {
        auto *task = new FileReplaceTaskSpecification(record, &m_RollbackList, m_Config, this, weight);
        task->setJournal(&m_Journal);
        addSubTask(task);
    }
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (combinedState() != TASK_FINISHED) {
        rollBack();
    } else if (!m_Journal.commit()) {
        emit message(QStringLiteral("Could not flush the installed files to disk: %1").arg(m_Journal.errorString()));
        rollBack();
        reportFailed();
        return;
    } else {
        removeMovedAside();
        // Without the files moved aside the journal can no longer restore anything.
        m_RollbackList.clear();
        m_Journal.discard();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::rollBack()
{
    emit message(QStringLiteral("rolling back file updates"));
    // A step that could not be undone stays in the journal on disk for the next start.
    if (rollbackAll(m_RollbackList, this))
        m_Journal.discard();
    else
        m_Journal.close();
}

void FileReplaceListTaskSpecification::removeMovedAside()
{
    // The only renames of this step are the installed files moved aside before their
    // replacement; once every file is in place they are no longer needed.
    for (const RollbackData &entry : qAsConst(m_RollbackList)) {
        if (entry.m_Op != FILE_RENAME)
            continue;
        const bool removed = QFile::remove(entry.m_Path);
        qDebug() << "Remove moved-aside file" << entry.m_Path << removed;
    }
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubtasks();
    if (rollbackAll(m_RollbackList, this))
        m_Journal.discard();
    else
        m_Journal.close();
    TaskSpecification::reset();
}
