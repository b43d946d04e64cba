#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class Installer;
class QNetworkAccessManager;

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
    // Installs the plan's files to install, as the plan stands when the task runs; a patch
    // that does not serve falls back to its whole file through networkManager (none: it fails).
    FileReplaceListTaskSpecification(const productini::UpdatePlan *plan, Installer *installer,
                                     Configuration *config, QObject *parent, qreal weight,
                                     QNetworkAccessManager *networkManager = nullptr);

    void execute() override;
    void reset() override;

    int makeDirTasks();
    void makeReplaceTasks(bool hasDirTasks);

    const productini::UpdatePlan *m_Plan;
    Installer *m_Installer;
    Configuration *m_Config;
    QNetworkAccessManager *m_NetworkManager;
};
