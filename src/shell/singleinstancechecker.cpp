/*
 * Makes sure a second start of the same program can find the first and hand it a message. The
 * constructor listens on a local socket whose name derives from the program path and home
 * directory; isOtherInstanceRunning() connects to that name, checks which user owns the listener
 * and sends the text. In the listening process, onNewConnection() keeps the newest client and
 * onReadyRead() emits its message as otherInstanceActivate.
 */
#include "shell/singleinstancechecker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace {
const int kWaitMs = 1000;

// True when something accepts connections under the name.
bool someoneListens(const QString &name)
{
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    const bool connected = probe.waitForConnected(kWaitMs);
    probe.abort();
    return connected;
}
} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : QObject(parent)
    , m_Server(new QLocalServer(this))
{
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString name = serverName();
    // Listening fails when the name is taken. The socket file is removed only after a probe finds
    // nobody answering, so a live instance keeps its name.
    if (m_Server->listen(name))
        return;
    // A crashed instance leaves its socket file behind; without this every later
    // instance would run unguarded until the temporary directory is cleaned.
    if (m_Server->serverError() == QAbstractSocket::AddressInUseError && !someoneListens(name)
        && QLocalServer::removeServer(name))
        m_Server->listen(name);
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_Server->close();
    if (m_Socket)
        m_Socket->close();
}

QString SingleInstanceChecker::serverName()
{
    // Program "/opt/hrw/update" with home "/root" gives "opthrwupdateroot". Another installation
    // path or home changes the key, so such instances normally do not see each other.
    QString key = QCoreApplication::applicationFilePath().toLower() + QDir::homePath();
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    // Both sides must compute the same 16-bit checksum, so a change to the key stops old and new
    // programs from finding each other.
    const quint16 sum = qChecksum(bytes.constData(), uint(bytes.size()));
    return QStringLiteral("HRWClientUpdate") + QString::number(sum, 16);
}

bool SingleInstanceChecker::isOtherInstanceRunning(const QString &message)
{
    QLocalSocket socket;
    socket.connectToServer(serverName(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(kWaitMs))
        return false;
    // The name lies in the shared temporary directory, where any user can listen on it.
    ucred peer = {};
    if (!peerCredentials(socket, &peer) || !isTrustedPeer(peer)) {
        qDebug() << "isOtherInstanceRunning" << "ignoring a listener of another user on" << serverName();
        return false;
    }
    // An empty message writes 0 bytes and so yields false, even with a listener present.
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(kWaitMs);
}

bool SingleInstanceChecker::peerCredentials(const QLocalSocket &socket, ucred *peer)
{
    socklen_t length = sizeof *peer;
    // The kernel supplies these credentials, so they do not depend on anything the peer sends. The
    // length check makes sure the whole structure was filled.
    return socket.socketDescriptor() >= 0
           && ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, peer, &length) == 0
           && length == sizeof *peer;
}

bool SingleInstanceChecker::isTrustedPeer(const ucred &peer)
{
    return peer.uid == ::geteuid();
}

bool SingleInstanceChecker::isListening() const
{
    return m_Server->isListening();
}

void SingleInstanceChecker::onNewConnection()
{
    // One client at a time: a newer connection replaces one that has said nothing yet.
    delete m_Socket;
    // May be null when no connection is pending, hence the test before connecting the signal.
    m_Socket = m_Server->nextPendingConnection();
    if (m_Socket)
        connect(m_Socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_Socket)
        return;
    QByteArray bytes = m_Socket->readAll();
    // Text ends at the first zero byte: "show\0xyz" becomes "show".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString message = QString::fromLatin1(bytes);
    QLocalSocket *socket = m_Socket;
    // Cleared before the signal, so that a connection arriving while a receiver runs cannot make
    // onNewConnection() delete this socket.
    m_Socket = nullptr;
    emit otherInstanceActivate(message);
    // Deferred because this slot runs inside the socket's own readyRead signal.
    socket->deleteLater();
}
