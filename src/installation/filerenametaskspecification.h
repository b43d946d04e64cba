#pragma once

#include "installation/fileoptaskspecification.h"

// Renames m_FromPath to m_Path, journaling the rename first.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString &from, const QString &to, InstallJournal *journal,
                                QObject *parent, qreal weight);

    bool doOp() override;

    QString m_FromPath;
};
