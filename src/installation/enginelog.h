#pragma once

#include <QString>
#include <QStringList>

// The delta engine logs its reasons ("crc mismatch") through its own log (log/log.h). This
// file's sink, registered before main(), hands every record on to Qt's message handler and
// so to the updater's log file; a capture keeps those of the calling thread, so that a
// failed step can tell the user why.
class EngineLogCapture
{
public:
    EngineLogCapture();
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture &) = delete;
    EngineLogCapture &operator=(const EngineLogCapture &) = delete;

    // The texts the engine logged on this thread since the capture began.
    QStringList reasons() const { return m_Reasons; }

private:
    friend class EngineLogSink;
    QStringList m_Reasons;
    EngineLogCapture *m_Outer;
};

// "STATUS_NAME: reason; reason", the engine's status name from its one table, for a log
// line and the step's message.
QString engineFailure(int status, const QStringList &reasons);
