#include "installation/enginelog.h"

#include "delta/common/status.h"
#include "log/log.h"

#include <QDebug>

namespace {

class EngineLogSink : public LogBase
{
public:
    void flush() override {}
    void write(const std::string &message, LogLevel level, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        const QString text = QString::fromStdString(message);
        if (level <= LogLevel_WARNING)
            qWarning().noquote() << "Delta engine:" << text;
        else
            qDebug().noquote() << "Delta engine:" << text;
    }
};

// Registered at start-up, before any thread can log: the registry takes no lock.
EngineLogSink s_Sink;

} // namespace

QString describe(const delta::Outcome &outcome)
{
    QString text = QString::fromLatin1(delta::StatusName(outcome.status));
    if (const char *description = delta::StatusDescription(outcome.status))
        text += QStringLiteral(" (%1)").arg(QString::fromLatin1(description));
    if (!outcome.reason.empty())
        text += QStringLiteral(": ") + QString::fromStdString(outcome.reason);
    return text;
}

std::mutex &engineMemoryLock()
{
    static std::mutex lock;
    return lock;
}
