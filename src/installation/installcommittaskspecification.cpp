#include "installation/installcommittaskspecification.h"

#include "installation/installer.h"

InstallCommitTaskSpecification::InstallCommitTaskSpecification(Installer *installer, QObject *parent,
                                                               qreal weight)
    : TaskSpecification(parent, weight)
    , m_Installer(installer)
{
    m_Installer->watch(this);
}

void InstallCommitTaskSpecification::execute()
{
    setRunning();
    if (!m_Installer->isOpen()) {
        reportFailed(QStringLiteral("Could not commit the installation: it was not started"));
        return;
    }
    QStringList warnings;
    QString reason;
    if (!m_Installer->commit(&warnings, &reason)) {
        emit message(reason);
        reportFailed();
        return;
    }
    for (const QString &line : qAsConst(warnings))
        emit message(line);
    reportFinished();
}
