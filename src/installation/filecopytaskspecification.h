#pragma once

#include "installation/fileoptaskspecification.h"

// Copies srcFile to dstFile through a temporary file beside dstFile, flushed and renamed over
// it once complete: dstFile then holds every byte of srcFile, or is as it was and no
// temporary file remains. An existing dstFile is replaced; the copy gets srcFile's permissions.
// With digest, the SHA-512 of the bytes written, hashed as they are written.
bool copyFile(const QString &srcFile, const QString &dstFile, QString *digest = nullptr);

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;
};

// Copies a downloaded file to its destination and journals the new file.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(Installer *installer, const QString &srcFile, const QString &dstFile,
                              QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
