#include "delta/common/outcome.h"

#include "log/log.h"

namespace delta {

namespace {
thread_local std::string *t_Reasons = nullptr;
} // namespace

FailureScope::FailureScope()
    : m_Outermost(t_Reasons == nullptr)
{
    if (m_Outermost)
        t_Reasons = &m_Reasons;
}

FailureScope::~FailureScope()
{
    if (m_Outermost)
        t_Reasons = nullptr;
}

Outcome FailureScope::outcome(int status) const
{
    Outcome result;
    result.status = status;
    if (status != STATUS_OK && t_Reasons)
        result.reason = *t_Reasons;
    return result;
}

void NoteFailure(const std::string &text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
    if (!t_Reasons)
        return;
    if (!t_Reasons->empty())
        *t_Reasons += "; ";
    *t_Reasons += text;
}

} // namespace delta
