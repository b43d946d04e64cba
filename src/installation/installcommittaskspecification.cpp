#include "installation/installcommittaskspecification.h"

#include "installation/filereplacelisttaskspecification.h"
#include "installation/installjournal.h"
#include "settings/testhooks.h"

InstallCommitTaskSpecification::InstallCommitTaskSpecification(InstallJournal *journal, QObject *parent,
                                                               qreal weight)
    : TaskSpecification(parent, weight)
    , m_Journal(journal)
{
}

void InstallCommitTaskSpecification::execute()
{
    setRunning();
    if (!m_Journal->isOpen()) {
        reportFailed(QStringLiteral("Could not commit the installation: it was not started"));
        return;
    }
    if (!m_Journal->commit()) {
        emit message(QStringLiteral("Could not flush the installed files to disk: %1").arg(m_Journal->errorString()));
        rollBackInstallation(m_Journal, this);
        reportFailed();
        return;
    }
    TestHooks::event("commit");
    // The new version is in place whatever follows: what could not be removed now stays in
    // the journal for the next start.
    QStringList warnings;
    m_Journal->complete(&warnings);
    for (const QString &line : qAsConst(warnings))
        emit message(line);
    reportFinished();
}
