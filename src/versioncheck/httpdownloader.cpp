#include "versioncheck/httpdownloader.h"

#include "versioncheck/httptransfer.h"

#include <QDebug>
#include <QElapsedTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, int timeoutMs, const QNetworkProxy &proxy,
                               MinimumRate rate, int maxBytes)
    : m_Request(request)
    , m_TimeoutMs(timeoutMs)
    , m_Proxy(proxy)
    , m_Rate(rate)
    , m_MaxBytes(maxBytes)
{
    // Deleting a QThread whose run() has not returned aborts the process, so the object
    // goes only once the thread has finished, never straight from run().
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    // Everything below lives on this thread; the body leaves it only by value, in the signal.
    HttpGet::Request request;
    request.url = m_Request.url();
    request.proxy = curlProxyFor(m_Proxy);
    // The cap stops the transfer itself: the bytes past it are never read.
    request.limits.maxBodyBytes = m_MaxBytes;
    request.limits.deadlineMs = m_DeadlineMs;
    HttpGet get(request);

    QByteArray body;
    int status = 0;
    get.onHead = [&](int code, const HttpGet::Headers &) {
        status = code;
        return true;
    };
    get.onBody = [&](const char *data, size_t size) {
        body.append(data, int(size));
        return true;
    };

    // A server that accepts the connection and then says nothing would keep the window
    // waiting for ever, and so would one that sends a byte now and then, just often enough
    // to never be silent.
    QElapsedTimer silence;
    silence.start();
    qint64 lastSize = 0;
    RateWatch pace(m_Rate);
    pace.start();
    QString gaveUp;
    get.onTick = [&] {
        const qint64 size = get.bodyBytes();
        if (size != lastSize) {
            lastSize = size;
            silence.restart();
        } else if (silence.elapsed() >= m_TimeoutMs) {
            qDebug() << "Version reply silent for" << m_TimeoutMs << "ms, giving up";
            gaveUp = QStringLiteral("nothing arrived for %1 s").arg(m_TimeoutMs / 1000.0);
            return false;
        }
        if (pace.tooSlow(size)) {
            qDebug() << "Version reply slower than" << m_Rate.bytes << "bytes in" << m_Rate.windowMs << "ms, giving up";
            gaveUp = QStringLiteral("less than %1 bytes arrived in %2 s").arg(m_Rate.bytes).arg(m_Rate.windowMs / 1000.0);
            return false;
        }
        return true;
    };

    const HttpGet::Error error = get.perform();
    if (error == HttpGet::TooLarge)
        qDebug() << "Version reply larger than" << m_MaxBytes << "bytes, giving up";
    else if (error != HttpGet::NoError && error != HttpGet::Aborted)
        qDebug() << "Version query failed:" << get.errorString();
    const bool ok = error == HttpGet::NoError && status >= 200 && status < 300;
    if (!ok) {
        QString why = error == HttpGet::NoError ? QStringLiteral("it answered %1 for %2")
                                                      .arg(status)
                                                      .arg(request.url.toDisplayString(QUrl::RemoveUserInfo))
                    : error == HttpGet::Aborted ? gaveUp
                                                : get.failure();
        if (why.isEmpty())
            why = QStringLiteral("the query was stopped");
        const bool late = error == HttpGet::DeadlinePassed || (error == HttpGet::Aborted && !gaveUp.isEmpty());
        const QString what = get.unreachable() ? QStringLiteral("The update server could not be reached: %1")
                             : late            ? QStringLiteral("The update server did not answer in time: %1")
                                               : QStringLiteral("The update server gave no usable answer: %1");
        emit download_failed(what.arg(why));
    }
    emit download_available(ok ? body : QByteArray());
}
