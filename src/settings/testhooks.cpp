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
    std::function<void(const char *, const QString &)> observer;
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
};

State &state()
{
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
    s.active = s.eventFd >= 0 || s.killAtEvent > 0 || !s.killAfterName.empty() || bool(s.observer);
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
    s.active = s.eventFd >= 0 || s.killAtEvent > 0 || !s.killAfterName.empty() || bool(s.observer);
}

void event(const char *name, const QString &detail)
{
    State &s = state();
    if (!s.active)
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.events;
    if (s.observer)
        s.observer(name, detail);
    if (s.eventFd >= 0) {
        QByteArray line = QByteArray::number(s.stage) + ' ' + QByteArray::number(qlonglong(elapsedMs(s))) + ' '
                          + name;
        if (!detail.isEmpty())
            line += ' ' + detail.toUtf8().replace('\n', ' ');
        line += '\n';
        // One write per line: lines of the two stages never interleave.
        const ssize_t written = ::write(s.eventFd, line.constData(), size_t(line.size()));
        (void)written;
    }
    if (s.killAtEvent > 0 && s.events == s.killAtEvent)
        killNow();
    if (!s.killAfterName.empty() && s.killAfterName == name) {
        s.killAfterName.clear();
        killIn(s.killAfterMs);
    }
}

} // namespace TestHooks
