#include "shell/transferrate.h"

TransferRate::TransferRate(qint64 windowMs)
    : m_WindowMs(windowMs)
{
}

void TransferRate::add(qint64 nowMs, quint64 bytes)
{
    const qint64 span = m_LastMs < 0 ? assumedPollMs : qMax<qint64>(1, nowMs - m_LastMs);
    m_LastMs = nowMs;
    m_Samples.push_back({span, bytes});
    m_SpanMs += span;
    m_Bytes += bytes;
    // The oldest go once the rest still cover the window.
    while (m_Samples.size() > 1 && m_SpanMs - m_Samples.front().ms >= m_WindowMs) {
        m_SpanMs -= m_Samples.front().ms;
        m_Bytes -= m_Samples.front().bytes;
        m_Samples.pop_front();
    }
}

void TransferRate::clear()
{
    m_Samples.clear();
    m_LastMs = -1;
    m_SpanMs = 0;
    m_Bytes = 0;
}

double TransferRate::bytesPerSecond() const
{
    return m_SpanMs > 0 ? double(m_Bytes) * 1000.0 / double(m_SpanMs) : 0.0;
}
