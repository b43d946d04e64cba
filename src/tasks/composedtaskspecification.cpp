#include "tasks/composedtaskspecification.h"

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent)
    : TaskSpecification(parent, weight)
    , m_MaxParallel(maxParallel)
{
    // Queued so that a sub-task's finished() handler never runs the next sub-task's
    // execute() inside its own call stack.
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    clearSubtasks();
}

void ComposedTaskSpecification::addSubTask(TaskSpecification *task)
{
    m_SubTasks.append(task);
    m_Pending.append(task);
    connectSubTask(task);
    setProgress(subtaskProgress());
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification *task)
{
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    // A part's lines are passed on, but are no reason of this task's own: a sibling's last line
    // must never pass for why the whole failed.
    connect(task, &TaskSpecification::error, this, &ComposedTaskSpecification::passOnError);
    connect(task, &TaskSpecification::updateProgress, this, &ComposedTaskSpecification::onUpdateProgress);
    connect(task, &TaskSpecification::message, this, &ComposedTaskSpecification::passOnMessage);
    connect(this, &TaskSpecification::otherTaskCancelled, task, &ComposedTaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubtasks()
{
    setRunning();
    const int n = qMin(m_MaxParallel, m_Pending.size());
    if (n == 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::clearSubtasks()
{
    for (TaskSpecification *task : qAsConst(m_SubTasks)) {
        QObject::disconnect(task, nullptr, this, nullptr);
        task->deleteLater();
    }
    m_SubTasks.clear();
    m_Pending.clear();
    m_Running.clear();
    m_Done.clear();
    // Subclasses reset with clearSubtasks() and the base reset(); a run after that must not
    // find the previous run's end recorded, or it would never end.
    m_SubtaskCanceled = false;
    m_SubtasksDoneCalled = false;
}

int ComposedTaskSpecification::combinedState() const
{
    bool anyCanceled = false;
    bool allFinished = true;
    for (const TaskSpecification *task : m_SubTasks) {
        if (task->taskState() == TASK_FAILED)
            return TASK_FAILED;
        if (task->taskState() == TASK_CANCELED)
            anyCanceled = true;
        if (task->taskState() != TASK_FINISHED)
            allFinished = false;
    }
    if (anyCanceled)
        return TASK_CANCELED;
    if (allFinished)
        return TASK_FINISHED;
    if (cancelRequested())
        return TASK_CANCELED;
    if (m_SubtaskCanceled)
        return TASK_FAILED;
    return TASK_RUNNING;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (combinedState()) {
    case TASK_CANCELED:
        reportCanceled();
        break;
    case TASK_FINISHED:
        reportFinished();
        break;
    default:
        // The first failed part has told why; the whole fails with that reason.
        reportFailedAfter(firstFailureReason());
        break;
    }
}

QString ComposedTaskSpecification::firstFailureReason() const
{
    for (const TaskSpecification *task : m_Done) {
        if (task->taskState() == TASK_FAILED && !task->reason().isEmpty())
            return task->reason();
    }
    return QString();
}

void ComposedTaskSpecification::onStartNextTask()
{
    if (m_Pending.isEmpty() || m_SubtaskCanceled || cancelRequested()) {
        endWhenIdle();
        return;
    }
    TaskSpecification *task = m_Pending.takeFirst();
    m_Running.append(task);
    task->execute();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    setProgress(subtaskProgress());
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *task)
{
    m_Running.removeOne(task);
    m_Done.append(task);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *task)
{
    m_Running.removeOne(task);
    m_Done.append(task);
    if (!m_SubtaskCanceled) {
        m_SubtaskCanceled = true;
        // During a requested cancel the cancel loop reaches every sibling anyway; aborting
        // them here would make them fail first and turn the user's cancel into a failure.
        if (!cancelRequested())
            emit otherTaskCancelled(task);
    }
    endWhenIdle();
}

void ComposedTaskSpecification::endWhenIdle()
{
    if (m_Running.isEmpty() && !m_SubtasksDoneCalled) {
        m_SubtasksDoneCalled = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (taskState() != TASK_RUNNING)
        return;
    // A cancelled sub-task may end at once and re-enter onSubTaskCanceled.
    const QList<TaskSpecification *> tasks = m_SubTasks;
    for (TaskSpecification *task : tasks)
        task->cancel();
}

void ComposedTaskSpecification::abort(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                    bool &downloading)
{
    downloading = false;
    // A poll can end a download for good (its time-out runs here), and the end can travel up
    // to a parent that clears its sub-tasks: walk a copy.
    const QList<TaskSpecification *> tasks = m_SubTasks;
    for (TaskSpecification *task : tasks) {
        quint64 subDone = 0, subTotal = 0, subSpeed = 0;
        bool subDownloading = false;
        task->getDownloadProgress(subDone, subTotal, subSpeed, subDownloading);
        if (subDownloading)
            downloading = true;
        speed += subSpeed;
        if (subTotal != 0) {
            done += subDone;
            total += subTotal;
        }
    }
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification *task : qAsConst(m_SubTasks))
        task->reset();
    m_Pending = m_SubTasks;
    m_Running.clear();
    m_Done.clear();
    m_SubtaskCanceled = false;
    m_SubtasksDoneCalled = false;
    TaskSpecification::reset();
}

qreal ComposedTaskSpecification::subtaskProgress() const
{
    qreal sum = 0.0;
    for (const TaskSpecification *task : m_SubTasks)
        sum += task->doneFrac();
    return sum;
}

// Summed in the same order as subtaskProgress(), so that all sub-tasks finished make both
// the same number.
qreal ComposedTaskSpecification::subtaskWeight() const
{
    qreal sum = 0.0;
    for (const TaskSpecification *task : m_SubTasks)
        sum += task->m_Weight;
    return sum;
}
