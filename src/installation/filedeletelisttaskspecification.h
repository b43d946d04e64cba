#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class Installer;

// Deletes the entries of the delete list one after the other, after the file updates. In the
// installation step, each path is moved aside by the installer, journaled, and goes for good
// at the commit; a path that cannot be moved fails the step, which is then undone whole.
// Outside one a path that is gone or cannot be deleted never fails the update.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes, Configuration *config, QObject *parent,
                                    qreal weight, Installer *installer = nullptr);

    void execute() override;
    void reset() override;

    QList<DeleteEntry> *m_Deletes;
    Configuration *m_Config;
    Installer *m_Installer;
};
