#pragma once

#include "installation/fileoptaskspecification.h"

// Deletes one file, or one directory with or without its contents. In an installation step
// the installer only moves the path aside, to its "_old_" name beside it, journaled first: a
// rollback puts it back, and the commit removes it for good.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive, QObject *parent,
                                qreal weight, Installer *installer = nullptr);

    bool doOp() override;
    // The path as the user knows it (relative to the installation), for the details; the
    // whole path unless set.
    void setShownName(const QString &name) { m_ShownName = name; }

    bool m_MustSucceed; // false: the task finishes whether or not the deletion worked
    bool m_Recursive;

private:
    bool deleteNow();
    bool moveAside();
    // The details' line of a deletion done.
    void tellDeleted(bool directory);

    QString m_ShownName;
};
