#pragma once

#include <QString>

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
//   HRW_TEST_VERSION_URL=URL the version query goes to URL instead of the built-in one, when it
//                           is a plain HTTP URL on 127.0.0.1 (the end-to-end tests' server)
// The events are the moments the installation's state changes (each journal line, each file
// operation), and what the user or the next program sees (a message box, an outcome, a start).
namespace TestHooks {

// At the very start of main(): learns the stage from the command line and arms the timed kill.
void start(int argc, char **argv);
// Thread-safe; a no-op without HRW_TEST_EVENTS, HRW_TEST_KILL or an observer.
void event(const char *name, const QString &detail = QString());
// The version query's URL: `builtIn`, unless HRW_TEST_VERSION_URL names one on loopback.
std::string versionQueryUrl(const std::string &builtIn);
// For tests in process: hears every event, on the thread that has it (null: nobody).
void setObserver(std::function<void(const char *name, const QString &detail)> observer);

} // namespace TestHooks
