#pragma once

#include <QtGlobal>

#include <deque>

// The download rate the window shows: the bytes of the last few seconds over their time, not
// since the start, so that it follows a transfer that slows down or picks up again.
class TransferRate
{
public:
    // The engine polls once a second: a first sample is taken to cover that much.
    static constexpr qint64 assumedPollMs = 1000;

    explicit TransferRate(qint64 windowMs = 5000);

    // `bytes` arrived in the poll that ended at `nowMs` (a steady clock).
    void add(qint64 nowMs, quint64 bytes);
    void clear();
    // Bytes per second over the window; 0 before the first sample.
    double bytesPerSecond() const;

private:
    struct Sample
    {
        qint64 ms;     // the time it covers
        quint64 bytes;
    };
    const qint64 m_WindowMs;
    std::deque<Sample> m_Samples;
    qint64 m_LastMs = -1;
    qint64 m_SpanMs = 0;
    quint64 m_Bytes = 0;
};
