#include "installation/fileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_Path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    m_TaskState = TASK_RUNNING;
    if (doOp())
        reportFinished();
    else
        reportFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData &entry)
{
    if (m_RollbackList)
        m_RollbackList->append(entry);
}

SlowFileOpFunc::SlowFileOpFunc(const QString &srcFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, QString(), dstFile)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString &srcFile, const QString &patchFile, const QString &dstFile)
    : m_SrcFile(srcFile)
    , m_PatchFile(patchFile)
    , m_DstFile(dstFile)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &dstFile, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(errorMessage, rollbackList, srcFile, QString(), dstFile, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &patchFile,
                                                 const QString &dstFile, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(rollbackList)
    , m_SrcFile(srcFile)
    , m_PatchFile(patchFile)
    , m_DstFile(dstFile)
    , m_ErrorMessage(errorMessage)
{
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // Journaled before finished(), so an owner reacting to it already sees the entry.
    if (ok && m_RollbackList)
        m_RollbackList->append(RollbackData(FILE_CREATE, m_DstFile));
    if (!ok)
        emit message(m_ErrorMessage);
    ASyncTaskSpecification::runDone(ok);
}
