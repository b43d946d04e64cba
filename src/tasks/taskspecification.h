#pragma once

#include <QObject>
#include <QString>

// One unit of update work. Started once with execute(); ends exactly once with
// finished(this) or canceled(this). Failure and user cancellation both end with
// canceled(); taskState() tells them apart, and reason() says what the user must hear of the
// end (a failure's reason, or what went wrong after a finished task's work was done). Only
// the task itself moves its state, through setRunning() and the three report functions; an
// end after the end is a fault of the caller (an assertion in debug builds, a logged no-op
// otherwise).
class TaskSpecification : public QObject
{
    Q_OBJECT
public:
    enum TaskState {
        TASK_IDLE = 0,
        TASK_RUNNING = 1,
        TASK_FINISHED = 2,
        TASK_FAILED = 3,
        TASK_CANCELED = 4,
    };

    TaskSpecification(QObject *parent, qreal weight);

    const qreal m_Weight;

    int taskState() const { return m_TaskState; }
    // The task's share of its parent's progress so far: m_Weight times its own fraction.
    qreal doneFrac() const { return m_DoneFrac; }
    bool cancelRequested() const { return m_CancelRequested; }
    bool hasEnded() const { return m_TaskState >= TASK_FINISHED; }
    // Said once, as a message, when the task ended with it; empty for a plain end. A failure
    // given no reason takes the last line the task told (as message or error) before it: a
    // step that says why and then fails still names that why, for the box at the end.
    const QString &reason() const { return m_Reason; }

public slots:
    virtual void execute() = 0;
    virtual void reset();
    virtual void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading);
    virtual void cancel();
    virtual void abort(TaskSpecification *other);

signals:
    void finished(TaskSpecification *task);
    void canceled(TaskSpecification *task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification *task);

protected slots:
    void onOtherTaskCancelled(TaskSpecification *other);

protected:
    // Idle to running; a task that has ended starts again only after reset().
    void setRunning();
    void setProgress(qreal fraction);
    // `fraction` is the task's own completed fraction at its end: 1 for every task but one
    // whose parts weigh more than the whole (the root's steps do). A warning or a reason is
    // told as a message just before the end, and kept as reason().
    void reportFinished(qreal fraction = 1.0, const QString &warning = QString());
    void reportFailed(const QString &reason = QString());
    void reportCanceled();
    // A failure whose reason a part of this task has already told: kept, not told again.
    void reportFailedAfter(const QString &toldReason);
    // Tells a line a part of this task told: passed on, but no reason of this task's own.
    void passOnMessage(const QString &text);
    void passOnError(const QString &text);

private:
    // False, after telling, when the task has already ended.
    bool mayChangeState(const char *what) const;

    // Ends in state with reason, telling it first when tell is set.
    void end(int state, const QString &reason, bool tell);

    bool m_CancelRequested = false;
    QString m_Reason;
    QString m_LastTold;
    bool m_PassingOn = false;
    qreal m_DoneFrac = 0.0;
    int m_TaskState = TASK_IDLE;
};
