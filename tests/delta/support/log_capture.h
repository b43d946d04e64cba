#pragma once

// Records the messages the engine logs while the object lives, so that negative tests can
// assert the exact text and level.

#include <string>
#include <vector>

#include "log/log.h"

class LogCapture : public LogBase
{
public:
    void flush() override {}
    void write(const std::string &message, LogLevel level, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        m_Messages.push_back(message);
        m_Levels.push_back(level);
    }

    // All messages joined by "|", e.g. "Corrupt patch|" style checks read well in EXPECT_EQ.
    std::string joined() const
    {
        std::string all;
        for (size_t i = 0; i < m_Messages.size(); ++i)
            all += (i ? "|" : "") + m_Messages[i];
        return all;
    }
    bool Contains(LogLevel level, const std::string &message) const
    {
        for (size_t i = 0; i < m_Messages.size(); ++i)
            if (m_Levels[i] == level && m_Messages[i] == message)
                return true;
        return false;
    }
    void clear()
    {
        m_Messages.clear();
        m_Levels.clear();
    }

    std::vector<std::string> m_Messages;
    std::vector<LogLevel> m_Levels;
};
