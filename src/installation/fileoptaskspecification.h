#pragma once

#include "tasks/taskspecification.h"

class Installer;

// A file operation quick enough to run in the main thread: the task ends inside execute().
// Subclasses implement doOp(), which makes its changes through the installer (journaled
// there before they are made) and emits its own message when it fails.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString &path, Installer *installer, QObject *parent, qreal weight);

    void execute() override;

    Installer *m_Installer; // null: outside an installation step, nothing journaled
    QString m_Path;

public slots:
    virtual bool doOp() = 0;
};
