/*
 * Serialises version replies and serves them over a real loopback socket. A test calls listen(),
 * picks the behaviour with setReply() or setClose() and points its client at queryUrl(). Each
 * connection collects bytes until the request head is complete; the mode, status and body held at
 * that moment decide the answer, so a test may change them between requests.
 */
#include "versionserver.h"

#include "UpdateMessage.pb.h"

#include <QTcpSocket>

#include <memory>

QByteArray versionsMessage(bool withLicense, const QList<ChannelFields> &channels)
{
    com::harrowdin::update::Versions versions;
    if (withLicense)
        versions.set_licenseagreementid(7);
    for (const ChannelFields &fields : channels) {
        auto *channel = versions.add_channels();
        if (fields.name)
            channel->set_name(fields.name);
        if (fields.hasNumber)
            channel->set_version_number(fields.number);
        if (fields.text)
            channel->set_version_string(fields.text);
    }
    std::string out;
    // The ordinary serialiser insists on required fields; the partial one skips that check, so a
    // message with gaps still yields bytes.
    versions.SerializePartialToString(&out);
    return QByteArray(out.data(), int(out.size()));
}

VersionServer::VersionServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_Server, &QTcpServer::newConnection, this, &VersionServer::onConnection);
}

bool VersionServer::listen()
{
    // Port 0 makes the system pick a free port, so port() and queryUrl() mean something only after
    // this has succeeded.
    return m_Server.listen(QHostAddress::LocalHost, 0);
}

std::string VersionServer::queryUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port()) + "/hrw-client-2";
}

void VersionServer::setReply(int status, const QByteArray &body)
{
    m_Mode = Reply;
    m_Status = status;
    m_Body = body;
}

void VersionServer::setClose()
{
    m_Mode = Close;
}

std::string VersionServer::refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/hrw-client-2";
}

void VersionServer::onConnection()
{
    while (QTcpSocket *socket = m_Server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A request head may arrive in several pieces, each with its own readyRead; the shared
        // buffer keeps them together and lives as long as the lambda that holds it.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_Requests.append(buffer->left(buffer->indexOf("\r\n")));
            buffer->clear();
            if (m_Mode == Close) {
                socket->abort();
                return;
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(m_Status) + (m_Status == 200 ? " OK" : " Error")
                              + "\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                              + QByteArray::number(m_Body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(head + m_Body);
            socket->disconnectFromHost();
        });
    }
}
