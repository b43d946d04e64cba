#include "tasks/taskspecification.h"

#include <QDebug>

#include <utility>

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent)
    , m_Weight(weight)
{
    // First among the receivers, so that the line is kept before anything reacts to it.
    connect(this, &TaskSpecification::message, this, [this](const QString &text) {
        if (!m_PassingOn)
            m_LastTold = text;
    });
    connect(this, &TaskSpecification::error, this, [this](const QString &text) {
        if (!m_PassingOn)
            m_LastTold = text;
    });
}

void TaskSpecification::passOnMessage(const QString &text)
{
    const bool before = std::exchange(m_PassingOn, true);
    emit message(text);
    m_PassingOn = before;
}

void TaskSpecification::passOnError(const QString &text)
{
    const bool before = std::exchange(m_PassingOn, true);
    emit error(text);
    m_PassingOn = before;
}

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_TaskState = TASK_IDLE;
    m_Reason.clear();
    m_LastTold.clear();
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

void TaskSpecification::reportFinished(qreal fraction, const QString &warning)
{
    if (!mayChangeState("reportFinished"))
        return;
    if (!warning.isEmpty())
        emit message(warning);
    m_Reason = warning;
    m_TaskState = TASK_FINISHED;
    m_DoneFrac = m_Weight * fraction;
    emit updateProgress(m_DoneFrac);
    emit finished(this);
}

void TaskSpecification::reportFailed(const QString &reason)
{
    if (mayChangeState("reportFailed"))
        end(TASK_FAILED, reason, true);
}

void TaskSpecification::reportFailedAfter(const QString &toldReason)
{
    if (mayChangeState("reportFailed"))
        end(TASK_FAILED, toldReason, false);
}

void TaskSpecification::reportCanceled()
{
    if (mayChangeState("reportCanceled"))
        end(TASK_CANCELED, QString(), false);
}

void TaskSpecification::end(int state, const QString &reason, bool tell)
{
    if (tell && !reason.isEmpty())
        emit message(reason);
    // Already told: kept, not told again.
    m_Reason = reason.isEmpty() && state == TASK_FAILED ? m_LastTold : reason;
    m_TaskState = state;
    emit canceled(this);
}
