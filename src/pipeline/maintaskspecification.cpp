#include "pipeline/maintaskspecification.h"

#include "acquisition/downloadfilelisttaskspecification.h"
#include "acquisition/makedownloadreplacelisttaskspecification.h"
#include "installation/filedeletelisttaskspecification.h"
#include "installation/filereplacelisttaskspecification.h"
#include "installation/installcommittaskspecification.h"
#include "installation/prepostinstalllisttaskspecification.h"
#include "installation/updateselfunziptaskspecification.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "settings/configuration.h"

#include <QDebug>

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
    m_Installer.watch(this);
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ")
                 + (m_Config->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

// The weights add up to 1.2 (client) or 1.15 (updater), so the root's progress ends above 1.
void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(m_NetworkManager, m_Config, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Plan, this, 0.05));
    auto *downloads = new DownloadFileListTaskSpecification(&m_Plan, m_NetworkManager, m_Config, this, 0.4);
    downloads->countAsFetched(&m_Plan.fetchedBytes);
    addSubTask(downloads);
    addSubTask(new PrePostInstallListTaskSpecification(&m_Plan.preInstall, m_Config, this, 0.1));
    if (m_Config->m_ClientUpdate == 1) {
        addSubTask(new FileReplaceListTaskSpecification(&m_Plan, &m_Installer, m_Config, this, 0.4, m_NetworkManager));
        addSubTask(new FileDeleteListTaskSpecification(&m_Plan.deletes, m_Config, this, 0.05, &m_Installer));
        // Weightless: flushing and one journal line are no part of the work worth showing.
        m_Commit = new InstallCommitTaskSpecification(&m_Installer, this, 0.0);
        addSubTask(m_Commit);
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Plan, m_Config, this, 0.4, m_NetworkManager));
    }
    m_PostInstall = new PrePostInstallListTaskSpecification(&m_Plan.postInstall, m_Config, this, 0.1);
    addSubTask(m_PostInstall);
    startSubtasks();
}

void MainTaskSpecification::subtasksDone()
{
    if (combinedState() == TASK_FINISHED) {
        finish();
        return;
    }
    if (m_Commit && m_Commit->taskState() == TASK_FINISHED && m_PostInstall->taskState() != TASK_FINISHED) {
        // Nothing undoes a committed installation: running the command again at every start
        // would not make it better. The user hears of it and the session ends.
        qDebug() << "Post-install did not finish after the commit" << m_PostInstall->taskState();
        finish(m_PostInstall->taskState() == TASK_CANCELED
                   ? QStringLiteral("The update is installed, but the commands that were to run after installing it "
                                    "were cancelled.")
                   : QStringLiteral("The update is installed, but the command that was to run after installing it "
                                    "failed. Push \"Details\" to check reasons."));
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

// A finished root reports its weight times the sum of its steps' weights (1.2 or 1.15) as
// its last progress, where an ordinary task would report its own weight.
void MainTaskSpecification::finish(const QString &warning)
{
    reportFinished(subtaskWeight(), warning);
}

void MainTaskSpecification::reset()
{
    clearSubtasks();
    m_Commit = nullptr;
    m_PostInstall = nullptr;
    m_Plan = productini::UpdatePlan();
    TaskSpecification::reset();
}
