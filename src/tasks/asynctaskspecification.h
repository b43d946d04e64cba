#pragma once

#include "tasks/taskspecification.h"

#include <QObject>
#include <QRunnable>

// Work object of an asynchronous task: carries copies of its inputs, runs on a pool thread
// and talks to its task only through its (queued) signals.
class ASyncFunc : public QObject
{
    Q_OBJECT
public:
    ASyncFunc();

    virtual bool run() = 0;

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
};

// Runs one work object on a pool thread, then deletes it there.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc *func);
    ~ASyncRun() override;

    void run() override;

private:
    ASyncFunc *m_Func;
};

// A task whose blocking work runs on QThreadPool::globalInstance(). The task object itself
// stays in the main thread; cancel() and abort() never interrupt a running work function.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

public slots:
    virtual ASyncFunc *createFunc() = 0;
    virtual void connectFunc(ASyncFunc *func);
    // Receives run()'s result in the main thread; the default ends the task, a failure with
    // the last line the work function told as its reason.
    virtual void runDone(bool ok);

protected slots:
    void onRunResult(bool res);
    void onProgress(qreal progress);

protected:
    const QString &workTold() const { return m_WorkTold; }

private:
    // The last line the work function told: why it failed, when it did. The task's own lines
    // after it (what it did about it) are no reason.
    QString m_WorkTold;
};
