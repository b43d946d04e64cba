#include "tasks/taskspecification.h"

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
    m_CancelRequested = true;
}

void TaskSpecification::abort(TaskSpecification *)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *other)
{
    if (other != this && m_TaskState == TASK_RUNNING)
        abort(other);
}

void TaskSpecification::setProgress(qreal fraction)
{
    m_DoneFrac = m_Weight * fraction;
    emit updateProgress(m_DoneFrac);
}

void TaskSpecification::reportFinished()
{
    m_TaskState = TASK_FINISHED;
    m_DoneFrac = m_Weight;
    emit updateProgress(m_DoneFrac);
    emit finished(this);
}

void TaskSpecification::reportFailed()
{
    m_TaskState = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::reportCanceled()
{
    m_TaskState = TASK_CANCELED;
    emit canceled(this);
}
