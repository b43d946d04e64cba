/*
 * Keeps each message passed to write with its level, in order of arrival, so a test can look for
 * an exact pair or walk the list.
 */
#pragma once

// Collects the diagnostic log's messages while it lives.

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace delta {
namespace testing {

class LogCapture : public LogBase
{
public:
    void flush() override { }
    void write(const std::string &message, LogLevel level, const std::string &, uint64_t, const std::string &,
        const std::string &) override
    {
        m_Messages.emplace_back(level, message);
    }
    // The whole text and the level must both match; a substring is not enough.
    bool Contains(LogLevel level, const std::string &message) const
    {
        for (const auto &m : m_Messages)
            if (m.first == level && m.second == message)
                return true;
        return false;
    }
    const std::vector<std::pair<LogLevel, std::string>> &messages() const { return m_Messages; }

private:
    std::vector<std::pair<LogLevel, std::string>> m_Messages;
};

} // namespace testing
} // namespace delta
