#include "shell/updateengine.h"

#include "pipeline/maintaskspecification.h"
#include "productini/filenames.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"
#include "settings/updateinidata.h"
#include "settings/updatestate.h"
#include "signing/crypt.h"
#include "tasks/composedtaskspecification.h"
#include "versioncheck/transferrules.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <utility>

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent)
    , m_Config(config)
{
    connect(m_Config, &Configuration::message, this, &UpdateEngine::message);
    m_Timer = new QTimer(this);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_NetworkManager = new QNetworkAccessManager(this);
    m_RootFactory = [](QNetworkAccessManager *manager, Configuration *cfg, QObject *owner) -> TaskSpecification * {
        return new MainTaskSpecification(manager, cfg, owner, 1.0);
    };
    m_Config->readUpdateSettings();
    setUpProxy();
}

void UpdateEngine::setUpProxy()
{
    // The version query follows the same rule (Configuration).
    if (const std::optional<QNetworkProxy> proxy = proxyFromSetting(m_Config->m_Proxy)) {
        m_NetworkManager->setProxy(*proxy);
        return;
    }
    // The window connects to us only after construction: report once the event loop runs.
    const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(m_Config->m_Proxy);
    QMetaObject::invokeMethod(this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

void UpdateEngine::setRootTaskFactory(RootTaskFactory factory)
{
    m_RootFactory = std::move(factory);
}

bool UpdateEngine::isSessionActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

bool UpdateEngine::initialize()
{
    Q_ASSERT(m_State == PRE_INIT);
    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromStdString(e.what()));
        return false;
    }

    // Before the session is continued or cleaned away: its journal may hold the only way
    // back to a whole version. Settled once per start: what main() settled stands (and is
    // told now, before there was anyone to tell); what it could not settle is tried again.
    QStringList recovered = std::exchange(m_Config->m_RecoveryReport, QStringList());
    const int atStart = std::exchange(m_Config->m_StartRecovery, -1);
    const bool settledAtStart = atStart == InstallJournal::NoJournal || atStart == InstallJournal::RolledBack
                                || atStart == InstallJournal::Completed;
    const InstallJournal::Recovery recovery =
        settledAtStart ? InstallJournal::Recovery(atStart) : recoverInterruptedInstallation(&recovered);
    for (const QString &line : recovered)
        emit message(line);
    if (recovery == InstallJournal::Busy) {
        emit error(QStringLiteral("Another updater is installing this update."));
        return false;
    }
    // Whatever version comes next: a new session would start its journal over the only
    // record of how to make the installation whole again.
    if (recovery == InstallJournal::Incomplete) {
        const QString dir = installationToRecover();
        if (InstallJournal::isUnreadable(dir)) {
            // Trying again cannot help: someone must make the installation whole by hand.
            emit error(QStringLiteral("The record of an interrupted update, %1, is damaged: the updater cannot tell "
                                      "which files of the installation to put back, so it changed nothing. Reinstall "
                                      "the Harrowdin client in %2 (or restore that directory from a backup), delete "
                                      "%1, then start the updater again. Push \"Details\" to check reasons.")
                           .arg(InstallJournal::journalPath(dir), dir));
            return false;
        }
        emit error(QStringLiteral("An interrupted update could not be completed or undone in %1. Nothing was "
                                  "changed now; the updater tries again at its next start. Push \"Details\" to "
                                  "check reasons.")
                       .arg(dir));
        return false;
    }

    int previousVersion = 0;
    QString previousDir, previousInstallDir;
    if (UpdateIniData::get(&previousVersion, nullptr, &previousDir, &previousInstallDir)) {
        qDebug() << "Current version =" << previousVersion << "/ new version =" << m_Config->m_Version;
        if (previousVersion == m_Config->m_Version) {
            qDebug() << "Continuing previous session";
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(previousVersion));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                             .arg(previousVersion)
                             .arg(previousDir));
            if (removeDirectory(previousDir))
                emit message(QStringLiteral("Ok"));
            else
                emit message(QStringLiteral("Failed to remove directory"));
            previousDir.clear();
            previousInstallDir.clear();
            UpdateIniData::removeCurrent();
        }
    }

    if (!m_Config->initalizeStart(previousDir, previousInstallDir))
        return false;

    qDebug() << "initialize" << "modifying update.ini" << m_Config->m_ClientUpdate;
    if (UpdateIniData::modify(m_Config->m_Version, m_Config->m_TempDir, m_Config->m_InstallDir,
                              m_Config->m_ClientType)) {
        m_State = POST_INIT;
        return true;
    }
    qDebug() << "Failed to write to update.ini";
    emit error(QStringLiteral(
        "Failed to write update.ini. The updater does not seem to have the required write permissions."));
    return false;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT(m_State == POST_INIT);
    qDebug() << "Starting update";
    m_Task = m_RootFactory(m_NetworkManager, m_Config, this);
    connect(m_Task, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_Task, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_Task, &TaskSpecification::error, this, &UpdateEngine::error);
    m_ProgressShown = 0;
    connect(m_Task, &TaskSpecification::updateProgress, this, [this, root = m_Task](qreal doneFrac) {
        // Full only once the session is over: the end of the last step is not yet the end of
        // the update. A download that starts again takes back no progress the user saw.
        const double share = qMin(overallProgress(root, doneFrac), lastShareBeforeTheEnd);
        if (share > m_ProgressShown) {
            m_ProgressShown = share;
            emit updateProgress(share);
        }
    });
    connect(m_Task, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    m_Timer->start(1000);
    m_Task->execute();
    return true;
}

// The root's steps may weigh more than 1 in all (the main task's weigh 1.2 or 1.15) and the
// window's bar stops at 1: scale by what the root reports once all its steps have finished.
double UpdateEngine::overallProgress(const TaskSpecification *root, qreal doneFrac)
{
    qreal full = root->m_Weight;
    if (const auto *composed = qobject_cast<const ComposedTaskSpecification *>(root))
        full *= composed->subtaskWeight();
    return full > 0 ? doneFrac / full : doneFrac;
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_Task)
        return;
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    m_Task->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_Task)
        m_Task->cancel();
}

void UpdateEngine::releaseTask()
{
    if (!m_Task)
        return;
    m_Task->deleteLater();
    m_Task = nullptr;
}

void UpdateEngine::onTaskFinished()
{
    m_Timer->stop();
    const qreal progress = m_Task ? m_Task->doneFrac() : 0;
    qDebug() << "Update finished at progress" << progress;
    if (m_Config->m_ClientUpdate)
        recordInstalledVersion();
    cleanup();
    m_State = FINISHED;
    m_ProgressShown = 1.0;
    emit updateProgress(1.0);
    emit message(QStringLiteral("Update successfully finished"));
    // With the root's last progress, the sum of what its steps weigh.
    TestHooks::event("outcome", QStringLiteral("finished %1").arg(progress));
    // Told once the session is over: a user who closes the updater at the box has the new
    // version and no session that would run its commands again.
    const QString warning = m_Task ? m_Task->reason() : QString();
    releaseTask();
    emit downloadProgress(0, 0, 0, false);
    if (!warning.isEmpty())
        emit error(warning);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_Timer->stop();
    m_State = CANCELED;
    TestHooks::event("outcome", QStringLiteral("canceled"));
    if (m_Task && m_Task->taskState() == TaskSpecification::TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    m_FailureReason = m_Task && m_Task->taskState() == TaskSpecification::TASK_FAILED ? m_Task->reason() : QString();
    qDebug() << "Update failed:" << m_FailureReason;
    releaseTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetSession()
{
    Q_ASSERT(m_State == CANCELED);
    m_State = PRE_INIT;
    if (m_Task) {
        disconnect(m_Task, nullptr, this, nullptr);
        releaseTask();
    }
}

void UpdateEngine::recordInstalledVersion()
{
    // What later sessions refuse to go below. Should it not be written, the record stays at an
    // older version: a later update is never refused for it, only a downgrade less surely.
    UpdateState::State state = UpdateState::read(m_Config->m_InstallDir);
    state.installedVersion = m_Config->m_Version;
    if (!UpdateState::write(m_Config->m_InstallDir, state))
        qDebug() << "Could not record the installed version" << m_Config->m_Version;
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (m_Config->m_ClientUpdate) {
        qDebug() << "Removing temporary files";
        emit message(QStringLiteral("Remove temporary files..."));
        int version = 0;
        QString dir;
        if (UpdateIniData::get(&version, nullptr, &dir, nullptr)) {
            removeDirectory(dir);
            TestHooks::event("session-removed", dir);
            UpdateIniData::removeCurrent();
        }
        // The session is over: the installation's record of it goes too.
        const QString installIni = QDir(m_Config->m_InstallDir).absoluteFilePath(filenames::updateIni);
        if (installIni != UpdateIniData::updateIniPath())
            UpdateIniData::removeCurrent(installIni);
        TestHooks::event("record-removed", installIni);
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        // The installation keeps the record of the session until the client stage has
        // succeeded: should that stage fail, the next run from the installation continues the
        // same session with what it already downloaded instead of leaving it behind.
        qDebug() << "Keeping the session record in" << UpdateIniData::updateIniPath();
    }
}

bool UpdateEngine::removeDirectory(const QString &dir)
{
    removeDirContents(dir);
    QDir parent(dir);
    return parent.cdUp() && parent.rmdir(QFileInfo(dir).fileName());
}

void UpdateEngine::removeDirContents(const QString &dir)
{
    const QDir d(dir);
    const QFileInfoList files =
        d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &f : files)
        QFile::remove(f.absoluteFilePath());
    const QFileInfoList dirs =
        d.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &sub : dirs) {
        removeDirContents(sub.absoluteFilePath());
        QDir(dir).rmdir(sub.fileName());
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    static const char *const libraries[] = {
        "libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4",
        "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5", "libQt5Sql.so.5",
        "libqgif.so", "libqjpeg.so", "libqtaccessiblewidgets.so", "libsqlite.so",
    };
    QStringList names{filenames::updater};
    for (const char *name : libraries)
        names << QLatin1String(name);
    const QDir d(dir);
    for (const QString &name : qAsConst(names)) {
        const QString path = filenames::aside(d.absoluteFilePath(name));
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

QString UpdateEngine::installationToRecover()
{
    // The client stage runs from the session directory and finds the installation in its
    // record; the updater stage runs from the installation, also when a reboot took the
    // session directory and with it the record's meaning.
    QString installDir;
    if (UpdateIniData::get(nullptr, nullptr, nullptr, &installDir) && !installDir.isEmpty())
        return installDir;
    return QCoreApplication::applicationDirPath();
}

InstallJournal::Recovery UpdateEngine::recoverInterruptedInstallation(QStringList *report, InstallLock *keep)
{
    const QString dir = installationToRecover();
    // Another start-up holds the lock for a moment only; a running installation holds it on.
    InstallLock local;
    InstallLock *lock = keep ? keep : &local;
    lock->lock(dir, kStartUpLockWaitMs);
    const InstallJournal::Recovery recovery = InstallJournal::recover(dir, report, lock);
    static const char *const outcomes[] = {"nothing to do", "rolled back", "completed", "busy", "incomplete"};
    qDebug() << "Interrupted installation in" << dir << outcomes[recovery];
    TestHooks::event("recovered", QLatin1String(outcomes[recovery]));
    if (recovery == InstallJournal::RolledBack)
        *report << QStringLiteral("An interrupted installation was undone");
    else if (recovery == InstallJournal::Completed)
        *report << QStringLiteral("An interrupted installation was completed");
    return recovery;
}

InstallJournal::Recovery UpdateEngine::recoverAndRemoveOldFiles(const QString &appDir, QStringList *report)
{
    // Some of the moved-aside files carry the names removed below: the journal gets them back
    // first, and nothing may start installing until they are gone.
    InstallLock lock;
    const InstallJournal::Recovery recovery = recoverInterruptedInstallation(report, &lock);
    if (recovery == InstallJournal::Busy || recovery == InstallJournal::Incomplete) {
        qDebug() << "Old files kept: the installation's journal is" << (recovery == InstallJournal::Busy ? "in use" : "not settled");
        return recovery;
    }
    // The installation recovered may lie elsewhere (the one update.ini records): what is
    // removed here needs the lock of its own directory, and the journal there settled.
    InstallLock appLock;
    if (!lock.covers(appDir)) {
        QStringList elsewhere;
        const InstallJournal::Recovery own = InstallJournal::recover(appDir, &elsewhere, &appLock);
        *report << elsewhere;
        if (own == InstallJournal::Busy || own == InstallJournal::Incomplete) {
            qDebug() << "Old files kept: the journal in" << appDir << "is not settled";
            return recovery;
        }
    }
    TestHooks::event("removing-old-files", appDir);
    removeQt4Files(appDir);
    removeOldFiles(appDir);
    for (const char *sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        removeOldFiles(appDir + QLatin1String(sub));
    QDir().rmdir(appDir + QStringLiteral("/old"));
    qDebug() << "Removing old files done";
    return recovery;
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    static const char *const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};
    const QDir d(dir);
    for (const char *name : names) {
        const QString path = d.absoluteFilePath(QLatin1String(name));
        if (QFile::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}
