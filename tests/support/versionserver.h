#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>

#include <string>

// One channel of a Versions message; a null name or text, or hasNumber false, leaves the
// field out.
struct ChannelFields
{
    const char *name;
    int number;
    const char *text;
    bool hasNumber = true;
};

// A serialised Versions message, a reply body of the server below; required fields may be
// left out on purpose.
QByteArray versionsMessage(bool withLicense, const QList<ChannelFields> &channels);

// A tiny HTTP server on 127.0.0.1 that answers every request the same way: a body with a
// status, or a closed connection. A configuration or checker is pointed at queryUrl().
class VersionServer : public QObject
{
    Q_OBJECT
public:
    enum Mode { Reply, Close };

    explicit VersionServer(QObject *parent = nullptr);

    bool listen();
    quint16 port() const { return m_Server.serverPort(); }
    // The URL of the version query path on this server.
    std::string queryUrl() const;

    void setReply(int status, const QByteArray &body);
    void setClose();

    // Request lines received so far, e.g. "GET /hrw-client-2 HTTP/1.1".
    QList<QByteArray> requests() const { return m_Requests; }

    // A URL on 127.0.0.1 whose port nobody listens on.
    static std::string refusedUrl();

private:
    void onConnection();

    QTcpServer m_Server;
    Mode m_Mode = Reply;
    int m_Status = 200;
    QByteArray m_Body;
    QList<QByteArray> m_Requests;
};
