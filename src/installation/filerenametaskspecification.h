#pragma once

#include "installation/fileoptaskspecification.h"

// Renames m_FromPath to m_Path, journaling the rename.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString &from, const QString &to, RollbackDataList *rollbackList,
                                QObject *parent, qreal weight);

    bool doOp() override;

    QString m_FromPath;
};
