#pragma once

#include "installation/rollback.h"
#include "tasks/asynctaskspecification.h"
#include "tasks/taskspecification.h"

// A file operation quick enough to run in the main thread: the task ends inside execute().
// Subclasses implement doOp(), which emits its own message when it fails.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList, QObject *parent, qreal weight);

    void execute() override;

    RollbackDataList *m_RollbackList; // null: journal nothing
    QString m_Path;

public slots:
    virtual bool doOp() = 0;

protected:
    void addRollback(const RollbackData &entry);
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

// A file operation that runs on a pool thread and writes m_DstFile; on success the new file
// is journaled before finished() is emitted, on failure m_ErrorMessage is emitted.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList, const QString &srcFile,
                            const QString &dstFile, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList, const QString &srcFile,
                            const QString &patchFile, const QString &dstFile, QObject *parent, qreal weight);

    void runDone(bool ok) override;

    RollbackDataList *m_RollbackList;
    QString m_SrcFile;
    QString m_PatchFile;
    QString m_DstFile;
    QString m_ErrorMessage;
};
