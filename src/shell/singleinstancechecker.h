#pragma once

#include <QObject>
#include <QString>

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
