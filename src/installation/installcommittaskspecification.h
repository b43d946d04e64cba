#pragma once

#include "tasks/taskspecification.h"

class Installer;

// Ends the installation step: flushes the new version to disk and records the commit, after
// which nothing undoes it, then removes what was kept aside. Should the commit fail, the
// installer (watching this task) undoes the step. Quick enough to end inside execute().
class InstallCommitTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    InstallCommitTaskSpecification(Installer *installer, QObject *parent, qreal weight);

    void execute() override;

    Installer *m_Installer;
};
