/*
 * Declares a QObject that carries a session's parameters in public fields, with methods to fill
 * them and three signals to report back. Numbers and flags have initial values here; the strings
 * start out empty.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Everything the update session needs to know before it can start.
class Configuration : public QObject
{
    Q_OBJECT
public:
    explicit Configuration(QObject *parent = nullptr);

    bool m_Ready = false;
    // An int, but defaultClientType() takes a bool, so any nonzero value passed there counts as
    // true.
    int m_ClientUpdate = 0;
    int m_Channel = 0;
    QString m_ClientType;
    int m_Version = 0;
    QString m_VersionName;
    QString m_TempDir;
    QString m_InstallDir;
    QString m_Proxy;
    int m_Streams = 6;

    bool parseCommandLineOptions();
    void getUpdateChannel();
    bool getDefaultParameters();
    bool initalizeStart(const QString &dir, const QString &installDir);
    bool createTempDir();
    void readUpdateSettings();

    // These three are static: callers need no Configuration object to use them.
    static QString defaultClientType(bool clientUpdate);
    static QString configDir();
    static QString defaultBaseUrl();

signals:
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    bool parseTypeAndVersion(const QStringList &args, int index);
    bool setVersion(const QString &text, const QString &errorFormat);
};
