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
    const int n = makeDirTasks();
    makeReplaceTasks(n > 0);
    m_TaskState = TASK_RUNNING;
    startSubtasks();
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
    for (const ReplaceEntry &record : qAsConst(*m_ReplaceList))
        addSubTask(new FileReplaceTaskSpecification(record, &m_RollbackList, m_Config, this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (combinedState() != TASK_FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        rollbackAll(m_RollbackList, this);
    } else {
        removeMovedAside();
        // Without the files moved aside the journal can no longer restore anything.
        m_RollbackList.clear();
    }
    ComposedTaskSpecification::subtasksDone();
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
    rollbackAll(m_RollbackList, this);
    TaskSpecification::reset();
}
