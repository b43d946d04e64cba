#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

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

// Held while the engine unpacks or patches a file. Each takes the old and the new file and
// its working data in memory, so the replacements that run at once take turns there: the
// updater's peak stays that of its largest file instead of the sum of two.
std::mutex &engineMemoryLock();
