#pragma once

#include "versioncheck/transferrules.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QThread>

// One HTTP GET on a thread of its own with its own access manager. Emits the body once
// (empty on any failure), then ends its thread and deletes itself. It fails when timeoutMs
// pass without any data, when it delivers less than the minimum rate, or when the body,
// as decoded (a compressed reply counts unpacked), would pass maxBytes.
class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    HTTPDownloader(const QNetworkRequest &request, int timeoutMs, const QNetworkProxy &proxy, MinimumRate rate,
                   int maxBytes);

signals:
    void download_available(QByteArray data);

protected:
    void run() override;

private:
    QNetworkRequest m_Request;
    int m_TimeoutMs;
    QNetworkProxy m_Proxy;
    MinimumRate m_Rate;
    int m_MaxBytes;
};
