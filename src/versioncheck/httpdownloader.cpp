#include "versioncheck/httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, int timeoutMs)
    : m_Request(request)
    , m_TimeoutMs(timeoutMs)
{
    // Deleting a QThread whose run() has not returned aborts the process, so the object
    // goes only once the thread has finished, never straight from run().
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    auto *manager = new QNetworkAccessManager;
    // This object lives in the creating thread: the slot runs there, queued.
    connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished);
    QNetworkReply *reply = manager->get(m_Request);
    // A server that accepts the connection and then says nothing would keep the window
    // waiting for ever; aborting ends the reply as a failure like any other.
    QTimer silence;
    silence.setSingleShot(true);
    silence.setInterval(m_TimeoutMs);
    connect(&silence, &QTimer::timeout, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::downloadProgress, &silence, qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::finished, &silence, &QTimer::stop);
    silence.start();
    exec();
    delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    emit download_available(data);
    reply->deleteLater();
    quit();
}
