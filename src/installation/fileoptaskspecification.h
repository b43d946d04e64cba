#pragma once

#include "tasks/asynctaskspecification.h"
#include "tasks/taskspecification.h"

class Installer;

// A file operation quick enough to run in the main thread: the task ends inside execute().
// Subclasses implement doOp(), which makes its changes through the installer (journaled
// there before they are made) and emits its own message when it fails.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString &path, Installer *installer, QObject *parent, qreal weight);

    void execute() override;

    Installer *m_Installer; // null: outside an installation step, nothing journaled
    QString m_Path;

public slots:
    virtual bool doOp() = 0;
};

// Work object of a slow file operation: one source, an optional patch, one destination.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString &srcFile, const QString &dstFile);
    SlowFileOpFunc(const QString &srcFile, const QString &patchFile, const QString &dstFile);

    const QString m_SrcFile;
    const QString m_PatchFile;
    const QString m_DstFile;
};

// A file operation that runs on a pool thread and writes m_DstFile whole or not at all
// (a temporary file beside it, renamed over it once complete). The new file is journaled by
// the installer before the work starts; on failure m_ErrorMessage is emitted.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString &errorMessage, Installer *installer, const QString &srcFile,
                            const QString &dstFile, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &errorMessage, Installer *installer, const QString &srcFile,
                            const QString &patchFile, const QString &dstFile, QObject *parent, qreal weight);

    void execute() override;
    void runDone(bool ok) override;

    Installer *m_Installer;
    QString m_SrcFile;
    QString m_PatchFile;
    QString m_DstFile;
    QString m_ErrorMessage;
};
