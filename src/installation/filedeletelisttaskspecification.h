#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class InstallJournal;

// Deletes the entries of the delete list one after the other, after the file updates. With
// the installation step's journal, each path is moved aside, journaled, and goes for good
// at the commit; a path that cannot be moved fails the step, which is then undone whole.
// Without a journal a path that is gone or cannot be deleted never fails the update.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes, Configuration *config, QObject *parent,
                                    qreal weight, InstallJournal *journal = nullptr);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    QList<DeleteEntry> *m_Deletes;
    Configuration *m_Config;
    InstallJournal *m_Journal;
};
