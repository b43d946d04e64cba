#pragma once

#include <QObject>

// One unit of update work. Started once with execute(); ends exactly once with
// finished(this) or canceled(this). Failure and user cancellation both end with
// canceled(); m_TaskState tells them apart.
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

    bool m_CancelRequested = false;
    const qreal m_Weight;
    qreal m_DoneFrac = 0.0;
    int m_TaskState = TASK_IDLE;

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
    void setProgress(qreal fraction);
    void reportFinished();
    void reportFailed();
    void reportCanceled();
};
