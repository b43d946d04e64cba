#pragma once

#include "installation/fileoptaskspecification.h"

// Creates m_Path and any missing parents, outermost first, each through the installer (which
// journals it before creating it), so that undoing removes them innermost first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString &path, Installer *installer, QObject *parent, qreal weight);

    bool doOp() override;

private:
    bool createDir(const QString &path);
};
