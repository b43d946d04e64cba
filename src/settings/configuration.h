#pragma once

#include "productini/filenames.h"
#include "versioncheck/transferrules.h"
#include "versioncheck/updateversions.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <string>

// Everything the update session needs to know before it can start. When the command line
// names no target version, the version server is asked and `ready` follows its answer.
class Configuration : public QObject
{
    Q_OBJECT
public:
    explicit Configuration(QObject *parent = nullptr);

    bool m_Ready = false;
    int m_ClientUpdate = 0;  // 1 client stage, 0 updater stage
    int m_Channel = 0;       // 0 stable, 1 beta, 2 alpha
    QString m_ClientType;
    int m_Version = 0;       // 0: not known yet
    QString m_VersionName;
    QString m_TempDir;       // session directory, no trailing separator
    QString m_InstallDir;
    QString m_Proxy;
    int m_Streams = 6;
    // Base URL of every file download; always ends with "/". Set by getUpdateChannel().
    QString m_BaseUrl;
    // The version server's query URL (a deployment setting; tests point it at a local server),
    // how long the query waits for the next data before it gives up, and the least it must
    // deliver while it runs.
    std::string m_VersionQueryUrl;
    int m_VersionQueryTimeoutMs = 30000;
    MinimumRate m_VersionQueryMinimumRate;
    // Whether an unsigned version reply is refused even before a signed one was taken, and the
    // directory of the state that remembers the signed ones (empty: beside update.ini).
    bool m_RequireSignedVersions;
    QString m_StateDir;
    // What settling an interrupted installation did before the window existed; the engine
    // shows it when the session starts. m_StartRecovery is its outcome (an
    // InstallJournal::Recovery), -1 when nothing was settled at the start.
    QStringList m_RecoveryReport;
    int m_StartRecovery = -1;

    // Whether a version name, which the version server's reply supplies, may be shown
    // and handed to the second stage on its command line: printable, at most 64 characters,
    // not beginning with "-" (Qt would take it for one of its own options).
    static bool isSafeVersionName(const QString &name);

    // Reads QCoreApplication::arguments() (UpdaterCommandLine); the overload takes them
    // (element 0 the program).
    bool parseCommandLineOptions();
    bool parseCommandLineOptions(const QStringList &args);
    void getUpdateChannel();
    bool getDefaultParameters();
    bool initalizeStart(const QString &dir, const QString &installDir);
    bool createTempDir();
    void readUpdateSettings();

    static QString defaultClientType(bool clientUpdate);
    // The client's product ini in the client stage, the updater's in the updater stage.
    static QString productIniName(int clientUpdate) { return filenames::productIni(clientUpdate == 1); }
    static QString configDir();
    // The file server's base URL for the stable and beta channels, ending in "/".
    static QString defaultBaseUrl();

signals:
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);
    // The version server gave no usable answer, and `reason` says why (the server could not
    // be reached, did not answer in time, answered a status, sent what is no version list);
    // the session then ends with status 1. The window tells the user before that happens.
    void versionQueryFailed(QString reason);
    // An install command asked for a reboot (queued to this object's thread).
    void rebootRequested();

protected:
    // The client type and version text the command line names.
    bool takeTypeAndVersion(const QString &clientType, const QString &version);
    bool setVersion(const QString &text, const QString &errorFormat);
    // The number of the next session directory to try; random, so that nobody can take the
    // names in advance.
    virtual quint32 nextSessionNumber();

private slots:
    void on_updateAvailable(UpdateVersions versions);

private:
    QByteArray m_LastReply; // the body of the reply on_updateAvailable is told of
    QString m_QueryFailure; // why that reply brought no version
};
