#include "installation/fileoptaskspecification.h"

#include "installation/installjournal.h"
#include "settings/testhooks.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, InstallJournal *journal,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Journal(journal)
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

bool FastFileOpTaskSpecification::announce(const RollbackData &entry)
{
    if (!m_Journal || m_Journal->record(entry))
        return true;
    emit message(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal->errorString()));
    return false;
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

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, InstallJournal *journal,
                                                 const QString &srcFile, const QString &dstFile, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(errorMessage, journal, srcFile, QString(), dstFile, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, InstallJournal *journal,
                                                 const QString &srcFile, const QString &patchFile,
                                                 const QString &dstFile, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Journal(journal)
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
    if (m_Journal && !m_Journal->record(RollbackData(FILE_CREATE, m_DstFile))) {
        setRunning();
        reportFailed(QStringLiteral("Could not write the installation journal: %1").arg(m_Journal->errorString()));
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
