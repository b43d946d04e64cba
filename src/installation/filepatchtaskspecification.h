#pragma once

#include "installation/fileoptaskspecification.h"

// Applies the ensemble patch to oldPath and writes newPath (delta engine); logs the status
// and, for the statuses that have one, what it means. Returns the engine's status
// (delta/status.h); on any but STATUS_OK newPath is as it was.
int ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath);

// On failure, tells the engine's status and reasons in the log and in a message.
class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;
};

// Applies a downloaded patch to the installed file, writes the new file to its destination
// and journals it.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(Installer *installer, const QString &srcFile, const QString &patchFile,
                                const QString &dstFile, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
