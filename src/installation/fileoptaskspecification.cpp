#include "installation/fileoptaskspecification.h"

#include "installation/installer.h"
#include "settings/testhooks.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, Installer *installer,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Installer(installer)
    , m_Path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    setRunning();
    if (doOp())
        reportFinished();
    else
        reportFailed();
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

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, Installer *installer,
                                                 const QString &srcFile, const QString &dstFile, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(errorMessage, installer, srcFile, QString(), dstFile, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, Installer *installer,
                                                 const QString &srcFile, const QString &patchFile,
                                                 const QString &dstFile, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Installer(installer)
    , m_SrcFile(srcFile)
    , m_PatchFile(patchFile)
    , m_DstFile(dstFile)
    , m_ErrorMessage(errorMessage)
{
}

void SlowFileOpSpecification::execute()
{
    // Announced before the first byte is written, so that whatever a kill leaves of it is
    // known to be ours.
    QString reason;
    if (m_Installer && !m_Installer->startFile(m_DstFile, &reason)) {
        setRunning();
        reportFailed(reason);
        return;
    }
    ASyncTaskSpecification::execute();
}

void SlowFileOpSpecification::runDone(bool ok)
{
    if (!ok)
        emit message(m_ErrorMessage);
    if (ok)
        TestHooks::event("written", m_DstFile);
    ASyncTaskSpecification::runDone(ok);
}
