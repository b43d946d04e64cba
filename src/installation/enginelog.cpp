/*
 * Routes the delta engine's log records to Qt's message handler and collects warnings and errors
 * for the capture active on the logging thread. engineFailure() joins such texts with the status
 * name.
 */
#include "installation/enginelog.h"

#include "delta/common/status.h"
#include "log/log.h"

#include <QDebug>

namespace {
// One per thread, so that steps running at once do not collect each other's reasons.
thread_local EngineLogCapture *t_Capture = nullptr;
} // namespace

class EngineLogSink : public LogBase
{
public:
    void flush() override {}
    void write(const std::string &message, LogLevel level, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        const QString text = QString::fromStdString(message);
        // Lower levels are the more severe ones.
        if (level <= LogLevel_WARNING)
            qWarning().noquote() << "Delta engine:" << text;
        else
            qDebug().noquote() << "Delta engine:" << text;
        if (t_Capture && level <= LogLevel_WARNING)
            t_Capture->m_Reasons << text;
    }
};

namespace {
// Registered at start-up, before any thread can log: the registry takes no lock.
EngineLogSink s_Sink;
} // namespace

EngineLogCapture::EngineLogCapture()
    : m_Outer(t_Capture)
{
    t_Capture = this;
}

EngineLogCapture::~EngineLogCapture()
{
    // Captures nest: the outer one resumes here, without the inner one's texts. They must
    // therefore end in reverse order of creation.
    t_Capture = m_Outer;
}

QString engineFailure(int status, const QStringList &reasons)
{
    QString text = QString::fromLatin1(delta::StatusName(status));
    if (const char *description = delta::StatusDescription(status))
        text += QStringLiteral(" (%1)").arg(QString::fromLatin1(description));
    if (!reasons.isEmpty())
        text += QStringLiteral(": ") + reasons.join(QStringLiteral("; "));
    return text;
}

std::mutex &engineMemoryLock()
{
    static std::mutex lock;
    return lock;
}
