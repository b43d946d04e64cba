#include "installation/filereplacelisttaskspecification.h"

#include "installation/dircreatetaskspecification.h"
#include "installation/filereplacetaskspecification.h"
#include "installation/insidedir.h"
#include "installation/installjournal.h"
#include "settings/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const productini::UpdatePlan *plan,
                                                                   InstallJournal *journal, Configuration *config,
                                                                   QObject *parent, qreal weight,
                                                                   QNetworkAccessManager *networkManager)
    : ComposedTaskSpecification(2, weight, parent)
    , m_Plan(plan)
    , m_Journal(journal)
    , m_Config(config)
    , m_NetworkManager(networkManager)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    setRunning();
    if (!openJournal()) {
        reportFailed();
        return;
    }
    const int n = makeDirTasks();
    makeReplaceTasks(n > 0);
    startSubtasks();
}

bool FileReplaceListTaskSpecification::openJournal()
{
    // From the recovery to the journal's end, under one lock: a start-up that holds it for a
    // moment (its recovery and removal of old files) is waited for.
    InstallLock lock;
    lock.lock(m_Config->m_InstallDir, kInstallLockWaitMs);
    QStringList warnings;
    const InstallJournal::Recovery recovery = InstallJournal::recover(m_Config->m_InstallDir, &warnings, &lock);
    for (const QString &line : qAsConst(warnings))
        emit message(line);
    if (recovery == InstallJournal::Busy || recovery == InstallJournal::Incomplete) {
        emit message(QStringLiteral("Could not settle the interrupted installation recorded in %1")
                         .arg(InstallJournal::journalPath(m_Config->m_InstallDir)));
        return false;
    }
    if (!m_Journal->open(m_Config->m_InstallDir, kInstallLockWaitMs, &lock)) {
        emit message(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal->errorString()));
        return false;
    }
    return true;
}

int FileReplaceListTaskSpecification::makeDirTasks()
{
    const QDir installDir(m_Config->m_InstallDir);
    QSet<QString> seen;
    QStringList missing;
    for (const productini::PlannedFile *file : m_Plan->toInstall()) {
        const QFileInfo target(file->targetPath);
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
        addSubTask(new DirCreateTaskSpecification(dir, m_Journal, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(bool hasDirTasks)
{
    const QList<const productini::PlannedFile *> files = m_Plan->toInstall();
    if (files.isEmpty())
        return;
    const qreal weight = (hasDirTasks ? 0.9 : 1.0) / files.size();
    for (const productini::PlannedFile *file : files)
        addSubTask(new FileReplaceTaskSpecification(*file, m_Journal, m_Config, this, weight,
                                                    FileReplaceTaskSpecification::Installation, m_NetworkManager));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (combinedState() != TASK_FINISHED)
        rollBackInstallation(m_Journal, this);
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubtasks();
    rollBackInstallation(m_Journal, this);
    TaskSpecification::reset();
}

void rollBackInstallation(InstallJournal *journal, TaskSpecification *task)
{
    if (!journal || !journal->isOpen() || journal->isCommitted())
        return;
    emit task->message(QStringLiteral("rolling back file updates"));
    QStringList warnings;
    // A change that could not be undone stays in the journal on disk for the next start.
    if (!journal->rollBack(&warnings))
        warnings << QStringLiteral("The installation could not be undone completely; the next start of the "
                                   "updater tries again");
    for (const QString &line : qAsConst(warnings))
        emit task->message(line);
}
