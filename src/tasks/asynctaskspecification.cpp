#include "tasks/asynctaskspecification.h"

#include <QThreadPool>

// Qt 5's mutexes are futexes that ThreadSanitizer cannot see, so it misses the order that
// the pool queue and the queued runResult give. Name the two hand-overs explicitly: the work
// object to its pool thread, and run()'s results back to the main thread. The way back uses
// one shared token because the work object may be gone by the time its result arrives.
#if defined(__SANITIZE_THREAD__)
#define HRW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HRW_TSAN 1
#endif
#endif
#ifdef HRW_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
static void handOver(void *token) { __tsan_release(token); }
static void takeOver(void *token) { __tsan_acquire(token); }
#else
static void handOver(void *) {}
static void takeOver(void *) {}
#endif
static char s_ResultToken;

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

ASyncRun::ASyncRun(ASyncFunc *func)
    : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_Func;
}

void ASyncRun::run()
{
    takeOver(m_Func);
    const bool res = m_Func->run();
    handOver(&s_ResultToken);
    emit m_Func->runResult(res);
}

ASyncTaskSpecification::ASyncTaskSpecification(QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

void ASyncTaskSpecification::execute()
{
    m_WorkTold.clear();
    ASyncFunc *func = createFunc();
    connectFunc(func);
    setRunning();
    handOver(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
}

void ASyncTaskSpecification::connectFunc(ASyncFunc *func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, [this](const QString &text) { m_WorkTold = text; }, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, [this](const QString &text) { m_WorkTold = text; }, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress, Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool ok)
{
    if (taskState() != TASK_RUNNING)
        return;
    if (ok)
        reportFinished();
    else if (!m_WorkTold.isEmpty())
        reportFailedAfter(m_WorkTold);
    else
        reportFailed();
}

void ASyncTaskSpecification::reset()
{
    QThreadPool::globalInstance()->waitForDone();
    m_WorkTold.clear();
    TaskSpecification::reset();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    takeOver(&s_ResultToken);
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal progress)
{
    setProgress(progress);
}
