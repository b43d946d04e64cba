#pragma once

#include "tasks/taskspecification.h"

#include <QList>

// A task made of an ordered list of sub-tasks, run in order of addition with at most
// m_MaxParallel of them at once. Its progress is the weighted sum of theirs; the first
// sub-task that ends with canceled() freezes the queue and aborts the running siblings.
// Subclasses create their sub-tasks with this task as parent, addSubTask() them and call
// startSubtasks() from execute().
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent);
    ~ComposedTaskSpecification() override;

    QList<TaskSpecification *> m_SubTasks;
    QList<TaskSpecification *> m_Pending;
    QList<TaskSpecification *> m_Running;
    QList<TaskSpecification *> m_Done;
    int m_MaxParallel;
    bool m_SubtaskCanceled = false;
    bool m_SubtasksDoneCalled = false;

    void reset() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void abort(TaskSpecification *other) override;

    void addSubTask(TaskSpecification *task);
    void startSubtasks();
    void clearSubtasks();
    int combinedState() const;
    // The sum of the sub-tasks' weights: this task's own fraction once all of them have
    // finished. Nothing makes it 1.
    qreal subtaskWeight() const;
    // The reason of the first sub-task that failed with one, in the order they ended.
    QString firstFailureReason() const;

public slots:
    // Called once, when nothing is left to run; decides how this task ends.
    virtual void subtasksDone();
    virtual void connectSubTask(TaskSpecification *task);

signals:
    // Queued to onStartNextTask(): each emission starts at most one sub-task, later.
    void startNextTask();

private slots:
    void onStartNextTask();
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification *task);
    void onSubTaskCanceled(TaskSpecification *task);

protected:
    // This task's own fraction: the sum of the sub-tasks' shares.
    virtual qreal subtaskProgress() const;

private:
    // Calls subtasksDone() once no sub-task runs, and only once per run.
    void endWhenIdle();
};
