#include "shell/stagehandover.h"

#include "productini/filenames.h"
#include "settings/commandline.h"
#include "settings/configuration.h"
#include "settings/ownfile.h"
#include "shell/processtools.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace StageHandover {

namespace {
QString noticePath(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}
} // namespace

bool startNextStage(const Configuration &config)
{
    if (config.m_ClientUpdate == 1) {
        ProcessTools::startHrwClient(config.m_InstallDir);
        return true;
    }
    // The step keeps the window's old name in the log.
    qDebug() << "onStartNewUpdater";
    return ProcessTools::startClientUpdater(config.m_TempDir,
                                            UpdaterCommandLine::clientStageArguments(config.m_Version, config.m_VersionName));
}

bool storeRebootNotice(bool restartNow)
{
    // The temporary directory is shared with other users: a link planted under our name is
    // never followed, nor a file of two names or of someone else's emptied.
    return OwnFile::createEmpty(noticePath(restartNow ? filenames::rebootNow : filenames::rebootLater));
}

void removeRebootNotices(const Configuration &config)
{
    qDebug() << "delete_force_update_files" << config.m_ClientUpdate;
    if (config.m_ClientUpdate)
        return;
    // Removing a name never touches what a link under it points at.
    QFile::remove(noticePath(filenames::rebootNow));
    QFile::remove(noticePath(filenames::rebootLater));
}

} // namespace StageHandover
