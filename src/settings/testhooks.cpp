#include "settings/testhooks.h"

#include "settings/commandline.h"

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace TestHooks {

namespace {

struct State
{
    std::mutex mutex;
    bool started = false;
    std::atomic<bool> active{false};
    int stage = 1;
    int eventFd = -1;
    long killAtEvent = 0; // 0: never
    std::string killAfterName; // the timed kill starts at this event, when not empty
    long killAfterMs = 0;
    long events = 0;
    long shortWrite = 0; // 0: never
    long writes = 0;
    int noLink = 0;      // 1: no hard links, 2: no exchange either
    std::string pauseName, pauseSuffix, pauseUntil;
    std::function<void(const char *, const QString &)> observer;
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
};

State &state()
{
    // Built on the first call, which also sets begin. Elapsed times therefore count from start()
    // when nothing else in here was called before it.
    static State s;
    return s;
}

[[noreturn]] void killNow()
{
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

void killIn(long ms)
{
    std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        killNow();
    }).detach();
}

long elapsedMs(const State &s)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.begin)
                    .count());
}

} // namespace

void start(int argc, char **argv)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.started)
        return;
    s.started = true;
    s.stage = UpdaterCommandLine::isClientStage(argc, argv) ? 2 : 1;

    if (const char *file = std::getenv("HRW_TEST_EVENTS")) {
        if (*file)
            s.eventFd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    // "STAGE:N" or "STAGE:@MS"; another stage's request is not ours.
    if (const char *kill = std::getenv("HRW_TEST_KILL")) {
        const char *colon = std::strchr(kill, ':');
        if (colon && std::atoi(kill) == s.stage) {
            const char *plus = std::strchr(colon, '+');
            if (colon[1] == '@') {
                killIn(std::atol(colon + 2));
            } else if (plus) {
                s.killAfterName.assign(colon + 1, plus);
                s.killAfterMs = std::atol(plus + 1);
            } else {
                s.killAtEvent = std::atol(colon + 1);
            }
        }
    }
    if (const char *shortWrite = std::getenv("HRW_TEST_SHORT_WRITE")) {
        const char *colon = std::strchr(shortWrite, ':');
        if (colon && std::atoi(shortWrite) == s.stage)
            s.shortWrite = std::atol(colon + 1);
    }
    if (const char *noLink = std::getenv("HRW_TEST_NO_LINK")) {
        if (std::strcmp(noLink, "1") == 0)
            s.noLink = 1;
        else if (std::strcmp(noLink, "copy") == 0)
            s.noLink = 2;
    }
    const char *pause = std::getenv("HRW_TEST_PAUSE");
    const char *until = std::getenv("HRW_TEST_PAUSE_UNTIL");
    if (pause && until && *until) {
        const char *colon = std::strchr(pause, ':');
        if (colon && std::atoi(pause) == s.stage) {
            std::string name(colon + 1);
            const size_t at = name.find('@');
            if (at != std::string::npos) {
                s.pauseSuffix = name.substr(at + 1);
                name.resize(at);
            }
            s.pauseName = name;
            s.pauseUntil = until;
        }
    }
    s.active = s.eventFd >= 0 || s.killAtEvent > 0 || !s.killAfterName.empty() || bool(s.observer)
               || !s.pauseName.empty();
}

bool failsWrite(const char *what)
{
    State &s = state();
    if (s.shortWrite <= 0 || std::strcmp(what, "journal") != 0)
        return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    return ++s.writes == s.shortWrite;
}

bool noHardLinks()
{
    return state().noLink >= 1;
}

bool noExchange()
{
    return state().noLink >= 2;
}

std::string versionQueryUrl(const std::string &builtIn)
{
    const char *url = std::getenv("HRW_TEST_VERSION_URL");
    if (!url)
        return builtIn;
    // Parsed, not compared as text: "http://127.0.0.1:80@elsewhere/" is another host.
    const QUrl parsed(QString::fromUtf8(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || parsed.host() != QLatin1String("127.0.0.1")
        || !parsed.userInfo().isEmpty())
        return builtIn;
    return url;
}

void setObserver(std::function<void(const char *name, const QString &detail)> observer)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.observer = std::move(observer);
    s.active = s.eventFd >= 0 || s.killAtEvent > 0 || !s.killAfterName.empty() || bool(s.observer)
               || !s.pauseName.empty();
}

namespace {

// Whether this event is the one to pause at; then the pause is used up.
bool pausesAt(State &s, const char *name, const QString &detail)
{
    if (s.pauseName.empty() || s.pauseName != name)
        return false;
    const std::string d = detail.toStdString();
    if (d.size() < s.pauseSuffix.size() || d.compare(d.size() - s.pauseSuffix.size(), s.pauseSuffix.size(), s.pauseSuffix) != 0)
        return false;
    s.pauseName.clear();
    return true;
}

void writeEvent(State &s, const char *name, const QString &detail)
{
    if (s.eventFd < 0)
        return;
    QByteArray line = QByteArray::number(s.stage) + ' ' + QByteArray::number(qlonglong(elapsedMs(s))) + ' ' + name;
    if (!detail.isEmpty())
        line += ' ' + detail.toUtf8().replace('\n', ' ');
    line += '\n';
    // One write per line: lines of the two stages never interleave.
    const ssize_t written = ::write(s.eventFd, line.constData(), size_t(line.size()));
    (void)written;
}

} // namespace

void event(const char *name, const QString &detail)
{
    State &s = state();
    if (!s.active)
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.events;
    if (s.observer)
        s.observer(name, detail);
    writeEvent(s, name, detail);
    if (pausesAt(s, name, detail)) {
        writeEvent(s, "paused", QString::fromLatin1(name));
        for (int i = 0; i < 3000 && ::access(s.pauseUntil.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeEvent(s, "resumed", QString::fromLatin1(name));
    }
    if (s.killAtEvent > 0 && s.events == s.killAtEvent)
        killNow();
    if (!s.killAfterName.empty() && s.killAfterName == name) {
        s.killAfterName.clear();
        killIn(s.killAfterMs);
    }
}

qint64 transferDeadlineMs(qint64 computed)
{
    const char *value = std::getenv("HRW_TEST_DEADLINE_MS");
    if (!value || !*value)
        return computed;
    const long long shorter = std::atoll(value);
    return shorter > 0 && shorter < computed ? qint64(shorter) : computed;
}

} // namespace TestHooks
