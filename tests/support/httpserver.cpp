#include "httpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <zlib.h>

#include <memory>

// Lives on the server thread; every socket and timer below it does too.
class HttpServerWorker : public QTcpServer
{
public:
    // Sockets from nextPendingConnection() are children of this server, so deleting the worker
    // deletes them as well.
    explicit HttpServerWorker(HttpTestServer *owner) : m_Owner(owner)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                accept(socket);
        });
    }

    // Before the worker goes: the sockets it closes then are not the clients' doing, and the
    // owner is being destroyed.
    void detach() { m_Owner = nullptr; }

    void resumeStalled()
    {
        for (const QPointer<Connection> &c : qAsConst(m_Connections)) {
            if (!c || !c->stall)
                continue;
            // Must be cleared before endBody(), which closes the connection only when this is
            // false.
            c->stall = false;
            // True when the reply already waits at its stall point and nothing else will move it.
            // With a body of 1000 stalled at 300, sent and end are both 300, and the other 700
            // bytes go out here.
            const bool held = c->sent == c->end;
            c->end = c->body.size();
            // A slow reply not yet at its stall point goes on at its pace to the end.
            if (held) {
                sendUpTo(c, c->end);
                endBody(c);
            }
        }
    }

private:
    // One client connection: reads a request, then sends the reply the owner chose.
    struct Connection : QObject
    {
        explicit Connection(QTcpSocket *s) : QObject(s), socket(s) {}
        QTcpSocket *socket;
        QByteArray input;
        bool answered = false;
        QByteArray body;
        qint64 sent = 0;
        qint64 end = 0;
        bool stall = false;
        int log = -1;          // in the owner's connection log
        bool closing = false;  // the server itself ends the connection
    };

    void accept(QTcpSocket *socket)
    {
        auto *c = new Connection(socket);
        m_Connections.append(c);
        connect(socket, &QTcpSocket::readyRead, c, [this, c] { onReadyRead(c); });
        // deleteLater, because the socket is still emitting this signal.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void onReadyRead(Connection *c)
    {
        c->input += c->socket->readAll();
        if (c->answered)
            return;
        const int headEnd = c->input.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        c->answered = true;

        HttpTestServer::Request request;
        const QList<QByteArray> lines = c->input.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        if (request.target.startsWith("http://")) {
            request.path = QUrl(QString::fromLatin1(request.target)).path(QUrl::FullyDecoded);
        } else {
            const int query = request.target.indexOf('?');
            request.path = QUrl::fromPercentEncoding(query < 0 ? request.target : request.target.left(query));
        }
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }

        const HttpTestServer::Reply reply = m_Owner->answer(request);
        const HttpTestServer::Fault &fault = reply.fault;
        watch(c, request.path);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
        if (fault.endlessHeaders || fault.endlessHeaderLine) {
            c->socket->write(head);
            sendHeadersEndlessly(c, fault.endlessHeaderLine);
            return;
        }
        if (!fault.contentLength.isEmpty())
            head += "Content-Length: " + fault.contentLength + "\r\n";
        else if (!fault.transferEncoding.isEmpty())
            head += "Transfer-Encoding: " + fault.transferEncoding + "\r\n";
        else if (fault.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!fault.noContentLength && !fault.endless)
            head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        if (!fault.location.isEmpty())
            head += "Location: " + fault.location + "\r\n";
        const QByteArray contentRange = fault.contentRange.isEmpty() ? reply.contentRange : fault.contentRange;
        if (!contentRange.isEmpty())
            head += "Content-Range: " + contentRange + "\r\n";
        if (!fault.contentEncoding.isEmpty())
            head += "Content-Encoding: " + fault.contentEncoding + "\r\n";
        head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        c->socket->write(head);

        c->body = reply.body;
        if (fault.corrupt && !c->body.isEmpty())
            c->body[c->body.size() - 1] = char(c->body.at(c->body.size() - 1) ^ 0x5a);
        if (fault.endless) {
            sendEndlessly(c, fault.chunked || !fault.transferEncoding.isEmpty());
            return;
        }
        if (fault.chunked || !fault.transferEncoding.isEmpty()) {
            // The whole body as one chunk, then the last one.
            c->socket->write(QByteArray::number(c->body.size(), 16) + "\r\n" + c->body + "\r\n0\r\n\r\n");
            endBody(c);
            return;
        }
        c->end = reply.body.size();
        if (fault.stallAfter >= 0) {
            c->end = qMin(c->end, fault.stallAfter);
            c->stall = true;
        } else if (fault.cutAfter >= 0) {
            c->end = qMin(c->end, fault.cutAfter);
        }
        if (fault.chunkSize > 0) {
            auto *timer = new QTimer(c);
            const int chunk = fault.chunkSize;
            connect(timer, &QTimer::timeout, c, [this, c, timer, chunk] {
                sendUpTo(c, qMin(c->end, c->sent + chunk));
                if (c->sent == c->end) {
                    timer->stop();
                    endBody(c);
                }
            });
            timer->start(fault.chunkDelayMs);
        } else {
            sendUpTo(c, c->end);
            endBody(c);
        }
    }

    // Keeps a modest amount queued, so a client that stops reading does not make the server
    // buffer without bound; the timer dies with the connection.
    // Logs what the socket sends and whether the client closed it.
    void watch(Connection *c, const QString &path)
    {
        c->log = m_Owner->logConnection(path);
        // The worker is the context, not the connection: the worker's destructor closes its
        // sockets, and by then it must no longer be called.
        connect(c->socket, &QTcpSocket::bytesWritten, this, [this, c](qint64 n) {
            if (m_Owner)
                m_Owner->noteSent(c->log, n);
        });
        connect(c->socket, &QTcpSocket::disconnected, this, [this, c] {
            if (m_Owner && !c->closing)
                m_Owner->noteClosed(c->log);
        });
    }

    static void sendHeadersEndlessly(Connection *c, bool oneLine)
    {
        if (oneLine)
            c->socket->write("X-Filler: ");
        auto *timer = new QTimer(c);
        auto count = std::make_shared<qint64>(0);
        connect(timer, &QTimer::timeout, c, [c, oneLine, count] {
            if (c->socket->state() != QAbstractSocket::ConnectedState || c->socket->bytesToWrite() >= 262144)
                return;
            QByteArray piece;
            while (piece.size() < 65536) {
                if (oneLine)
                    piece += QByteArray(1024, 'a');
                else
                    piece += "X-Filler-" + QByteArray::number((*count)++) + ": " + QByteArray(40, 'a') + "\r\n";
            }
            c->socket->write(piece);
        });
        timer->start(1);
    }

    static void sendEndlessly(Connection *c, bool chunked)
    {
        const QByteArray body = c->body.isEmpty() ? QByteArray("x") : c->body;
        QByteArray piece;
        while (piece.size() < 65536)
            piece += body;
        if (chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        auto *timer = new QTimer(c);
        connect(timer, &QTimer::timeout, c, [c, piece] {
            if (c->socket->state() == QAbstractSocket::ConnectedState && c->socket->bytesToWrite() < 4 * piece.size())
                c->socket->write(piece);
        });
        timer->start(1);
    }

    // Expects upTo between sent and the body size, since it reads straight from the body's memory;
    // an equal value sends nothing.
    static void sendUpTo(Connection *c, qint64 upTo)
    {
        c->socket->write(c->body.constData() + c->sent, upTo - c->sent);
        c->sent = upTo;
    }

    // A stalled reply keeps the connection open and silent; every other one closes after
    // its pending bytes went out, which cuts a body that was announced longer.
    static void endBody(Connection *c)
    {
        if (!c->stall) {
            c->closing = true;
            c->socket->disconnectFromHost();
        }
    }

    static QByteArray reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
        }
    }

    // Outlives the worker, because the owner's destructor deletes the worker first.
    HttpTestServer *m_Owner;
    QList<QPointer<Connection>> m_Connections;
};

// times is the number of requests affected, counted down in answer(): with 2, the third request is
// served normally. A negative value never runs out, and 0 switches the fault off.
HttpTestServer::Fault HttpTestServer::Fault::withStatus(int status, int times)
{
    Fault f;
    f.status = status;
    f.times = times;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::redirect(int status, const QByteArray &location, int times)
{
    Fault f = withStatus(status, times);
    f.location = location;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::withoutLength(int times)
{
    Fault f;
    f.noContentLength = true;
    f.times = times;
    return f;
}

// With 0 only the headers go out; the reply then waits for resumeStalled() or for the client to
// leave.
HttpTestServer::Fault HttpTestServer::Fault::stall(qint64 afterBytes, int times)
{
    Fault f;
    f.stallAfter = afterBytes;
    f.times = times;
    return f;
}

// The full length is still announced, so the client sees the connection close too early.
HttpTestServer::Fault HttpTestServer::Fault::cut(qint64 afterBytes, int times)
{
    Fault f;
    f.cutAfter = afterBytes;
    f.times = times;
    return f;
}

// chunkSize must be above 0, or the body goes out in one go. 100 bytes every 20 ms make about 5000
// bytes a second.
HttpTestServer::Fault HttpTestServer::Fault::slow(int chunkSize, int chunkDelayMs, int times)
{
    Fault f;
    f.chunkSize = chunkSize;
    f.chunkDelayMs = chunkDelayMs;
    f.times = times;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::corrupted(int times)
{
    Fault f;
    f.corrupt = true;
    f.times = times;
    return f;
}

// Repeats the content until the client disconnects.
HttpTestServer::Fault HttpTestServer::Fault::endlessBody(int times)
{
    Fault f;
    f.endless = true;
    f.times = times;
    return f;
}

// Only sets the header; the content must already be encoded, for instance by gzip().
HttpTestServer::Fault HttpTestServer::Fault::encoded(const QByteArray &contentEncoding, int times)
{
    Fault f;
    f.contentEncoding = contentEncoding;
    f.times = times;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::endlessChunks(int times)
{
    Fault f = endlessBody(times);
    f.chunked = true;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::endlessEncoded(const QByteArray &contentEncoding, int times)
{
    Fault f = endlessBody(times);
    f.contentEncoding = contentEncoding;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::endlessTransferEncoded(const QByteArray &transferEncoding, int times)
{
    Fault f = endlessBody(times);
    f.transferEncoding = transferEncoding;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::headerLinesForEver(int times)
{
    Fault f;
    f.endlessHeaders = true;
    f.times = times;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::headerLineForEver(int times)
{
    Fault f;
    f.endlessHeaderLine = true;
    f.times = times;
    return f;
}

HttpTestServer::Fault HttpTestServer::Fault::trickle(int chunkSize, int chunkDelayMs, const QByteArray &claimedLength,
                                                     int times)
{
    Fault f = slow(chunkSize, chunkDelayMs, times);
    f.contentLength = claimedLength;
    return f;
}

QByteArray HttpTestServer::gzipOfZeros(qint64 size)
{
    z_stream z = {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    qint64 left = size;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (z.avail_in == 0 && left > 0) {
            const qint64 n = qMin<qint64>(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
            z.avail_in = uInt(n);
            left -= n;
        }
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        result = deflate(&z, left == 0 && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            break;
        out.append(buffer, int(sizeof buffer - z.avail_out));
    }
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray HttpTestServer::gzip(const QByteArray &bytes)
{
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream z = {};
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound() needs the initialised stream. With a buffer of that size a single Z_FINISH
    // call can complete the output, so no loop is needed.
    QByteArray out(int(deflateBound(&z, uLong(bytes.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int result = deflate(&z, Z_FINISH);
    // Cuts the buffer from the upper bound to the bytes written.
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : QByteArray();
}

HttpTestServer::HttpTestServer(const QString &rootDir)
    : m_RootDir(rootDir)
{
    // Listen here and start the thread last: starting a thread orders everything set up
    // before it, which ThreadSanitizer sees; a call handed over through Qt's event queue
    // to a thread that has not waited yet it cannot see.
    m_Worker = new HttpServerWorker(this);
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    if (m_Worker->listen(QHostAddress::LocalHost, 0))
        m_Port = m_Worker->serverPort();
    // Only the thread an object lives on may move it away, and an object with a parent cannot be
    // moved; this is why the worker gets its owner as a plain pointer.
    m_Worker->moveToThread(&m_Thread);
    m_Thread.setObjectName(QStringLiteral("HttpTestServer"));
    m_Thread.start();
}

HttpTestServer::~HttpTestServer()
{
    // The worker and its sockets belong to the server thread; delete them there.
    HttpServerWorker *worker = m_Worker;
    QMetaObject::invokeMethod(
        worker,
        [worker] {
            worker->detach();
            delete worker;
        },
        Qt::BlockingQueuedConnection);
    m_Thread.quit();
    m_Thread.wait();
}

// Returns once the server thread has dealt with the stalled replies. Called from the server thread
// itself, it would deadlock.
void HttpTestServer::resumeStalled()
{
    HttpServerWorker *worker = m_Worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->resumeStalled(); }, Qt::BlockingQueuedConnection);
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_Port);
}

void HttpTestServer::setRootDir(const QString &rootDir)
{
    QMutexLocker lock(&m_Mutex);
    m_RootDir = rootDir;
}

// The path is compared with the decoded request path, so it starts with a slash and has no query
// or percent-encoding: "/a b". Content set here wins over a file of the same path below the root.
void HttpTestServer::setContent(const QString &path, const QByteArray &content)
{
    QMutexLocker lock(&m_Mutex);
    m_Contents.insert(path, content);
}

// Replaces an earlier fault for the path, along with its remaining count.
void HttpTestServer::setFault(const QString &path, const Fault &fault)
{
    QMutexLocker lock(&m_Mutex);
    m_Faults.insert(path, fault);
}

void HttpTestServer::setRangesHonoured(bool honoured)
{
    QMutexLocker lock(&m_Mutex);
    m_RangesHonoured = honoured;
}

// Handles the open-ended form "bytes=N-" only; other ranges leave the full reply with its status
// as it is. It takes no lock because answer() already holds the mutex.
void HttpTestServer::applyRange(const Request &request, Reply &reply) const
{
    const QByteArray range = request.headers.value("range");
    if (!m_RangesHonoured || !range.startsWith("bytes=") || !range.endsWith('-'))
        return;
    bool ok = false;
    // Drops the six characters of "bytes=" and the final dash: "bytes=500-" has 10 characters, so
    // 3 remain, "500". A bare "bytes=-" leaves nothing and fails to parse.
    const qint64 from = range.mid(6, range.size() - 7).toLongLong(&ok);
    if (!ok || from < 0)
        return;
    const qint64 size = reply.body.size();
    // With an empty body, even a range from 0 ends here.
    if (from >= size) {
        reply.status = 416;
        reply.contentRange = "bytes */" + QByteArray::number(size);
        reply.body = "status 416\n";
        return;
    }
    reply.status = 206;
    // For 1000 bytes from 900 this gives "bytes 900-999/1000" and a body of 100 bytes.
    reply.contentRange = "bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/'
                         + QByteArray::number(size);
    reply.body = reply.body.mid(int(from));
}

void HttpTestServer::clearFault(const QString &path)
{
    QMutexLocker lock(&m_Mutex);
    m_Faults.remove(path);
}

QList<HttpTestServer::Request> HttpTestServer::requests() const
{
    QMutexLocker lock(&m_Mutex);
    // The copy is made under the lock, so the caller can go through it while new requests come in.
    return m_Requests;
}

int HttpTestServer::requestCount(const QString &path) const
{
    QMutexLocker lock(&m_Mutex);
    int n = 0;
    for (const Request &r : m_Requests)
        n += r.path == path;
    return n;
}

void HttpTestServer::clearRequests()
{
    QMutexLocker lock(&m_Mutex);
    m_Requests.clear();
}

QList<HttpTestServer::ConnectionLog> HttpTestServer::connections() const
{
    // A deep copy: the server thread goes on changing its own list, and a shared one would be
    // detached there behind the caller's back.
    std::lock_guard<std::mutex> lock(m_LogMutex);
    QList<ConnectionLog> out;
    for (const ConnectionLog &c : m_Connections) {
        ConnectionLog copy;
        copy.path = QString(c.path.constData(), c.path.size());
        copy.bytesSent = c.bytesSent;
        copy.peerClosed = c.peerClosed;
        out.append(copy);
    }
    return out;
}

int HttpTestServer::logConnection(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_LogMutex);
    ConnectionLog log;
    log.path = path;
    m_Connections.append(log);
    return m_Connections.size() - 1;
}

void HttpTestServer::noteSent(int connection, qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_LogMutex);
    if (connection >= 0 && connection < m_Connections.size())
        m_Connections[connection].bytesSent += bytes;
}

void HttpTestServer::noteClosed(int connection)
{
    std::lock_guard<std::mutex> lock(m_LogMutex);
    if (connection >= 0 && connection < m_Connections.size())
        m_Connections[connection].peerClosed = true;
}

// Runs on the server thread and holds the mutex throughout. The request is logged first, whatever
// the reply turns out to be; then a status fault wins over set content, content over a file, and
// 404 is left.
HttpTestServer::Reply HttpTestServer::answer(const Request &request)
{
    QMutexLocker lock(&m_Mutex);
    m_Requests.append(request);

    Reply reply;
    auto f = m_Faults.find(request.path);
    if (f != m_Faults.end() && f->times != 0) {
        // Copied before the count drops, so the worker can use it without the lock. An entry that
        // has reached 0 stays in the map but no longer applies.
        reply.fault = *f;
        if (f->times > 0)
            --f->times;
    }

    // 200 stands for no status fault. The other fields, such as location, still reach the worker
    // with the reply.
    if (reply.fault.status != 200) {
        reply.status = reply.fault.status;
        reply.body = "status " + QByteArray::number(reply.status) + '\n';
        return reply;
    }
    auto c = m_Contents.constFind(request.path);
    if (c != m_Contents.constEnd()) {
        reply.body = *c;
        applyRange(request, reply);
        return reply;
    }
    if (!m_RootDir.isEmpty()) {
        // Only files below the root are served, whatever the path says.
        const QString root = QDir::cleanPath(m_RootDir);
        // cleanPath() resolves ".." before the prefix test: with root "/srv/a", the path "/../b"
        // becomes "/srv/b" and fails. The slash in that test also shuts out a sibling such as
        // "/srv/ab".
        const QString file = QDir::cleanPath(root + QLatin1Char('/') + request.path);
        QFile in(file);
        if (file.startsWith(root + QLatin1Char('/')) && QFileInfo(file).isFile() && in.open(QIODevice::ReadOnly)) {
            reply.body = in.readAll();
            applyRange(request, reply);
            return reply;
        }
    }
    // Directories and files that cannot be opened end up here too.
    reply.status = 404;
    reply.body = "status 404\n";
    return reply;
}
