#pragma once

#include "delta/common/outcome.h"

#include <QString>

#include <mutex>

// The delta engine logs through its own log (log/log.h). This file's sink, registered before
// main(), hands every record on to Qt's message handler and so to the updater's log file.

// "STATUS_NAME (description): reason; reason", the engine's status name from its one table
// and the reasons its outcome carries, for a log line and the step's message.
QString describe(const delta::Outcome &outcome);

// Held while the engine unpacks or patches a file. Each takes the old and the new file and
// its working data in memory, so the replacements that run at once take turns there: the
// updater's peak stays that of its largest file instead of the sum of two.
std::mutex &engineMemoryLock();
