#pragma once

#include "installation/installjournal.h"

#include <QObject>
#include <QString>

#include <functional>

class Configuration;
class QNetworkAccessManager;
class QTimer;
class TaskSpecification;

// Runs one update session: prepares or continues the session, starts the root task,
// polls its download figures once a second and reports how it ended.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };
    // The most updateProgress tells while the session runs; 1 comes with its end.
    static constexpr double lastShareBeforeTheEnd = 0.999;

    // Builds the root task of a session; the default makes a MainTaskSpecification.
    using RootTaskFactory =
        std::function<TaskSpecification *(QNetworkAccessManager *, Configuration *, QObject *parent)>;

    UpdateEngine(Configuration *config, QObject *parent);

    bool initialize();
    bool startUpdate();
    // The client stage has installed m_Version: kept beside the installation's update.ini.
    void recordInstalledVersion();
    void cleanup();
    void resetSession();
    bool isSessionActive() const;
    int state() const { return m_State; }
    // Why the last session failed: the reason of its root task (the first step that failed
    // with one); empty after a success or a cancellation by the user.
    const QString &failureReason() const { return m_FailureReason; }
    QNetworkAccessManager *networkManager() const { return m_NetworkManager; }
    void setRootTaskFactory(RootTaskFactory factory);

    static void removeOldFiles(const QString &dir);
    // Settles an installation step that a kill interrupted, from the journal in the
    // installation directory (the one update.ini records, else the program's own). What it
    // changed is shown by the next initialize(). With keep, the installation's lock stays held
    // there (unless Busy).
    static InstallJournal::Recovery recoverInterruptedInstallation(QStringList *report, InstallLock *keep = nullptr);
    // At start: the recovery, then, only when it settled the journal and under the lock of
    // appDir's installation from the recovery on, the removal of what earlier updates left
    // in appDir. A running installation, or a journal that is not settled, keeps everything.
    static InstallJournal::Recovery recoverAndRemoveOldFiles(const QString &appDir, QStringList *report);
    static QString installationToRecover();
    static void removeQt4Files(const QString &dir);

public slots:
    void cancelUpdate();

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void setUpProxy();
    // The root's progress as the share of the whole update done, 0 to 1.
    static double overallProgress(const TaskSpecification *root, qreal doneFrac);
    void releaseTask();
    static void removeDirContents(const QString &dir);
    // True when the emptied directory itself is gone too.
    static bool removeDirectory(const QString &dir);

    int m_State = PRE_INIT;
    Configuration *m_Config;
    TaskSpecification *m_Task = nullptr;
    QTimer *m_Timer;
    QNetworkAccessManager *m_NetworkManager;
    RootTaskFactory m_RootFactory;
    QString m_FailureReason;
    // The largest share of the update told so far: the bar never goes back.
    double m_ProgressShown = 0;
};
