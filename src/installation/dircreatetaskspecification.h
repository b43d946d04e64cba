#pragma once

#include "installation/fileoptaskspecification.h"

// Creates m_Path and any missing parents, journaling each directory before it creates it,
// outermost first, so that undoing removes them innermost first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString &path, InstallJournal *journal, QObject *parent, qreal weight);

    bool doOp() override;

private:
    bool createDir(const QString &path);
};
