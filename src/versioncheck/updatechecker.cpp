#include "versioncheck/updatechecker.h"

#include "shell/globals.h"
#include "versioncheck/httpdownloader.h"
#include "versioncheck/versiondecoder.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent)
{
}

void UpdateChecker::check()
{
    const std::string url = versionQueryUrl;
    const QNetworkRequest request(QUrl(QString::fromUtf8(url.data(), int(url.size())), QUrl::TolerantMode));
    auto *downloader = new HTTPDownloader(request, versionQueryTimeoutMs);
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    VersionInfo info;
    UpdateVersions result;
    if (decodeVersions(updateData.constData(), updateData.size(), info) == 0) {
        for (const std::string &name : info.channelNames) {
            const auto &entry = info.channels.at(name);
            result.insert(QString::fromStdString(name),
                          qMakePair(QString::number(entry.first, 10), QString::fromStdString(entry.second)));
        }
    } else {
        qDebug() << "on_updateCheckAvailable" << "undecodable reply of" << updateData.size() << "bytes";
    }
    emit update_available(result);
    deleteLater();
}
