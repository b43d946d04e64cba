#pragma once

#include <QObject>
#include <QString>

#include <sys/socket.h>

class QLocalServer;
class QLocalSocket;

// Lets only one updater run per executable and user: the first instance listens on a
// local socket, a later one sends it a short message there and ends.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstanceChecker(QObject *parent);
    ~SingleInstanceChecker() override;

    static QString serverName();
    // True when a running instance took the message.
    static bool isOtherInstanceRunning(const QString &message);
    // The credentials of the process at the other end of a connected socket.
    static bool peerCredentials(const QLocalSocket &socket, ucred *peer);
    // Only an instance of the same user may keep us from running.
    static bool isTrustedPeer(const ucred &peer);

    bool isListening() const;

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer *m_Server;
    QLocalSocket *m_Socket = nullptr;
};
