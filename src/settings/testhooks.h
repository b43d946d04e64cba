#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>

// Hooks for the tests that interrupt the updater; inert unless the environment asks for them.
//   HRW_TEST_EVENTS=FILE    every event is appended to FILE as one line:
//                           "STAGE MILLISECONDS EVENT DETAIL" (stage 1 runs from the installation,
//                           stage 2 with --clientupdate; milliseconds since the process started)
//   HRW_TEST_KILL=STAGE:N   the process of that stage kills itself (SIGKILL) right after its
//                           Nth event, as a power cut would stop it there
//   HRW_TEST_KILL=STAGE:@MS the same, MS milliseconds after it started
//   HRW_TEST_KILL=STAGE:NAME+MS  the same, MS milliseconds after its first event NAME
//   HRW_TEST_SHORT_WRITE=STAGE:N the Nth journal line that stage writes stops half-way, as on
//                           a full disk
//   HRW_TEST_NO_LINK=1      the installation makes no second names (link(2) fails, as on a file
//                           system without hard links); =copy: nor can it exchange two files
//   HRW_TEST_PAUSE=STAGE:NAME[@SUFFIX] with HRW_TEST_PAUSE_UNTIL=FILE
//                           that stage waits at its first event NAME (whose detail ends with
//                           SUFFIX) until FILE exists, at most five minutes, after an event
//                           "paused"
//   HRW_TEST_DEADLINE_MS=MS no HTTP transfer attempt is given longer than MS
//   HRW_TEST_VERSION_URL=URL the version query goes to URL instead of the built-in one, when it
//                           is a plain HTTP URL on 127.0.0.1 (the end-to-end tests' server)
// The events are the moments the installation's state changes (each journal line, each file
// operation), and what the user or the next program sees (a message box, an outcome, a start).
namespace TestHooks {

// At the very start of main(): learns the stage from the command line and arms the timed kill.
void start(int argc, char **argv);
// Thread-safe; a no-op without HRW_TEST_EVENTS, HRW_TEST_KILL or an observer.
void event(const char *name, const QString &detail = QString());
// Whether this write of what ("journal") is the one HRW_TEST_SHORT_WRITE makes stop short.
bool failsWrite(const char *what);
// HRW_TEST_NO_LINK: whether link(2), and renameat2's exchange, are to fail.
bool noHardLinks();
bool noExchange();
// For tests in process: hears every event, on the thread that has it (null: nobody).
void setObserver(std::function<void(const char *name, const QString &detail)> observer);

// The deadline of a transfer attempt: `computed`, or HRW_TEST_DEADLINE_MS when that is shorter.
qint64 transferDeadlineMs(qint64 computed);
// The version query's URL: `builtIn`, unless HRW_TEST_VERSION_URL names one on loopback.
std::string versionQueryUrl(const std::string &builtIn);

} // namespace TestHooks
