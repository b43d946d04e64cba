#pragma once

#include "versioncheck/transferrules.h"
#include "versioncheck/updateversions.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>

#include <string>

// Asks the version server for the current version of every channel. One query per object:
// check() leads to exactly one update_available once the transfer ends, after which the
// checker deletes itself. A reply past maxReplySize, or in any encoding but identity, is a
// failed query.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxReplySize = 64 * 1024;
    // The whole query's deadline: the reply's size is not known before it comes, and a
    // real one is a few hundred bytes.
    static constexpr qint64 defaultDeadlineMs = 120000;

    // queryUrl is the version server's query; the query gives up after timeoutMs without data.
    UpdateChecker(const std::string &queryUrl, int timeoutMs, QObject *parent);

    // Before check(): the proxy to go through (none by default: the system's is never used)
    // and the least the reply must deliver while it runs.
    void setProxy(const QNetworkProxy &proxy) { m_Proxy = proxy; }
    void setMinimumRate(MinimumRate rate) { m_Rate = rate; }
    void setDeadline(qint64 ms) { m_DeadlineMs = ms; }

    void check();

signals:
    // The reply's body, told just before update_available, for what checks its signature.
    void reply_received(QByteArray body);
    // Just before an empty update_available: why no version came, in a sentence for the user
    // (the server could not be reached, it answered a status, the reply could not be read).
    void query_failed(QString reason);
    void update_available(UpdateVersions versions);

public slots:
    void on_updateCheckAvailable(QByteArray updateData);
    void on_downloadFailed(QString reason) { m_Failure = reason; }

private:
    const std::string m_QueryUrl;
    const int m_TimeoutMs;
    QNetworkProxy m_Proxy{QNetworkProxy::NoProxy};
    MinimumRate m_Rate;
    qint64 m_DeadlineMs = defaultDeadlineMs;
    QString m_Failure;
};
