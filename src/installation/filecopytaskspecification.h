#pragma once

#include "installation/fileoptaskspecification.h"

// Copies a file on a pool thread; never overwrites an existing destination.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;
};

// Copies a downloaded file into the installation and journals the new file.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &srcFile, const QString &dstFile,
                              QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
