/*
 * Formats a message into one prefixed line and hands it to each registered sink, oldest first. A
 * LogBase links itself into the sink list when constructed and unlinks itself when destroyed.
 * LogStream and logAssertionFailure both end in logMessage, which filters, formats, writes and,
 * for a critical message, exits the process. The threshold, time settings, hook and sink list are
 * file-level state shared by these calls, and no lock is taken around them.
 */
#include "log/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <cxxabi.h>
#include <execinfo.h>

#include <boost/format.hpp>

// One link of the sink list. The LogBase it points to creates and deletes it, so the sink pointer
// does not own anything.
struct LogNode
{
    LogBase *sink;
    LogNode *prev;
    LogNode *next;
};

namespace {

// Levels run from 0 (critical) to 5 (develop), so this default lets all six through.
int s_Threshold = LogLevel_DEVEL;
int s_LocalTime = 0;
int s_TimeFormat = 0;
LogCriticalHook s_CriticalHook = nullptr;

LogNode *s_First = nullptr;
LogNode *s_Last = nullptr;

const char kDroppedQuery[] = "sqlite3_prepare failed no such column: string_id";
const char kDroppedQueryNeedle[] = "db_exec() select * from instance_properties where string_id = '";

// True only on the DatabaseQuery channel, for a message equal to the first text or containing the
// second anywhere.
bool isDroppedDatabaseQuery(const std::string &message, const std::string &channel)
{
    if (channel != "DatabaseQuery")
        return false;
    if (message == kDroppedQuery)
        return true;
    // sizeof counts the terminating zero, which is not part of the text to find.
    const size_t needleLength = sizeof(kDroppedQueryNeedle) - 1;
    return message.size() >= needleLength && message.find(kDroppedQueryNeedle) != std::string::npos;
}

void writeToSinks(const std::string &message, LogLevel level, const std::string &channel, uint64_t id,
                  const std::string &stamp, const std::string &line, bool flushAfter)
{
    // The next pointer is read after write returns, so a sink must not be destroyed from inside
    // its own write or flush.
    for (LogNode *node = s_First; node; node = node->next) {
        node->sink->write(message, level, channel, id, stamp, line);
        if (flushAfter)
            node->sink->flush();
    }
}

std::string currentTimeStamp()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    int64_t seconds = micros / 1000000;
    int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so a clock before 1970 gives a negative remainder: -1
    // microsecond splits into 0 and -1, corrected here to second -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    return formatLogTime(seconds, static_cast<uint32_t>(fraction), s_TimeFormat, s_LocalTime != 0);
}

} // namespace

LogBase::LogBase()
    : m_Node(new LogNode{this, s_Last, nullptr})
{
    if (s_Last)
        s_Last->next = m_Node;
    else
        s_First = m_Node;
    s_Last = m_Node;
}

LogBase::~LogBase()
{
    // A missing neighbour means this node is an end of the list, so the matching end pointer moves
    // instead. Sinks can therefore go in any order.
    if (m_Node->prev)
        m_Node->prev->next = m_Node->next;
    else
        s_First = m_Node->next;
    if (m_Node->next)
        m_Node->next->prev = m_Node->prev;
    else
        s_Last = m_Node->prev;
    delete m_Node;
}

void setLogLevel(int threshold)
{
    s_Threshold = threshold;
}

void setLocalTime(int flag)
{
    s_LocalTime = flag;
}

void setTimeFormat(int mode)
{
    s_TimeFormat = mode;
}

void setCriticalHook(LogCriticalHook hook)
{
    s_CriticalHook = hook;
}

const std::string &levelName(LogLevel level)
{
    // The level is the index, so the order must match the enum. A level out of range exits the
    // process in logAssertionFailure before the array is read.
    static const std::string names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    if (!(level >= 0 && level <= LogLevel_DEVEL))
        logAssertionFailure("lvl >= 0 && lvl <= LogLevel_DEVEL", __FILE__, __LINE__);
    return names[level];
}

std::string formatLogTime(int64_t seconds, uint32_t microseconds, int mode, bool localTime)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (localTime) {
        if (!localtime_r(&t, &parts))
            throw std::runtime_error("could not convert calendar time to local time");
    } else {
        if (!gmtime_r(&t, &parts))
            throw std::runtime_error("could not convert calendar time to UTC time");
    }
    const int year = parts.tm_year + 1900;
    const int month = parts.tm_mon + 1;
    char text[64];
    // Modes 1 and 2 omit a zero fraction; other modes print six digits regardless. Five
    // microseconds after the epoch in UTC, mode 1 gives 1970-01-01T00:00:00.000005 and mode 2
    // gives 19700101T000000.000005.
    if (mode == 1 || mode == 2) {
        const char *pattern = mode == 1 ? "%04d-%02d-%02dT%02d:%02d:%02d" : "%04d%02d%02dT%02d%02d%02d";
        int n = std::snprintf(text, sizeof text, pattern, year, month, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec);
        if (microseconds != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - n, ".%06u", microseconds % 1000000u);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06u", year, month, parts.tm_mday,
                      parts.tm_hour, parts.tm_min, parts.tm_sec, microseconds % 1000000u);
    }
    return text;
}

std::string formatLogPrefix(const std::string &stamp, LogLevel level, const std::string &channel, uint64_t id)
{
    // Id 0 stands for no id and leaves the column blank. The widths are minimums, so a longer
    // channel name widens the prefix instead of being cut.
    const std::string idColumn = id == 0 ? std::string() : std::to_string(id);
    return (boost::format("%s|%-8s|%-14s|%-3s|") % stamp % levelName(level) % channel % idColumn).str();
}

void logMessage(const std::string &message, LogLevel level, const std::string &channel, uint64_t id)
{
    // This comes before the critical exit below, so a dropped query does not end the process at
    // any level.
    if (isDroppedDatabaseQuery(message, channel))
        return;
    // Only the six known levels have a name to print.
    if (level < LogLevel_CRITICAL || level > LogLevel_DEVEL)
        return;

    // Lower numbers are more severe: a threshold of 1 passes critical (0) and error (1) only.
    if (s_Threshold >= level) {
        const std::string stamp = currentTimeStamp();
        const std::string prefix = formatLogPrefix(stamp, level, channel, id);

        std::string line = prefix;
        // Continuation lines start under the message text: a prefix of 50 characters puts 50
        // spaces after each newline.
        const std::string indent = "\n" + std::string(prefix.size(), ' ');
        for (char c : message) {
            if (c == '\n')
                line += indent;
            else
                line += c;
        }

        if (!line.empty())
            writeToSinks(message, level, channel, id, stamp, line, level == LogLevel_CRITICAL);
        // The hook runs once the sinks have written and flushed the line, and before the exit.
        if (level == LogLevel_CRITICAL && s_CriticalHook)
            s_CriticalHook(message, channel, id, stamp, line);
    }

    // Outside the threshold test on purpose of control flow: a critical message exits even when
    // the threshold kept it from being written.
    if (level == LogLevel_CRITICAL)
        std::exit(1);
}

void logAssertionFailure(const char *expression, const char *file, int line, const std::string &text)
{
    std::string message = "Assertion \"";
    message += expression;
    message += "\" failed at ";
    message += file;
    message += ":";
    message += std::to_string(line);
    message += "; ";
    message += text;
    logMessage(message, LogLevel_CRITICAL, std::string(), 0);
}

void printStackTrace()
{
    void *addresses[15];
    const int depth = backtrace(addresses, 15);
    char **symbols = backtrace_symbols(addresses, depth);

    // The heading obeys the threshold, while the frames below go straight to the sinks without
    // stamp or prefix.
    logMessage("Printing Trace:", LogLevel_DEVEL, std::string(), 0);
    if (!symbols)
        return;

    for (int i = 0; i < depth; ++i) {
        const std::string frame = symbols[i];
        std::string module = "<unknown>";
        std::string function = "<unknown>";
        std::string address = "<unknown>";

        // A glibc frame such as "app(_Z3foov+0x1c) [0x4005d4]" yields module app, the mangled name
        // _Z3foov and address 0x4005d4.
        const size_t open = frame.find('(');
        const size_t offset = open == std::string::npos ? std::string::npos : frame.find("+0x", open);
        const bool named = offset != std::string::npos;
        if (named) {
            module = frame.substr(0, open);
            const std::string mangled = frame.substr(open + 1, offset - open - 1);
            int status = 0;
            char *demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            // Status -2 means the name is not a mangled one, as with a C function: main is shown
            // as main(...).
            if (status == 0 && demangled)
                function = demangled;
            else if (status == -2)
                function = mangled + "(...)";
            std::free(demangled);
        }

        const size_t bracket = frame.find('[');
        const size_t close = bracket == std::string::npos ? std::string::npos : frame.find(']', bracket);
        if (close != std::string::npos) {
            address = frame.substr(bracket + 1, close - bracket - 1);
            // Without a symbol part, the text before the bracket is the best module name
            // available.
            if (!named)
                module = frame.substr(0, bracket);
        }

        const std::string number = "#" + std::to_string(i);
        const std::string line = (boost::format("%4s%s in %s from %s") % number % address % function % module).str();
        writeToSinks(line, LogLevel_DEVEL, std::string(), 0, std::string(), line, false);
    }
    // backtrace_symbols allocates the array and its strings as one block, so one free releases
    // them all.
    std::free(symbols);
}

LogStream::LogStream(LogLevel level, const std::string &channel, uint64_t id)
    : m_Channel(channel)
    , m_Id(id)
    , m_Level(level)
{
}

// The gathered text is logged when the stream's lifetime ends, so a critical stream exits the
// process here.
LogStream::~LogStream()
{
    logMessage(m_Stream.str(), m_Level, m_Channel, m_Id);
}
