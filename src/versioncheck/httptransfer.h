#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// One HTTP GET of the updater through libcurl, bounded whatever the server sends: the body
// is never decoded (no Accept-Encoding is offered but identity, and a reply in any other
// Content-Encoding or Transfer-Encoding is refused), the header lines together may not pass
// a limit, the body may not pass its cap, and the attempt has a deadline. A broken limit
// aborts the transfer in the callback that saw it, which closes the connection: nothing more
// is read. Only http: URLs, no redirects, and no proxy but the one given (the environment's
// http_proxy and no_proxy are never read).
struct TransferLimits
{
    qint64 maxBodyBytes = -1;         // -1: the caller bounds the body itself
    qint64 resumedFrom = 0;           // a 206 reply may bring maxBodyBytes less this many
    qint64 deadlineMs = 10 * 60000;   // the whole attempt, connection included
    qint64 maxHeaderBytes = 64 * 1024; // every header line of the reply together
};

// The deadline of one attempt at fetching `bytes` (-1: not known) at `bytesPerWindow` bytes
// each `windowMs`: the time the size takes at that rate plus `allowanceMs`, or
// `unknownSizeMs` when the size is not known.
qint64 transferDeadlineMs(qint64 bytes, qint64 bytesPerWindow, qint64 windowMs, qint64 allowanceMs,
                          qint64 unknownSizeMs);

// The value libcurl's proxy option takes for a proxy of the Qt classes: "" (none) for
// anything but an HTTP proxy.
QByteArray curlProxyFor(const QNetworkProxy &proxy);

// The blocking core: runs one request on the calling thread. Any other thread may cancel().
class HttpGet
{
public:
    enum Error { NoError, NetworkError, TooLarge, HeadersTooLarge, Encoded, DeadlinePassed, Aborted };
    typedef QList<QPair<QByteArray, QByteArray>> Headers; // names in lower case

    struct Request
    {
        QUrl url;
        QList<QByteArray> headers; // "Name: value"
        QByteArray proxy;          // curlProxyFor()
        TransferLimits limits;
    };

    // libcurl's global set-up, once; best called on the main thread before any transfer.
    static void initialize();

    explicit HttpGet(Request request);
    ~HttpGet();
    HttpGet(const HttpGet &) = delete;
    HttpGet &operator=(const HttpGet &) = delete;

    // Each may return false to abort the transfer (perform() then says Aborted). onHead comes
    // once, with the final status and headers, before any body byte.
    std::function<bool(int status, const Headers &headers)> onHead;
    std::function<bool(const char *data, size_t size)> onBody;
    // Called at least once a second while the transfer runs, and after each piece of body.
    std::function<bool()> onTick;

    Error perform();
    void cancel();
    QString errorString() const { return m_ErrorString; }
    // What went wrong, in a few words for the user ("connection refused", "no complete reply
    // within 30 s"); empty after NoError and Aborted. unreachable(): no connection was made.
    QString failure() const { return m_Failure; }
    bool unreachable() const { return m_Unreachable; }
    qint64 bodyBytes() const { return m_BodyBytes; }

    // libcurl's callbacks.
    size_t header(const char *data, size_t size);
    size_t body(const char *data, size_t size);
    int progress();

private:
    Error outcome(int curlCode, bool done, bool late, const char *errorBuffer, long osErrno);

    Request m_Request;
    std::atomic<bool> m_Cancelled{false};
    std::mutex m_MultiMutex;
    void *m_Multi = nullptr; // CURLM*, while perform() runs
    Error m_Own = NoError;   // set by a callback that refused the reply
    QString m_ErrorString;
    QString m_Failure;
    bool m_Unreachable = false;
    qint64 m_HeaderBytes = 0;
    qint64 m_BodyBytes = 0;
    int m_Status = 0;
    Headers m_Headers;
    qint64 m_Cap = -1; // of the reply's body, once its status is known
};

// HttpGet for the main thread: the request runs on a thread of its own, whose bytes wait in
// a bounded buffer until read() takes them; a full buffer holds the transfer back. Signals
// arrive queued on the object's thread. abort() or deletion stops the transfer at once.
class HttpTransfer : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 bufferBytes = 256 * 1024;

    HttpTransfer(HttpGet::Request request, QObject *parent = nullptr);
    ~HttpTransfer() override;

    void start();
    void abort();
    bool isRunning() const { return m_Running; }

    // After metaDataChanged.
    int status() const { return m_Status; }
    QByteArray header(const QByteArray &lowerName) const;
    qint64 contentLength() const; // -1 when none was sent

    qint64 bytesAvailable() const;
    qint64 read(char *data, qint64 maxSize);
    QByteArray readAll();

    // After finished.
    HttpGet::Error error() const { return m_Error; }
    QString errorString() const { return m_ErrorString; }
    QString failure() const { return m_Failure; }
    bool unreachable() const { return m_Unreachable; }

signals:
    void metaDataChanged();
    void readyRead();
    void finished();

private:
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable room;
        QByteArray buffer;
        int readPos = 0;
        bool aborted = false;
        bool readyPosted = false;
        // Handed to the object's thread under the mutex, never inside the queued call.
        int status = 0;
        HttpGet::Headers headers;
        HttpGet::Error error = HttpGet::NoError;
        QString errorString;
        QString failure;
        bool unreachable = false;
    };

    void run();

    HttpGet m_Get;
    std::shared_ptr<Shared> m_Shared;
    std::thread m_Thread;
    bool m_Running = false;
    int m_Status = 0;
    HttpGet::Headers m_Headers;
    HttpGet::Error m_Error = HttpGet::NoError;
    QString m_ErrorString;
    QString m_Failure;
    bool m_Unreachable = false;
};
