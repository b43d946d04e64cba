#pragma once

#include "installation/fileoptaskspecification.h"

// Applies the ensemble patch to oldPath and writes newPath (delta engine); logs the status
// and, for the statuses that have one, what it means. True only for status 1; on false
// newPath is as it was.
bool ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath);

// The debug line ApplyEnsemblePatch adds for a status, or null when it adds none.
const char *ensemblePatchStatusText(int status);

bool patchFile(const QString &srcFile, const QString &patchFile, const QString &dstFile);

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
    FileTaskSpecification_patch(InstallJournal *journal, const QString &srcFile, const QString &patchFile,
                                const QString &dstFile, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
