#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <mutex>

class HttpServerWorker;

// A small HTTP/1.1 server for tests, listening on 127.0.0.1 at a port chosen at run time.
// It serves files from a directory and in-memory contents, can misbehave per path, and
// records every request it receives. It runs on its own thread, so a test may block its
// main thread (or run the client on another thread) without starving it.
//
// Every reply carries "Connection: close"; the body ends with the connection when it is
// sent without a length. A request for an absolute URL is served by that URL's path, as a
// proxy in front of this server would, so that a test can stand it in for an HTTP proxy.
class HttpTestServer
{
public:
    // How the reply to one path misbehaves. Combine fields freely; the helpers below build
    // the usual cases.
    struct Fault
    {
        int status = 200;           // status code sent instead of 200 (404, 500, 302 ...)
        QByteArray location;        // Location header, for redirects
        bool noContentLength = false;
        qint64 stallAfter = -1;     // send this many body bytes, then nothing until resumeStalled()
        qint64 cutAfter = -1;       // send this many body bytes, then close (a length is still announced)
        int chunkSize = 0;          // slow delivery: this many bytes ...
        int chunkDelayMs = 0;       // ... every this many milliseconds
        bool corrupt = false;       // the last body byte is changed: wrong content of the right size
        bool endless = false;       // the body over and over, without a length, until the client leaves
        QByteArray contentRange;    // Content-Range header sent instead of the true one
        QByteArray contentEncoding; // Content-Encoding header ("gzip"): the body is sent as set, already encoded
        bool chunked = false;       // the body in chunks (Transfer-Encoding: chunked); with endless, for ever
        QByteArray transferEncoding; // Transfer-Encoding header sent instead ("gzip, chunked"): the body, as
                                     // set, goes in chunks
        QByteArray contentLength;   // Content-Length value sent instead of the true one (a huge one)
        bool endlessHeaders = false;    // header lines after the status line, one after another, for ever
        bool endlessHeaderLine = false; // one header line that never ends
        int times = -1;             // requests the fault applies to before the path behaves; -1 = all

        static Fault withStatus(int status, int times = -1);
        static Fault redirect(int status, const QByteArray &location, int times = -1);
        static Fault withoutLength(int times = -1);
        static Fault stall(qint64 afterBytes, int times = -1);
        static Fault cut(qint64 afterBytes, int times = -1);
        static Fault slow(int chunkSize, int chunkDelayMs, int times = -1);
        static Fault corrupted(int times = -1);
        static Fault endlessBody(int times = -1);
        static Fault encoded(const QByteArray &contentEncoding, int times = -1);
        static Fault endlessChunks(int times = -1);
        // The body, as set (already encoded), over and over under this Content-Encoding or
        // Transfer-Encoding: a bomb that never ends for a client that would unpack it.
        static Fault endlessEncoded(const QByteArray &contentEncoding, int times = -1);
        static Fault endlessTransferEncoded(const QByteArray &transferEncoding, int times = -1);
        static Fault headerLinesForEver(int times = -1);
        static Fault headerLineForEver(int times = -1);
        // chunkSize bytes every chunkDelayMs, under a Content-Length of claimedLength.
        static Fault trickle(int chunkSize, int chunkDelayMs, const QByteArray &claimedLength, int times = -1);
    };

    // What the server saw of one connection it answered.
    struct ConnectionLog
    {
        QString path;
        qint64 bytesSent = 0;   // bytes the socket has handed to the kernel, head included
        bool peerClosed = false; // the client closed (or reset) the connection
    };

    struct Request
    {
        QByteArray method;
        QString path;                        // decoded path, without the query (also of an absolute URL)
        QByteArray target;                   // the request target exactly as sent: an absolute URL
                                             // when the client took this server for its proxy
        QMap<QByteArray, QByteArray> headers; // names in lower case
    };

    // Serves files below rootDir (may be empty: then only contents set by setContent).
    explicit HttpTestServer(const QString &rootDir = QString());
    // The bytes as one gzip member, for a body sent with Fault::encoded("gzip").
    static QByteArray gzip(const QByteArray &bytes);
    // One gzip member that unpacks to `size` zero bytes, made without holding them.
    static QByteArray gzipOfZeros(qint64 size);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    bool isListening() const { return m_Port != 0; }
    quint16 port() const { return m_Port; }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;

    void setRootDir(const QString &rootDir);
    // Serves content at path (absolute, e.g. "/1234/product.ini"); takes precedence over files.
    void setContent(const QString &path, const QByteArray &content);
    void setFault(const QString &path, const Fault &fault);
    void clearFault(const QString &path);
    // A request with "Range: bytes=N-" gets 206 and the bytes from N on (416 when N is at or
    // past the end); with false, ranges are ignored and the whole body comes with 200.
    // Faults apply to the body that is sent. Honoured by default.
    void setRangesHonoured(bool honoured);

    // Sends the rest of every stalled reply and closes it, so a test can look at a transfer
    // held at a known point and then let it complete.
    void resumeStalled();

    QList<Request> requests() const;
    int requestCount(const QString &path) const;
    void clearRequests();
    QList<ConnectionLog> connections() const;

private:
    friend class HttpServerWorker;
    struct Reply
    {
        int status = 200;
        QByteArray body;
        Fault fault;
        QByteArray contentRange; // Content-Range header, when not empty
    };
    // Cuts reply down to the range the request asks for, if any.
    void applyRange(const Request &request, Reply &reply) const;
    // Called on the server thread for each parsed request.
    Reply answer(const Request &request);
    // Server thread: the log entry of a new connection, and what happens to it.
    int logConnection(const QString &path);
    void noteSent(int connection, qint64 bytes);
    void noteClosed(int connection);

    mutable QMutex m_Mutex;
    QString m_RootDir;
    QHash<QString, QByteArray> m_Contents;
    QHash<QString, Fault> m_Faults;
    QList<Request> m_Requests;
    // Under a mutex of its own, which ThreadSanitizer sees (Qt's is not instrumented).
    mutable std::mutex m_LogMutex;
    QList<ConnectionLog> m_Connections;
    bool m_RangesHonoured = true;

    QThread m_Thread;
    HttpServerWorker *m_Worker = nullptr;
    quint16 m_Port = 0;
};
