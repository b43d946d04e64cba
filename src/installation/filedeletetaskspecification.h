#pragma once

#include "installation/fileoptaskspecification.h"

// Deletes one file, or one directory with or without its contents. Never journaled:
// deletions are not undone.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive, QObject *parent,
                                qreal weight);

    bool doOp() override;

    bool m_MustSucceed; // false: the task finishes whether or not the deletion worked
    bool m_Recursive;
};
