#include "versioncheck/httptransfer.h"

#include <QMetaObject>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

void initCurlOnce()
{
    // Not thread-safe in every libcurl; the first transfer is started on the main thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t headerCallback(char *data, size_t size, size_t count, void *get)
{
    return static_cast<HttpGet *>(get)->header(data, size * count);
}

size_t writeCallback(char *data, size_t size, size_t count, void *get)
{
    return static_cast<HttpGet *>(get)->body(data, size * count);
}

int progressCallback(void *get, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<HttpGet *>(get)->progress();
}

QByteArray trimmedLower(const QByteArray &value)
{
    return value.trimmed().toLower();
}

} // namespace

qint64 transferDeadlineMs(qint64 bytes, qint64 bytesPerWindow, qint64 windowMs, qint64 allowanceMs,
                          qint64 unknownSizeMs)
{
    if (bytes < 0 || bytesPerWindow <= 0 || windowMs <= 0)
        return unknownSizeMs;
    // In double: a large file at a low rate must not overflow; far beyond any real deadline
    // anyway, so the cap changes nothing.
    const double ms = double(bytes) * double(windowMs) / double(bytesPerWindow) + double(allowanceMs);
    const qint64 cap = std::numeric_limits<qint64>::max() / 2;
    return ms >= double(cap) ? cap : qint64(ms);
}

QByteArray curlProxyFor(const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::HttpProxy || proxy.hostName().isEmpty())
        return QByteArray();
    QByteArray host = QUrl::toAce(proxy.hostName());
    if (host.isEmpty())
        host = proxy.hostName().toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    return "http://" + host + ':' + QByteArray::number(proxy.port());
}

void HttpGet::initialize()
{
    initCurlOnce();
}

HttpGet::HttpGet(Request request) : m_Request(std::move(request)) {}

HttpGet::~HttpGet() = default;

void HttpGet::cancel()
{
    m_Cancelled = true;
    std::lock_guard<std::mutex> lock(m_MultiMutex);
    if (m_Multi)
        curl_multi_wakeup(static_cast<CURLM *>(m_Multi));
}

size_t HttpGet::header(const char *data, size_t size)
{
    if (m_Cancelled)
        return 0;
    m_HeaderBytes += qint64(size);
    if (m_HeaderBytes > m_Request.limits.maxHeaderBytes) {
        m_Own = HeadersTooLarge;
        m_ErrorString = QStringLiteral("reply headers larger than %1 bytes").arg(m_Request.limits.maxHeaderBytes);
        return 0;
    }
    const QByteArray line(data, int(size));
    if (line.startsWith("HTTP/")) {
        // A new reply: after "100 Continue" the final one follows.
        const QList<QByteArray> parts = line.simplified().split(' ');
        m_Status = parts.value(1).toInt();
        m_Headers.clear();
        return size;
    }
    if (line.trimmed().isEmpty()) {
        if (m_Status >= 100 && m_Status < 200)
            return size;
        for (const auto &h : qAsConst(m_Headers)) {
            const QByteArray value = trimmedLower(h.second);
            const bool plain = h.first == "content-encoding" ? (value.isEmpty() || value == "identity")
                             : h.first == "transfer-encoding" ? (value == "chunked" || value == "identity")
                                                              : true;
            if (!plain) {
                m_Own = Encoded;
                m_ErrorString = QStringLiteral("reply refused for its %1 %2: nothing is decoded")
                                    .arg(QString::fromLatin1(h.first), QString::fromLatin1(h.second.trimmed()));
                return 0;
            }
        }
        // A continued transfer brings only the rest; a whole file may come instead.
        const TransferLimits &limits = m_Request.limits;
        m_Cap = limits.maxBodyBytes < 0 ? -1
              : m_Status == 206          ? qMax<qint64>(0, limits.maxBodyBytes - limits.resumedFrom)
                                         : limits.maxBodyBytes;
        for (const auto &h : qAsConst(m_Headers)) {
            bool ok = false;
            const qint64 length = h.first == "content-length" ? h.second.trimmed().toLongLong(&ok) : -1;
            if (ok && m_Cap >= 0 && length > m_Cap) {
                m_Own = TooLarge;
                m_ErrorString = QStringLiteral("reply larger than %1 bytes").arg(m_Cap);
                return 0;
            }
        }
        if (onHead && !onHead(m_Status, m_Headers))
            return 0;
        return size;
    }
    const int colon = line.indexOf(':');
    if (colon > 0)
        m_Headers.append(qMakePair(trimmedLower(line.left(colon)), line.mid(colon + 1).trimmed()));
    return size;
}

size_t HttpGet::body(const char *data, size_t size)
{
    if (m_Cancelled)
        return 0;
    const qint64 cap = m_Cap;
    if (cap >= 0 && m_BodyBytes + qint64(size) > cap) {
        m_Own = TooLarge;
        m_ErrorString = QStringLiteral("reply larger than %1 bytes").arg(cap);
        return 0;
    }
    if (onBody && !onBody(data, size))
        return 0;
    m_BodyBytes += qint64(size);
    if (onTick && !onTick())
        return 0;
    return size;
}

int HttpGet::progress()
{
    if (m_Cancelled)
        return 1;
    if (onTick && !onTick())
        return 1;
    return 0;
}

HttpGet::Error HttpGet::perform()
{
    initCurlOnce();
    CURL *easy = curl_easy_init();
    CURLM *multi = curl_multi_init();
    if (!easy || !multi) {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        m_ErrorString = QStringLiteral("The transfer could not be set up");
        return NetworkError;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray url = m_Request.url.toEncoded();
    curl_slist *headers = nullptr;
    // Asked for as is; anything else is refused in header().
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    for (const QByteArray &h : qAsConst(m_Request.headers))
        headers = curl_slist_append(headers, h.constData());

    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Set even when empty: libcurl would otherwise take http_proxy and no_proxy from the
    // environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, m_Request.proxy.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled transfer does not wait for a name lookup still under way.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard<std::mutex> lock(m_MultiMutex);
        m_Multi = multi;
    }

    // The deadline is kept here rather than by libcurl, whose time-out is a long of
    // milliseconds (24 days on a 32-bit build).
    const auto started = std::chrono::steady_clock::now();
    const qint64 deadline = m_Request.limits.deadlineMs;
    bool late = false;
    int running = 1;
    CURLcode result = CURLE_OK;
    while (!m_Cancelled) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (!running)
            break;
        const qint64 elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (deadline >= 0 && elapsed >= deadline) {
            late = true;
            break;
        }
        const qint64 wait = deadline >= 0 ? qBound<qint64>(1, deadline - elapsed, 1000) : 1000;
        curl_multi_poll(multi, nullptr, 0, int(wait), nullptr);
    }
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE)
            result = msg->data.result;
    }
    const bool done = !running;
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    {
        std::lock_guard<std::mutex> lock(m_MultiMutex);
        m_Multi = nullptr;
    }
    // Removing the handle closes its connection: FORBID_REUSE keeps none for later.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    const Error error = outcome(result, done, late, errorBuffer, osErrno);
    if (error != NoError && error != Aborted)
        m_ErrorString = QStringLiteral("Error transferring %1 - %2")
                            .arg(m_Request.url.toDisplayString(QUrl::RemoveUserInfo), m_ErrorString);
    return error;
}

namespace {
// strerror's text starts with a capital ("Connection refused"); it goes after a colon.
QString systemError(long code)
{
    QString text = QString::fromLocal8Bit(std::strerror(int(code)));
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}
} // namespace

HttpGet::Error HttpGet::outcome(int code, bool done, bool late, const char *errorBuffer, long osErrno)
{
    const CURLcode result = CURLcode(code);
    const qint64 deadline = m_Request.limits.deadlineMs;
    if (m_Own != NoError) {
        m_Failure = m_ErrorString;
        return m_Own;
    }
    if (m_Cancelled) {
        m_ErrorString = QStringLiteral("Operation canceled");
        return Aborted;
    }
    if (late || result == CURLE_OPERATION_TIMEDOUT) {
        m_ErrorString = QStringLiteral("no complete reply within %1 s").arg(deadline / 1000.0);
        m_Failure = m_ErrorString;
        return DeadlinePassed;
    }
    if (!done) {
        m_ErrorString = QStringLiteral("the transfer failed");
        m_Failure = m_ErrorString;
        return NetworkError;
    }
    if (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_WRITE_ERROR) {
        m_ErrorString = QStringLiteral("Operation canceled");
        return Aborted;
    }
    if (result != CURLE_OK) {
        m_ErrorString = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
        switch (result) {
        case CURLE_COULDNT_CONNECT:
            m_Unreachable = true;
            m_Failure = osErrno != 0 ? systemError(osErrno) : QStringLiteral("no connection could be made");
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            m_Unreachable = true;
            m_Failure = QStringLiteral("its name could not be resolved");
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            m_Unreachable = true;
            m_Failure = QStringLiteral("the proxy's name could not be resolved");
            break;
        case CURLE_GOT_NOTHING:
            m_Failure = QStringLiteral("the connection closed without an answer");
            break;
        case CURLE_PARTIAL_FILE:
            m_Failure = QStringLiteral("the connection closed before the reply was complete");
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            m_Failure = osErrno != 0 ? QStringLiteral("the connection broke: %1").arg(systemError(osErrno))
                                     : QStringLiteral("the connection broke");
            break;
        default:
            m_Failure = m_ErrorString;
            break;
        }
        return NetworkError;
    }
    return NoError;
}

HttpTransfer::HttpTransfer(HttpGet::Request request, QObject *parent)
    : QObject(parent)
    , m_Get(std::move(request))
    , m_Shared(std::make_shared<Shared>())
{
}

HttpTransfer::~HttpTransfer()
{
    abort();
    if (m_Thread.joinable())
        m_Thread.join();
}

void HttpTransfer::start()
{
    if (m_Thread.joinable())
        return;
    initCurlOnce();
    m_Running = true;
    std::shared_ptr<Shared> shared = m_Shared;
    m_Get.onHead = [this, shared](int status, const HttpGet::Headers &headers) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->status = status;
            shared->headers = headers;
        }
        QMetaObject::invokeMethod(
            this,
            [this] {
                {
                    std::lock_guard<std::mutex> lock(m_Shared->mutex);
                    m_Status = m_Shared->status;
                    m_Headers = m_Shared->headers;
                }
                emit metaDataChanged();
            },
            Qt::QueuedConnection);
        return true;
    };
    m_Get.onBody = [this, shared](const char *data, size_t size) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // Held back while the reader is behind: what waits here is bounded, whatever the
        // server sends.
        shared->room.wait(lock, [&] {
            const qint64 held = shared->buffer.size() - shared->readPos;
            return shared->aborted || held == 0 || held + qint64(size) <= bufferBytes;
        });
        if (shared->aborted)
            return false;
        if (shared->readPos > 0 && shared->readPos >= shared->buffer.size() / 2) {
            shared->buffer.remove(0, shared->readPos);
            shared->readPos = 0;
        }
        shared->buffer.append(data, int(size));
        if (!shared->readyPosted) {
            shared->readyPosted = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    {
                        std::lock_guard<std::mutex> lock(m_Shared->mutex);
                        m_Shared->readyPosted = false;
                    }
                    emit readyRead();
                },
                Qt::QueuedConnection);
        }
        return true;
    };
    m_Thread = std::thread([this] { run(); });
}

void HttpTransfer::run()
{
    const HttpGet::Error error = m_Get.perform();
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    if (m_Shared->aborted)
        return;
    m_Shared->error = error;
    m_Shared->errorString = m_Get.errorString();
    m_Shared->failure = m_Get.failure();
    m_Shared->unreachable = m_Get.unreachable();
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                std::lock_guard<std::mutex> lock(m_Shared->mutex);
                m_Error = m_Shared->error;
                m_ErrorString = m_Shared->errorString;
                m_Failure = m_Shared->failure;
                m_Unreachable = m_Shared->unreachable;
            }
            m_Running = false;
            emit finished();
        },
        Qt::QueuedConnection);
}

void HttpTransfer::abort()
{
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        m_Shared->aborted = true;
    }
    m_Shared->room.notify_all();
    m_Get.cancel();
    if (m_Running) {
        m_Running = false;
        m_Error = HttpGet::Aborted;
        m_ErrorString = QStringLiteral("Operation canceled");
    }
}

QByteArray HttpTransfer::header(const QByteArray &lowerName) const
{
    for (const auto &h : m_Headers) {
        if (h.first == lowerName)
            return h.second;
    }
    return QByteArray();
}

qint64 HttpTransfer::contentLength() const
{
    bool ok = false;
    const qint64 length = header("content-length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

qint64 HttpTransfer::bytesAvailable() const
{
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    return m_Shared->buffer.size() - m_Shared->readPos;
}

qint64 HttpTransfer::read(char *data, qint64 maxSize)
{
    qint64 n;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        n = qMin(maxSize, qint64(m_Shared->buffer.size() - m_Shared->readPos));
        if (n <= 0)
            return 0;
        memcpy(data, m_Shared->buffer.constData() + m_Shared->readPos, size_t(n));
        m_Shared->readPos += int(n);
    }
    m_Shared->room.notify_all();
    return n;
}

QByteArray HttpTransfer::readAll()
{
    QByteArray out;
    {
        std::lock_guard<std::mutex> lock(m_Shared->mutex);
        out = m_Shared->buffer.mid(m_Shared->readPos);
        m_Shared->buffer.clear();
        m_Shared->readPos = 0;
    }
    m_Shared->room.notify_all();
    return out;
}
