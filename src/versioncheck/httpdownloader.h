#pragma once

#include "versioncheck/transferrules.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QThread>

// One HTTP GET on a thread of its own (HttpGet). Emits the body once (empty on any failure,
// a status outside 2xx included), then ends its thread and deletes itself. It fails when
// timeoutMs pass without any data, when it delivers less than the minimum rate, when the
// body would pass maxBytes (the transfer stops there), when the reply is compressed (only
// the identity encoding is asked for) or its headers are too large, and when the whole
// query takes longer than its deadline.
class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    HTTPDownloader(const QNetworkRequest &request, int timeoutMs, const QNetworkProxy &proxy, MinimumRate rate,
                   int maxBytes);

    // Before start(): the whole query's deadline (a fixed one: the reply's size is not known).
    void setDeadline(qint64 ms) { m_DeadlineMs = ms; }

signals:
    // Before an empty download_available: why the query failed, in a sentence for the user.
    void download_failed(QString reason);
    void download_available(QByteArray data);

protected:
    void run() override;

private:
    QNetworkRequest m_Request;
    int m_TimeoutMs;
    QNetworkProxy m_Proxy;
    MinimumRate m_Rate;
    int m_MaxBytes;
    qint64 m_DeadlineMs = 60000;
};
