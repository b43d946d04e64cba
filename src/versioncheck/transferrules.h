#pragma once

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPair>
#include <QString>
#include <QVector>

#include <optional>

// Rules every HTTP transfer of the updater follows, the version query and the file
// downloads alike.

// The proxy from update.ini's "proxy" value: none when it is empty (the system's settings,
// http_proxy among them, are never used), else an HTTP proxy at the URL's host and port, 3128
// when it names none; the scheme is ignored. Nothing when the value is no valid URL.
std::optional<QNetworkProxy> proxyFromSetting(const QString &setting);

// The least a transfer that is still running must deliver: fewer than 'bytes' over the last
// 'windowMs' fails it, so that a server trickling a byte now and then cannot keep it going
// for ever. Tests make the window short.
struct MinimumRate
{
    qint64 bytes = 1024;
    qint64 windowMs = 60000;
};

// Watches one transfer against a MinimumRate: start() when its request goes out, tooSlow()
// with the bytes received so far, a few times per window at least (each call keeps a sample
// until it has fallen out of the window).
class RateWatch
{
public:
    explicit RateWatch(MinimumRate rate = MinimumRate()) : m_Rate(rate) {}

    void setRate(MinimumRate rate) { m_Rate = rate; }
    MinimumRate rate() const { return m_Rate; }
    void start(qint64 bytes = 0);
    void stop();
    // True once the transfer has run a whole window and received fewer than the minimum in
    // the last one (measured from the newest sample that is at least a window old).
    bool tooSlow(qint64 bytes);

private:
    MinimumRate m_Rate;
    QElapsedTimer m_Clock;
    QVector<QPair<qint64, qint64>> m_Samples; // (milliseconds since start, bytes)
};
