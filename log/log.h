#pragma once

// Leveled diagnostic log of the delta engine. It formats lines and hands them to the
// registered sinks; it writes nothing itself. A LogLevel_CRITICAL message ends the
// process with exit status 1 after delivery, with or without sinks.
//
// Settings and the sink registry are plain globals read without locks: set them up
// before other threads start logging.

#include <cstdint>
#include <sstream>
#include <string>

enum LogLevel : int32_t {
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5,
};

struct LogNode;

// A destination of log records. Constructing one registers it (at the end of the
// registry); destroying it unregisters it.
class LogBase
{
public:
    LogBase();
    virtual ~LogBase();

    LogBase(const LogBase &) = delete;
    LogBase &operator=(const LogBase &) = delete;

    // Called right after a LogLevel_CRITICAL record was written to this sink, before the
    // process ends.
    virtual void flush() = 0;

    // One record: the caller's text, its level, channel and id, the formatted time stamp
    // and the complete line (prefix plus text, no trailing newline).
    virtual void write(const std::string &message, LogLevel level, const std::string &channel,
                       uint64_t id, const std::string &stamp, const std::string &line) = 0;

private:
    LogNode *m_Node;
};

using LogCriticalHook = void (*)(const std::string &message, const std::string &channel,
                                 uint64_t id, const std::string &stamp, const std::string &line);

// id 0 means "no id" and prints an empty id column. Levels outside LogLevel_CRITICAL ..
// LogLevel_DEVEL are dropped.
void logMessage(const std::string &message, LogLevel level, const std::string &channel = std::string(),
                uint64_t id = 0);

void setLogLevel(int threshold);
void setLocalTime(int flag);
void setTimeFormat(int mode);
void setCriticalHook(LogCriticalHook hook);

// The printed name of a level; a level outside the table is a failed assertion (and ends
// the process).
const std::string &levelName(LogLevel level);

// Logs the calling thread's stack, one line per frame, to every sink.
void printStackTrace();

// The time stamp of a log line for a moment given as seconds since the epoch plus
// microseconds, in the given mode (0 plain, 1 extended ISO 8601, 2 basic ISO 8601).
// Throws std::runtime_error when the calendar conversion fails.
std::string formatLogTime(int64_t seconds, uint32_t microseconds, int mode, bool localTime);

// The line prefix "stamp|level   |channel       |id |".
std::string formatLogPrefix(const std::string &stamp, LogLevel level, const std::string &channel, uint64_t id);

// Logs 'Assertion "<expression>" failed at <file>:<line>; <text>' as LogLevel_CRITICAL,
// which ends the process.
void logAssertionFailure(const char *expression, const char *file, int line, const std::string &text = std::string());

#define HRW_LOG_ASSERT(expr)                                      \
    do {                                                          \
        if (!(expr))                                              \
            logAssertionFailure(#expr, __FILE__, __LINE__);       \
    } while (0)

// Stream-style builder: collects text and logs it when destroyed.
class LogStream
{
public:
    explicit LogStream(LogLevel level = LogLevel_DEBUG, const std::string &channel = std::string(), uint64_t id = 0);
    // An exception from logMessage terminates the program (the destructor is noexcept).
    ~LogStream();

    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    void setLevel(LogLevel level) { m_Level = level; }
    void setChannel(const std::string &channel) { m_Channel = channel; }
    void setId(uint64_t id) { m_Id = id; }

    template <typename T>
    LogStream &operator<<(const T &value)
    {
        m_Stream << value;
        return *this;
    }
    LogStream &operator<<(std::ostream &(*manipulator)(std::ostream &))
    {
        manipulator(m_Stream);
        return *this;
    }

private:
    std::string m_Channel;
    uint64_t m_Id;
    LogLevel m_Level;
    std::ostringstream m_Stream;
};
