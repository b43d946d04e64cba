#pragma once

#include "acquisition/downloadreplacelists.h"
#include "installation/rollback.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

// Installs every file of the replace list (client update): first the missing directories,
// then one file replacement per record, two at a time. It owns the journal of the whole
// step: on failure everything is undone and the installation is as it was; on success the
// installed files that were moved aside are removed.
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
};
