#pragma once

#include "tasks/taskspecification.h"

class InstallJournal;

// Ends the installation step: flushes the new version to disk and records the commit, after
// which nothing undoes it, then removes what was kept aside. Should the commit fail, the step
// is undone. Quick enough to end inside execute().
class InstallCommitTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    InstallCommitTaskSpecification(InstallJournal *journal, QObject *parent, qreal weight);

    void execute() override;

    InstallJournal *m_Journal;
};
