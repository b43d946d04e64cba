/*
 * Keeps the state and progress that update tasks share and announces how each one ends. State
 * changes pass through mayChangeState(), so an ended task keeps its state until reset() makes it
 * idle again. State and fraction are stored before a signal goes out, so a directly connected
 * parent already reads the new values.
 */
#include "tasks/taskspecification.h"

#include <QDebug>

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent)
    , m_Weight(weight)
{
}

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_TaskState = TASK_IDLE;
    m_DoneFrac = 0.0;
    emit updateProgress(m_DoneFrac);
}

void TaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done = 0;
    total = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    // Only records the request: the state stays until the task ends itself through a report
    // function.
    m_CancelRequested = true;
}

void TaskSpecification::abort(TaskSpecification *)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *other)
{
    // An idle or ended task has nothing to abort.
    if (other != this && m_TaskState == TASK_RUNNING)
        abort(other);
}

bool TaskSpecification::mayChangeState(const char *what) const
{
    if (!hasEnded())
        return true;
    // A parent counts every end it hears of: a second one would run its next step twice
    // or end it twice too.
    qWarning().nospace() << metaObject()->className() << ": " << what << " after it ended in state "
                         << m_TaskState << "; ignored";
    Q_ASSERT_X(false, what, "a task changes its state after it has ended");
    return false;
}

void TaskSpecification::setRunning()
{
    if (mayChangeState("setRunning"))
        m_TaskState = TASK_RUNNING;
}

void TaskSpecification::setProgress(qreal fraction)
{
    // With weight 0.25, a half-done task stores 0.125.
    m_DoneFrac = m_Weight * fraction;
    emit updateProgress(m_DoneFrac);
}

void TaskSpecification::reportFinished(qreal fraction)
{
    if (!mayChangeState("reportFinished"))
        return;
    m_TaskState = TASK_FINISHED;
    m_DoneFrac = m_Weight * fraction;
    emit updateProgress(m_DoneFrac);
    emit finished(this);
}

void TaskSpecification::reportFailed()
{
    if (!mayChangeState("reportFailed"))
        return;
    // The fraction stays where it was, so progress does not jump to the full weight.
    m_TaskState = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::reportCanceled()
{
    if (!mayChangeState("reportCanceled"))
        return;
    m_TaskState = TASK_CANCELED;
    emit canceled(this);
}
