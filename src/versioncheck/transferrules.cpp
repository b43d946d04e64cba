/*
 * Turns a proxy setting into a QNetworkProxy and judges whether a transfer is too slow. RateWatch
 * takes running totals, not increments, and answers false before start() and after stop().
 */
#include "versioncheck/transferrules.h"

#include <QUrl>

std::optional<QNetworkProxy> proxyFromSetting(const QString &setting)
{
    if (setting.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QUrl url(setting, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    // Without a port in the setting, 3128 is used.
    return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), quint16(url.port(3128)));
}

void RateWatch::start(qint64 bytes)
{
    m_Clock.start();
    m_Samples = {qMakePair(qint64(0), bytes)};
}

void RateWatch::stop()
{
    m_Clock.invalidate();
    m_Samples.clear();
}

bool RateWatch::tooSlow(qint64 bytes)
{
    if (!m_Clock.isValid() || m_Rate.bytes <= 0 || m_Rate.windowMs <= 0)
        return false;
    const qint64 now = m_Clock.elapsed();
    const qint64 windowStart = now - m_Rate.windowMs;
    m_Samples.append(qMakePair(now, bytes));
    // The oldest sample kept is the newest one at or before the window's start.
    int drop = 0;
    // With a 1000 ms window and samples at 0, 400, 900 and 1500, the window starts at 500 and the
    // sample at 400 becomes the first.
    while (drop + 1 < m_Samples.size() && m_Samples[drop + 1].first <= windowStart)
        ++drop;
    m_Samples.remove(0, drop);
    // No verdict before a full window has passed.
    if (m_Samples.first().first > windowStart)
        return false;
    return bytes - m_Samples.first().second < m_Rate.bytes;
}
