#include "versioncheck/httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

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
    QNetworkAccessManager manager;
    manager.setProxy(m_Proxy);
    QNetworkReply *reply = manager.get(m_Request);
    QByteArray body;
    bool failed = false;

    // Taken as it arrives, never more than one byte past the limit: what the server sends
    // (or what a small compressed reply unpacks to) cannot grow without bound here.
    const auto take = [&] {
        while (!failed && reply->bytesAvailable() > 0) {
            body += reply->read(qMin(reply->bytesAvailable(), qint64(m_MaxBytes) + 1 - body.size()));
            if (body.size() > m_MaxBytes) {
                qDebug() << "Version reply larger than" << m_MaxBytes << "bytes, giving up";
                failed = true;
                reply->abort();
            }
        }
    };
    connect(reply, &QNetworkReply::readyRead, reply, take);
    connect(reply, &QNetworkReply::finished, reply, [&] {
        take();
        const bool ok = !failed && reply->error() == QNetworkReply::NoError;
        emit download_available(ok ? body : QByteArray());
        quit();
    });

    // A server that accepts the connection and then says nothing would keep the window
    // waiting for ever; aborting ends the reply as a failure like any other.
    QTimer silence;
    silence.setSingleShot(true);
    silence.setInterval(m_TimeoutMs);
    connect(&silence, &QTimer::timeout, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::downloadProgress, &silence, qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::finished, &silence, &QTimer::stop);
    silence.start();

    // Nor may one that sends a byte now and then, just often enough to never be silent.
    RateWatch pace(m_Rate);
    pace.start();
    QTimer paceCheck;
    paceCheck.setInterval(int(qBound<qint64>(50, m_Rate.windowMs / 10, 1000)));
    connect(&paceCheck, &QTimer::timeout, reply, [&] {
        if (pace.tooSlow(body.size())) {
            qDebug() << "Version reply slower than" << m_Rate.bytes << "bytes in" << m_Rate.windowMs << "ms, giving up";
            failed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, &paceCheck, &QTimer::stop);
    paceCheck.start();

    exec();
}
