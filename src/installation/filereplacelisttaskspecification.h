#pragma once

#include "acquisition/downloadreplacelists.h"
#include "installation/installjournal.h"
#include "installation/rollback.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

// Installs every file of the replace list (client update): first the missing directories,
// then one file replacement per record, two at a time. It owns the journal of the whole
// step, in memory and, announced before each change, on disk in the session directory: on
// failure everything is undone and the installation is as it was; on success the new files
// are flushed to disk before the installed files that were moved aside are removed. A kill at
// any moment leaves the journal on disk for the next start to undo.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList, Configuration *config, QObject *parent,
                                     qreal weight);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    int makeDirTasks();
    void makeReplaceTasks(bool hasDirTasks);

    QList<ReplaceEntry> *m_ReplaceList;
    RollbackDataList m_RollbackList;
    Configuration *m_Config;

private:
    void removeMovedAside();
    // Undoes what an earlier run left in the journal, then starts an empty one.
    bool openJournal();
    void rollBack();

    InstallJournal m_Journal;
    QStringList m_NewDirs; // every directory the step creates, parents first
};
