/*
 * Announces whether the client or the updater is to be updated, then reports failure without
 * starting any work; the network manager is only stored.
 */
#include "acquisition/maintaskspecification.h"

#include "shell/configuration.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                                             QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

void MainTaskSpecification::execute()
{
    // Set before the first message, so that a listener sees a running task.
    m_TaskState = TASK_RUNNING;
    emit message(QStringLiteral("Starting update process for ")
                 + (m_Config->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    emit message(QStringLiteral("This build cannot download or install updates yet"));
    reportFailed();
}
