#include "pipeline/maintaskspecification.h"

#include "acquisition/downloadfilelisttaskspecification.h"
#include "acquisition/makedownloadreplacelisttaskspecification.h"
#include "installation/filedeletelisttaskspecification.h"
#include "installation/filereplacelisttaskspecification.h"
#include "installation/prepostinstalllisttaskspecification.h"
#include "installation/updateselfunziptaskspecification.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "settings/configuration.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_NetworkManager(networkManager)
    , m_Config(config)
{
}

MainTaskSpecification::~MainTaskSpecification() = default;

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
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloads, m_NetworkManager, m_Config, this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.preInstall, m_Config, this, 0.1));
    if (m_Config->m_ClientUpdate == 1) {
        addSubTask(new FileReplaceListTaskSpecification(&m_Lists.replaces, m_Config, this, 0.4));
        addSubTask(new FileDeleteListTaskSpecification(&m_Lists.deletes, m_Config, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaces, m_Config, this, 0.4));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.postInstall, m_Config, this, 0.1));
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

// A finished root reports the sum of its steps' weights (1.2 or 1.15) as its last progress,
// where an ordinary task would report its own weight.
void MainTaskSpecification::subtasksDone()
{
    if (combinedState() != TASK_FINISHED) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    m_TaskState = TASK_FINISHED;
    emit updateProgress(m_DoneFrac);
    emit finished(this);
}

void MainTaskSpecification::reset()
{
    clearSubtasks();
    m_Lists.downloads.clear();
    m_Lists.replaces.clear();
    m_Lists.deletes.clear();
    m_Lists.preInstall.clear();
    m_Lists.postInstall.clear();
    TaskSpecification::reset();
}
