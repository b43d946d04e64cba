#pragma once

#include "productini/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class Installer;

// Installs every file of the replace list (client update): first the missing directories,
// then one file replacement per record, two at a time. It begins the installation step
// (the installer settles what an earlier run left and opens the journal); every change of
// the step is announced there before it is made. When the list fails, the installer undoes
// the whole step and the installation is as it was; on success the step stays open for the
// deletions and the commit that follow.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaceList, Installer *installer,
                                     Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    int makeDirTasks();
    void makeReplaceTasks(bool hasDirTasks);

    QList<ReplaceEntry> *m_ReplaceList;
    Installer *m_Installer;
    Configuration *m_Config;
};
