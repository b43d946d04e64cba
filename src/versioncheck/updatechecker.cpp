#include "versioncheck/updatechecker.h"

#include "versioncheck/httpdownloader.h"
#include "versioncheck/httptransfer.h"
#include "versioncheck/versiondecoder.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

UpdateChecker::UpdateChecker(const std::string &queryUrl, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_QueryUrl(queryUrl)
    , m_TimeoutMs(timeoutMs)
{
}

void UpdateChecker::check()
{
    const std::string &url = m_QueryUrl;
    const QNetworkRequest request(QUrl(QString::fromUtf8(url.data(), int(url.size())), QUrl::TolerantMode));
    // Here, on the main thread: the transfer runs on the downloader's.
    HttpGet::initialize();
    auto *downloader = new HTTPDownloader(request, m_TimeoutMs, m_Proxy, m_Rate, maxReplySize);
    downloader->setDeadline(m_DeadlineMs);
    connect(downloader, &HTTPDownloader::download_failed, this, &UpdateChecker::on_downloadFailed);
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    VersionInfo info;
    UpdateVersions result;
    QString failure = m_Failure;
    if (!failure.isEmpty()) {
        qDebug() << "on_updateCheckAvailable" << failure;
    } else if (decodeVersions(updateData.constData(), updateData.size(), info) == 0) {
        for (const std::string &name : info.channelNames) {
            const auto &entry = info.channels.at(name);
            result.insert(QString::fromStdString(name), qMakePair(int(entry.first), QString::fromStdString(entry.second)));
        }
        if (result.isEmpty())
            failure = QStringLiteral("The update server gave no usable answer: its reply names no version");
    } else {
        qDebug() << "on_updateCheckAvailable" << "undecodable reply of" << updateData.size() << "bytes";
        failure = QStringLiteral("The update server gave no usable answer: its reply of %1 bytes is not a list of "
                                 "versions")
                      .arg(updateData.size());
    }
    emit reply_received(updateData);
    if (result.isEmpty())
        emit query_failed(failure);
    emit update_available(result);
    deleteLater();
}
