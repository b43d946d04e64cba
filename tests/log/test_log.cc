/*
 * Checks the logger from the formatting helpers up to complete delivery, including the messages
 * that end the process. Constructing a sink derived from LogBase is enough to receive messages,
 * and destroying it ends delivery, so the tests control delivery through scopes. CaptureSink keeps
 * records for inspection in the same process; StderrSink prints them so that a death test can
 * match the output of its child. Threshold, time format, local time and critical hook are settings
 * shared by the whole process, which is why the fixture resets them around each test.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Holds the arguments of one write() call as copies, because the sink receives references that
// need not outlive the call.
struct Record
{
    std::string message;
    LogLevel level;
    std::string channel;
    uint64_t id;
    std::string stamp;
    std::string line;
};

class CaptureSink : public LogBase
{
public:
    // The order vector is optional and not owned. Several sinks can share one to record who was
    // called when, and it has to outlive them all.
    explicit CaptureSink(std::vector<std::string> *order = nullptr, std::string name = std::string())
        : m_Order(order)
        , m_Name(std::move(name))
    {
    }
    void flush() override { ++m_Flushes; }
    void write(const std::string &message, LogLevel level, const std::string &channel, uint64_t id,
               const std::string &stamp, const std::string &line) override
    {
        m_Records.push_back({message, level, channel, id, stamp, line});
        if (m_Order)
            m_Order->push_back(m_Name);
    }

    std::vector<Record> m_Records;
    int m_Flushes = 0;

private:
    std::vector<std::string> *m_Order;
    std::string m_Name;
};

// Writes records to stderr so that a death test can match what the child delivered.
class StderrSink : public LogBase
{
public:
    // The visible marker lets a death test check both whether a flush happened and where it came
    // relative to the written line.
    void flush() override { std::fputs("<flush>\n", stderr); }
    void write(const std::string &, LogLevel, const std::string &, uint64_t, const std::string &,
               const std::string &line) override
    {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

class LogTest : public ::testing::Test
{
protected:
    // Puts the process-wide settings into a known state. TearDown() runs the same code, so a level
    // or format chosen by one test does not reach the next.
    void SetUp() override
    {
        setLogLevel(LogLevel_DEVEL);
        setTimeFormat(0);
        setLocalTime(0);
        setCriticalHook(nullptr);
    }
    void TearDown() override { SetUp(); }
};

// Rebuilds the expected prefix from the captured stamp, since the time of a real message cannot be
// known beforehand.
std::string prefixOf(const Record &r)
{
    return formatLogPrefix(r.stamp, r.level, r.channel, r.id);
}

// A message passes when its level number is not above the threshold. With the threshold at DEBUG
// (3), INFO (4) is dropped and DEBUG is delivered; raising it to DEVEL lets INFO through.
TEST_F(LogTest, ThresholdDecidesDelivery)
{
    CaptureSink sink;
    setLogLevel(LogLevel_DEBUG);
    logMessage("hidden", LogLevel_INFO);
    EXPECT_TRUE(sink.m_Records.empty());
    logMessage("shown", LogLevel_DEBUG);
    ASSERT_EQ(sink.m_Records.size(), 1u);

    setLogLevel(LogLevel_DEVEL);
    logMessage("info", LogLevel_INFO);
    ASSERT_EQ(sink.m_Records.size(), 2u);
    EXPECT_EQ(sink.m_Records[1].message, "info");
    EXPECT_EQ(sink.m_Records[1].level, LogLevel_INFO);
    // Ordinary messages are written without a flush; the death tests below expect one for a
    // critical message.
    EXPECT_EQ(sink.m_Flushes, 0);
}

TEST_F(LogTest, LevelNames)
{
    EXPECT_EQ(levelName(LogLevel_CRITICAL), "CRITICAL");
    EXPECT_EQ(levelName(LogLevel_ERROR), "ERROR");
    EXPECT_EQ(levelName(LogLevel_WARNING), "WARNING");
    EXPECT_EQ(levelName(LogLevel_DEBUG), "DEBUG");
    EXPECT_EQ(levelName(LogLevel_INFO), "INFO");
    EXPECT_EQ(levelName(LogLevel_DEVEL), "DEVELOP");
    // The numbers matter because the threshold works on them: DEBUG ranks before INFO here, so a
    // DEBUG threshold hides INFO.
    EXPECT_EQ(LogLevel_DEBUG, 3);
    EXPECT_EQ(LogLevel_INFO, 4);
}

struct PrefixCase
{
    // Becomes part of the test's name, so it has to be unique within the suite and limited to
    // letters, digits and underscores.
    const char *name;
    LogLevel level;
    std::string channel;
    uint64_t id;
    std::string expected;
};

class LogPrefixTest : public ::testing::TestWithParam<PrefixCase>
{
};

// Level, channel and id are padded on the right to 8, 14 and 3 characters, and an id of 0 leaves
// its column blank. Longer values are not cut: 123456 widens the id column to six.
TEST_P(LogPrefixTest, Columns)
{
    const PrefixCase &c = GetParam();
    EXPECT_EQ(formatLogPrefix("STAMP", c.level, c.channel, c.id), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogPrefixTest,
    ::testing::Values(PrefixCase{"NoId", LogLevel_ERROR, "", 0, "STAMP|ERROR   |              |   |"},
                      PrefixCase{"Id42", LogLevel_INFO, "net", 42, "STAMP|INFO    |net           |42 |"},
                      PrefixCase{"WideId", LogLevel_DEVEL, "x", 123456, "STAMP|DEVELOP |x             |123456|"},
                      PrefixCase{"LongChannel", LogLevel_CRITICAL, "AVeryLongChannelName", 7,
                                 "STAMP|CRITICAL|AVeryLongChannelName|7  |"}),
    [](const ::testing::TestParamInfo<PrefixCase> &info) { return std::string(info.param.name); });

TEST_F(LogTest, LineIsPrefixPlusMessage)
{
    CaptureSink sink;
    logMessage("hello", LogLevel_WARNING, "chan", 42);
    ASSERT_EQ(sink.m_Records.size(), 1u);
    const Record &r = sink.m_Records[0];
    EXPECT_EQ(r.channel, "chan");
    EXPECT_EQ(r.id, 42u);
    // The default stamp has 19 characters for date and time, a dot and six digits of microseconds,
    // 26 in all.
    EXPECT_EQ(r.stamp.size(), 26u);
    EXPECT_TRUE(std::regex_match(r.stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"))) << r.stamp;
    EXPECT_EQ(r.line, r.stamp + "|WARNING |chan          |42 |hello");
}

// Further lines are indented by the width of the prefix. With the default stamp, no channel and no
// id that is 26 + 1 + 8 + 1 + 14 + 1 + 3 + 1 = 55 spaces.
TEST_F(LogTest, ContinuationLinesAlignUnderText)
{
    CaptureSink sink;
    logMessage("a\nb\nc", LogLevel_ERROR);
    ASSERT_EQ(sink.m_Records.size(), 1u);
    const Record &r = sink.m_Records[0];
    const std::string prefix = prefixOf(r);
    const std::string pad(prefix.size(), ' ');
    EXPECT_EQ(r.line, prefix + "a\n" + pad + "b\n" + pad + "c");
    // The indentation goes only into the line; the message itself reaches the sink unchanged.
    EXPECT_EQ(r.message, "a\nb\nc");
}

// The channel has 19 characters, five more than its column, so everything after it moves right by
// five.
TEST_F(LogTest, LongChannelShiftsColumns)
{
    CaptureSink sink;
    logMessage("m", LogLevel_ERROR, "ChannelLongerThan14");
    ASSERT_EQ(sink.m_Records.size(), 1u);
    EXPECT_EQ(sink.m_Records[0].line, sink.m_Records[0].stamp + "|ERROR   |ChannelLongerThan14|   |m");
}

struct TimeCase
{
    const char *name;
    int64_t seconds;
    uint32_t micros;
    int mode;
    const char *expected;
};

class LogTimeTest : public ::testing::TestWithParam<TimeCase>
{
};

// Mode 0 prints six fraction digits even for a whole second, while modes 1 and 2 leave the
// fraction out when micros is 0. Micros are padded with zeros, so 42 becomes .000042. The last
// argument is false and the expected values are in UTC, so the time zone of the machine plays no
// part.
TEST_P(LogTimeTest, Format)
{
    const TimeCase &c = GetParam();
    EXPECT_EQ(formatLogTime(c.seconds, c.micros, c.mode, false), c.expected);
}

// 1234567890 is 2009-02-13 23:31:30 UTC.
INSTANTIATE_TEST_SUITE_P(
    Log, LogTimeTest,
    ::testing::Values(TimeCase{"PlainWholeSecond", 1234567890, 0, 0, "2009-02-13 23:31:30.000000"},
                      TimeCase{"PlainFraction", 1234567890, 42, 0, "2009-02-13 23:31:30.000042"},
                      TimeCase{"ExtendedWholeSecond", 1234567890, 0, 1, "2009-02-13T23:31:30"},
                      TimeCase{"ExtendedFraction", 1234567890, 500000, 1, "2009-02-13T23:31:30.500000"},
                      TimeCase{"BasicWholeSecond", 1234567890, 0, 2, "20090213T233130"},
                      TimeCase{"BasicFraction", 1234567890, 1, 2, "20090213T233130.000001"},
                      TimeCase{"Epoch", 0, 0, 0, "1970-01-01 00:00:00.000000"}),
    [](const ::testing::TestParamInfo<TimeCase> &info) { return std::string(info.param.name); });

TEST_F(LogTest, TimeFormatModeAppliesToLines)
{
    CaptureSink sink;
    setTimeFormat(2);
    logMessage("m", LogLevel_ERROR);
    ASSERT_EQ(sink.m_Records.size(), 1u);
    // The fraction is optional in the pattern because mode 2 omits it if the message happens to
    // fall on a whole second.
    EXPECT_TRUE(std::regex_match(sink.m_Records[0].stamp, std::regex(R"(\d{8}T\d{6}(\.\d{6})?)")))
        << sink.m_Records[0].stamp;
}

// "one" reaches all three sinks in the order of their construction. The inner scope then destroys
// two of them, so "two" adds only "first". The vector is declared before the sinks because they
// keep a pointer to it.
TEST_F(LogTest, SinksInRegistrationOrderAndUnregisteredOnDestruction)
{
    std::vector<std::string> order;
    CaptureSink first(&order, "first");
    {
        CaptureSink second(&order, "second");
        CaptureSink third(&order, "third");
        logMessage("one", LogLevel_ERROR);
    }
    logMessage("two", LogLevel_ERROR);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first"}));
}

// Both the text and the channel have to match for a message to be dropped, even at ERROR level.
TEST_F(LogTest, DatabaseQueryNoiseIsDropped)
{
    CaptureSink sink;
    logMessage("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "DatabaseQuery");
    logMessage("x db_exec() select * from instance_properties where string_id = 'abc'", LogLevel_ERROR,
               "DatabaseQuery");
    EXPECT_TRUE(sink.m_Records.empty());
    // The same texts on another channel, and other texts on this one, pass.
    logMessage("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "Other");
    // Only the beginning of the filtered text, which is not enough to match on the right channel.
    logMessage("sqlite3_prepare failed", LogLevel_ERROR, "DatabaseQuery");
    EXPECT_EQ(sink.m_Records.size(), 2u);
}

// A comparison with the threshold alone would let -1 through, since it is below every threshold
// used here except -1 itself; the lower bound needs its own check.
TEST_F(LogTest, LevelsOutsideTheTableAreDropped)
{
    CaptureSink sink;
    logMessage("m", static_cast<LogLevel>(6));
    logMessage("m", static_cast<LogLevel>(-1));
    EXPECT_TRUE(sink.m_Records.empty());
}

// The stream collects text and attributes and sends them as one message when it goes out of scope,
// so nothing may arrive while it is still alive.
TEST_F(LogTest, LogStreamLogsOnDestruction)
{
    CaptureSink sink;
    {
        LogStream stream;
        stream.setLevel(LogLevel_WARNING);
        stream.setChannel("c");
        stream.setId(9);
        stream << "value " << 17 << ' ' << 2.5;
        EXPECT_TRUE(sink.m_Records.empty());
    }
    ASSERT_EQ(sink.m_Records.size(), 1u);
    EXPECT_EQ(sink.m_Records[0].message, "value 17 2.5");
    EXPECT_EQ(sink.m_Records[0].level, LogLevel_WARNING);
    EXPECT_EQ(sink.m_Records[0].channel, "c");
    EXPECT_EQ(sink.m_Records[0].id, 9u);
}

// Frames carry the level DEVEL yet arrive under an INFO threshold. They have no stamp, and their
// line equals the message, so they skip the usual prefix.
TEST_F(LogTest, StackTraceBypassesThresholdAndPrefix)
{
    CaptureSink sink;
    setLogLevel(LogLevel_INFO);
    printStackTrace();
    ASSERT_GE(sink.m_Records.size(), 2u);
    // "Printing Trace:" is an ordinary DEVEL message and falls under the threshold here.
    EXPECT_EQ(sink.m_Records[0].message.rfind("  #0", 0), 0u) << sink.m_Records[0].line;
    for (size_t i = 0; i < sink.m_Records.size(); ++i) {
        const Record &r = sink.m_Records[i];
        EXPECT_EQ(r.level, LogLevel_DEVEL);
        EXPECT_TRUE(r.stamp.empty());
        EXPECT_EQ(r.line, r.message);
        const std::string number = "#" + std::to_string(i);
        // Frame numbers are right-aligned to four characters: "  #0", " #10", "#100". The size
        // test guards the unsigned subtraction, which would wrap around for "#1000".
        const std::string expectedStart = std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number;
        EXPECT_EQ(r.line.rfind(expectedStart, 0), 0u) << r.line;
        EXPECT_NE(r.line.find(" in "), std::string::npos) << r.line;
        EXPECT_NE(r.line.find(" from "), std::string::npos) << r.line;
    }

    // With the threshold back at DEVEL the heading is delivered as well and comes before the first
    // frame.
    sink.m_Records.clear();
    setLogLevel(LogLevel_DEVEL);
    printStackTrace();
    ASSERT_FALSE(sink.m_Records.empty());
    EXPECT_EQ(sink.m_Records[0].message, "Printing Trace:");
}

using LogDeathTest = LogTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// is good for while the fixture stays the same. The empty pattern accepts any output, so only the
// exit status counts here.
TEST_F(LogDeathTest, CriticalExitsWithStatusOneWithoutSinks)
{
    EXPECT_EXIT(logMessage("boom", LogLevel_CRITICAL), ::testing::ExitedWithCode(1), "");
}

// A threshold of -1 hides even CRITICAL. The pattern "^$" demands empty output, so the sink is
// neither written to nor flushed, yet the process still exits with status 1.
TEST_F(LogDeathTest, CriticalExitsEvenWhenThresholdHidesIt)
{
    EXPECT_EXIT(
        {
            StderrSink sink;
            setLogLevel(-1);
            logMessage("hidden boom", LogLevel_CRITICAL);
        },
        ::testing::ExitedWithCode(1), "^$");
}

// Prints only the message, in a form that cannot be confused with the line written by the sink.
void hookToStderr(const std::string &message, const std::string &, uint64_t, const std::string &, const std::string &)
{
    std::fprintf(stderr, "<hook %s>\n", message.c_str());
}

// The pattern fixes the order: the line, then the flush, then the hook. The dots between them
// stand for the newlines. The hook is set inside the child process, so the parent's setting is not
// touched.
TEST_F(LogDeathTest, CriticalIsWrittenFlushedAndHookedBeforeExit)
{
    EXPECT_EXIT(
        {
            StderrSink sink;
            setCriticalHook(hookToStderr);
            logMessage("boom", LogLevel_CRITICAL);
        },
        ::testing::ExitedWithCode(1), R"(\|CRITICAL\|              \|   \|boom.<flush>.<hook boom>)");
}

// The filter takes effect before the handling of critical messages, so a matching text on this
// channel returns to the caller even at CRITICAL.
TEST_F(LogDeathTest, FilteredDatabaseQueryDoesNotExit)
{
    // The child reaches its own exit with status 7 only if the filtered message returned.
    EXPECT_EXIT(
        {
            logMessage("sqlite3_prepare failed no such column: string_id", LogLevel_CRITICAL, "DatabaseQuery");
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// A failed assertion ends the process with status 1, as a critical message does, and reports the
// source text of the condition with file and line. levelName() asserts on level 6, whereas
// logMessage() silently drops it.
TEST_F(LogDeathTest, AssertionForms)
{
    EXPECT_EXIT(
        {
            StderrSink sink;
            levelName(static_cast<LogLevel>(6));
        },
        ::testing::ExitedWithCode(1), R"(Assertion "lvl >= 0 && lvl <= LogLevel_DEVEL" failed at .*log\.cc:[0-9]+; .<flush>)");
    // The macro used directly reports this test's own file, which shows that the location is taken
    // where the assertion stands.
    EXPECT_EXIT(
        {
            StderrSink sink;
            HRW_LOG_ASSERT(1 + 1 == 3);
        },
        ::testing::ExitedWithCode(1), R"(Assertion "1 \+ 1 == 3" failed at .*test_log\.cc:[0-9]+; )");
}

} // namespace
