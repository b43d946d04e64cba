#pragma once

#include <string>

#include "delta/common/status.h"

namespace delta {

// What an entry point of the engine that the updater calls ended with: its status and the
// reasons the engine gave for a failure, as a value instead of a line in the log.
struct Outcome
{
    int status = STATUS_OK;
    std::string reason; // the reasons in the order given, "; " between them; empty on success

    bool ok() const { return status == STATUS_OK; }
};

// Collects the reasons that NoteFailure is given on this thread while an entry point runs;
// the outermost scope of a thread collects (an entry point may call another).
class FailureScope
{
public:
    FailureScope();
    ~FailureScope();
    FailureScope(const FailureScope &) = delete;
    FailureScope &operator=(const FailureScope &) = delete;

    // status with the reasons noted so far (none on success).
    Outcome outcome(int status) const;

private:
    std::string m_Reasons;
    bool m_Outermost;
};

// Logs a failure's reason (LogLevel_ERROR) and notes it for this thread's scope, if any.
void NoteFailure(const std::string &text);

} // namespace delta
