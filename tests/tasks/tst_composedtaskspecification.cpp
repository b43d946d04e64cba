#include "tasks/composedtaskspecification.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Records what happened to the probe tasks of one test, in order.
struct Journal
{
    // Filled by execute() and never shortened, so the size is the number of starts so far, ended
    // tasks included. The pointers are not owned.
    QList<TaskSpecification *> started;
    // Holds calls to pending and ended tasks too, not just those that stopped something.
    QList<TaskSpecification *> cancelCalls;
};

// A sub-task whose outcome the test decides. Its modes mimic the task kinds of the updater:
// a quick task that ends inside execute(), and a download that stops at once on cancel()
// and fails on abort().
class ProbeTask : public TaskSpecification
{
    Q_OBJECT
public:
    // Read inside execute(), so a test has to choose the mode before the sub-task is started.
    enum EndInExecute { EndLater, FinishInExecute, FailInExecute };

    ProbeTask(Journal *journal, QObject *parent, qreal weight)
        : TaskSpecification(parent, weight)
        , m_Journal(journal)
    {
    }

    void execute() override
    {
        setRunning();
        // Recorded before any end is reported, so a task that ends inside execute() still appears
        // as started, and in the right place.
        m_Journal->started.append(this);
        if (endInExecute == FinishInExecute)
            reportFinished();
        else if (endInExecute == FailInExecute)
            reportFailed();
    }
    // Every call goes into the journal, but only a running task with stopsOnCancel ends here. A
    // pending one stays TASK_IDLE and a finished one keeps its state.
    void cancel() override
    {
        TaskSpecification::cancel();
        m_Journal->cancelCalls.append(this);
        if (stopsOnCancel && taskState() == TASK_RUNNING)
            reportCanceled();
    }
    // Keeps the argument so that a test can check which task was named as the cause. The own state
    // is not looked at, so an entry in aborted means just that the call was made.
    void abort(TaskSpecification *other) override
    {
        aborted.append(other);
        if (failsOnAbort)
            reportFailed();
    }
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override
    {
        done = figures[0];
        total = figures[1];
        speed = figures[2];
        downloading = figuresDownloading;
    }

    void progress(qreal f) { setProgress(f); }
    void finish() { reportFinished(); }
    void fail() { reportFailed(); }
    void failWith(const QString &reason) { reportFailed(reason); }
    void cancelNow() { reportCanceled(); }

    Journal *m_Journal;
    EndInExecute endInExecute = EndLater;
    bool stopsOnCancel = false;
    bool failsOnAbort = false;
    QList<TaskSpecification *> aborted;
    // In the order done, total, speed, as getDownloadProgress() hands them out.
    quint64 figures[3] = {0, 0, 0};
    bool figuresDownloading = false;
};

// The subclass pattern: the test adds the sub-tasks, execute() starts them.
class Composed : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    Composed(int maxParallel, qreal weight = 1.0, QObject *parent = nullptr)
        : ComposedTaskSpecification(maxParallel, weight, parent)
    {
    }
    void execute() override { startSubtasks(); }
    // Counts the calls before passing on, so that a test can show the hook runs once per run,
    // however many sub-tasks end or fail.
    void subtasksDone() override
    {
        ++subtasksDoneCalls;
        ComposedTaskSpecification::subtasksDone();
    }

    // The composed task becomes the parent and so owns the probe; a test must not delete it. The
    // order of these calls is the order in which the sub-tasks are started.
    ProbeTask *add(Journal *journal, qreal weight)
    {
        auto *task = new ProbeTask(journal, this, weight);
        addSubTask(task);
        return task;
    }

    int subtasksDoneCalls = 0;
};

// Keeps the order of starting, so last() is the most recently started task still running. The cast
// holds because only ProbeTask::execute() adds entries to a journal.
QList<ProbeTask *> running(const QList<TaskSpecification *> &started)
{
    QList<ProbeTask *> result;
    for (TaskSpecification *t : started)
        if (t->taskState() == TaskSpecification::TASK_RUNNING)
            result.append(static_cast<ProbeTask *>(t));
    return result;
}

// Also used after an expected end: a surplus start or a second end signal still in the queue would
// come out here and upset the counts checked next.
void settle()
{
    // Each queued startNextTask needs one pass of the event loop; a few passes are plenty.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestComposedTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void noSubtasksFinishesSynchronously()
    {
        Composed composed(3, 0.75);
        QSignalSpy finished(&composed, &TaskSpecification::finished);
        QSignalSpy progress(&composed, &TaskSpecification::updateProgress);
        composed.execute();
        // Without any pass of the event loop.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FINISHED));
        // A finished task reports its full weight even though no sub-task contributed to it.
        QCOMPARE(composed.doneFrac(), 0.75);
        QCOMPARE(progress.last().first().toReal(), 0.75);
        QCOMPARE(composed.subtasksDoneCalls, 1);
    }

    void queueRespectsParallelLimit_data()
    {
        QTest::addColumn<int>("maxParallel");
        QTest::addColumn<int>("count");
        QTest::newRow("one at a time") << 1 << 3;
        QTest::newRow("three of five") << 3 << 5;
        QTest::newRow("limit above count") << 4 << 2;
    }

    // Ends one sub-task at a time and checks that a freed slot is filled only by way of the event
    // loop. For "three of five", 3 have started at first; after one end the count is still min(5,
    // 0 + 3) = 3, and after settle() it is min(5, 1 + 3) = 4. The next end brings it to 5, where
    // it stays while the rest run out.
    void queueRespectsParallelLimit()
    {
        QFETCH(int, maxParallel);
        QFETCH(int, count);
        Journal journal;
        Composed composed(maxParallel);
        QList<TaskSpecification *> added;
        for (int i = 0; i < count; ++i)
            added.append(composed.add(&journal, 1.0 / count));
        QSignalSpy finished(&composed, &TaskSpecification::finished);

        composed.execute();
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_RUNNING));
        QVERIFY(journal.started.isEmpty()); // starts are queued
        settle();
        QCOMPARE(journal.started.size(), qMin(maxParallel, count));

        int ended = 0;
        while (!running(journal.started).isEmpty()) {
            // End the most recently started one: any ending frees a slot.
            running(journal.started).last()->finish();
            ++ended;
            QCOMPARE(journal.started.size(), qMin(count, ended - 1 + maxParallel)); // not before the loop
            settle();
            QCOMPARE(journal.started.size(), qMin(count, ended + maxParallel));
            QVERIFY(running(journal.started).size() <= maxParallel);
        }
        // Starts follow the order of addition although the tasks were ended newest first.
        QCOMPARE(journal.started, added);
        QCOMPARE(composed.m_Done.size(), count);
        QVERIFY(composed.m_Pending.isEmpty());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(composed.subtasksDoneCalls, 1);
    }

    void subtaskEndingInsideExecute_data()
    {
        QTest::addColumn<int>("secondEnds");
        QTest::addColumn<int>("startedCount");
        QTest::addColumn<int>("state");
        // One runs at a time. If the second finishes, the third follows, which makes 3 starts; if
        // it fails, the third stays pending and the count stops at 2.
        QTest::newRow("finishes") << int(ProbeTask::FinishInExecute) << 3 << int(TaskSpecification::TASK_FINISHED);
        QTest::newRow("fails") << int(ProbeTask::FailInExecute) << 2 << int(TaskSpecification::TASK_FAILED);
    }

    // A sub-task ending inside execute() reports its end before the call that started it has
    // returned. The composed task must take that in its stride: go on to the next one, or stop
    // after a failure, and end once.
    void subtaskEndingInsideExecute()
    {
        QFETCH(int, secondEnds);
        QFETCH(int, startedCount);
        QFETCH(int, state);
        Journal journal;
        Composed composed(1);
        ProbeTask *a = composed.add(&journal, 0.3);
        ProbeTask *b = composed.add(&journal, 0.3);
        composed.add(&journal, 0.4)->endInExecute = ProbeTask::FinishInExecute;
        a->endInExecute = ProbeTask::FinishInExecute;
        b->endInExecute = ProbeTask::EndInExecute(secondEnds);
        QSignalSpy finished(&composed, &TaskSpecification::finished);
        // A failure is announced by canceled as well, so the sum of both counts covers an end of
        // either kind.
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);

        composed.execute();
        QTRY_COMPARE(finished.count() + canceled.count(), 1);
        settle();
        QCOMPARE(finished.count() + canceled.count(), 1);
        QCOMPARE(journal.started.size(), startedCount);
        QCOMPARE(composed.taskState(), state);
        // An end reported from within execute() must not leave the sub-task behind in the running
        // list.
        QVERIFY(composed.m_Running.isEmpty());
        QCOMPARE(composed.subtasksDoneCalls, 1);
    }

    void firstFailureFreezesQueueAndAborts_data()
    {
        QTest::addColumn<bool>("siblingFailsOnAbort");
        QTest::newRow("sibling ends later") << false;
        QTest::newRow("sibling stops at once") << true;
    }

    // Two of four sub-tasks are running when the first fails. The other running one is told to
    // abort, the two pending ones never start, and the composed task ends only when nothing is
    // running any more.
    void firstFailureFreezesQueueAndAborts()
    {
        QFETCH(bool, siblingFailsOnAbort);
        Journal journal;
        Composed composed(2);
        ProbeTask *a = composed.add(&journal, 0.25);
        ProbeTask *b = composed.add(&journal, 0.25);
        ProbeTask *c = composed.add(&journal, 0.25);
        ProbeTask *d = composed.add(&journal, 0.25);
        b->failsOnAbort = siblingFailsOnAbort;
        // Serves for failures and cancels alike; taskState() tells the two apart.
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);
        QSignalSpy others(&composed, &TaskSpecification::otherTaskCancelled);

        composed.execute();
        settle();
        QCOMPARE(journal.started, (QList<TaskSpecification *>{a, b}));
        a->fail();
        // No pass of the event loop lies between the failure and this check: the abort goes out
        // from within fail(). The failed task itself is not told.
        QCOMPARE(b->aborted, QList<TaskSpecification *>{a});
        QVERIFY(a->aborted.isEmpty());
        QCOMPARE(others.count(), 1);
        QCOMPARE(others.first().first().value<TaskSpecification *>(), a);
        if (!siblingFailsOnAbort) {
            settle();
            QCOMPARE(canceled.count(), 0); // waits for the running sibling
            b->finish(); // the end is decided on the next queued start
        }
        QTRY_COMPARE(canceled.count(), 1);
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FAILED));
        settle();
        QCOMPARE(journal.started.size(), 2);
        QCOMPARE(c->taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(d->taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(canceled.count(), 1);
        // Still one in the row where the sibling fails on abort: that second failure is a
        // consequence and is not announced as another cause.
        QCOMPARE(others.count(), 1);
        QCOMPARE(composed.subtasksDoneCalls, 1);
    }

    void failedBeatsCancelled()
    {
        Journal journal;
        Composed composed(2);
        ProbeTask *a = composed.add(&journal, 0.5);
        ProbeTask *b = composed.add(&journal, 0.5);
        // Gives the run both kinds of ending, a cancelled sub-task first and then a failed one.
        b->failsOnAbort = true;
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);
        composed.execute();
        settle();
        // The composed task answers this cancel by aborting b, which fails within the same call.
        // Nothing is left running, so the end is already there on return, and the failure outranks
        // the cancel that set it off.
        a->cancelNow();
        QCOMPARE(a->taskState(), int(TaskSpecification::TASK_CANCELED));
        QCOMPARE(b->taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FAILED));
    }

    // The whole fails with the reason of the first part that failed with one, told once: by
    // that part, which the whole passes on.
    void failureReasonIsTheFirstPartsOnce()
    {
        Journal journal;
        Composed composed(3);
        ProbeTask *a = composed.add(&journal, 0.3);
        ProbeTask *b = composed.add(&journal, 0.3);
        ProbeTask *c = composed.add(&journal, 0.3);
        c->failsOnAbort = true;
        QSignalSpy messages(&composed, &TaskSpecification::message);
        composed.execute();
        settle();
        a->finish();
        b->failWith("disk full");
        QCOMPARE(c->taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(c->reason(), QString());
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(composed.reason(), QStringLiteral("disk full"));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().first().toString(), QStringLiteral("disk full"));
    }

    // A part that fails without a reason gives the whole none: the last line a sibling passed
    // up is not why the whole failed. The whole's own last line is.
    void siblingsLineIsNoReason_data()
    {
        QTest::addColumn<bool>("ownLine");
        QTest::newRow("only a sibling told") << false;
        QTest::newRow("the whole told after it") << true;
    }

    void siblingsLineIsNoReason()
    {
        QFETCH(bool, ownLine);
        Journal journal;
        Composed composed(2);
        ProbeTask *a = composed.add(&journal, 0.5);
        ProbeTask *b = composed.add(&journal, 0.5);
        QSignalSpy messages(&composed, &TaskSpecification::message);
        composed.execute();
        settle();
        emit a->message(QStringLiteral("Downloading x finished"));
        if (ownLine)
            emit composed.message(QStringLiteral("Could not write the journal"));
        a->finish();
        b->fail();
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(composed.reason(), ownLine ? QStringLiteral("Could not write the journal") : QString());
        // The sibling's line was passed on all the same.
        QCOMPARE(messages.first().first().toString(), QStringLiteral("Downloading x finished"));
    }

    void cancelledWholeHasNoReason()
    {
        Journal journal;
        Composed composed(1);
        ProbeTask *a = composed.add(&journal, 1.0);
        composed.execute();
        settle();
        a->cancelNow();
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_CANCELED));
        QCOMPARE(composed.reason(), QString());
    }

    // The rows fix the precedence. A failed sub-task wins, whatever the order; otherwise a
    // cancelled one makes the whole cancelled; all finished means finished, even after a cancel
    // request. Where a sub-task has not run, the flags decide: with both set the result is
    // cancelled, with the sub-task flag alone it is failed, and with neither the task still counts
    // as running.
    void combinedState_data()
    {
        using T = TaskSpecification;
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<bool>("cancelRequested");
        QTest::addColumn<bool>("subtaskCanceled");
        QTest::addColumn<int>("expected");
        // Agrees with the run without sub-tasks above, which ends as finished.
        QTest::newRow("empty") << QList<int>{} << false << false << int(T::TASK_FINISHED);
        QTest::newRow("all finished") << QList<int>{T::TASK_FINISHED, T::TASK_FINISHED} << false << false
                                      << int(T::TASK_FINISHED);
        QTest::newRow("failed after cancelled") << QList<int>{T::TASK_CANCELED, T::TASK_FAILED} << false << false
                                                << int(T::TASK_FAILED);
        QTest::newRow("failed before cancelled") << QList<int>{T::TASK_FAILED, T::TASK_CANCELED} << true << true
                                                 << int(T::TASK_FAILED);
        QTest::newRow("one cancelled") << QList<int>{T::TASK_FINISHED, T::TASK_CANCELED} << false << true
                                       << int(T::TASK_CANCELED);
        QTest::newRow("all finished despite cancel") << QList<int>{T::TASK_FINISHED, T::TASK_FINISHED} << true
                                                     << false << int(T::TASK_FINISHED);
        QTest::newRow("cancel requested, one never ran") << QList<int>{T::TASK_FINISHED, T::TASK_IDLE} << true
                                                         << true << int(T::TASK_CANCELED);
        QTest::newRow("sub-task cancelled flag") << QList<int>{T::TASK_FINISHED, T::TASK_IDLE} << false << true
                                                 << int(T::TASK_FAILED);
        QTest::newRow("nothing recorded") << QList<int>{T::TASK_FINISHED, T::TASK_IDLE} << false << false
                                          << int(T::TASK_RUNNING);
    }

    // Builds each combination by hand and never calls execute(), so combinedState() is judged on
    // the sub-task states and the two flags alone.
    void combinedState()
    {
        QFETCH(QList<int>, states);
        QFETCH(bool, cancelRequested);
        QFETCH(bool, subtaskCanceled);
        QFETCH(int, expected);
        Journal journal;
        Composed composed(1);
        for (int state : states) {
            // Ended before it joins, so that its end does not end the composed task.
            auto *task = new ProbeTask(&journal, &composed, 0.5);
            if (state == TaskSpecification::TASK_FINISHED)
                task->finish();
            else if (state == TaskSpecification::TASK_FAILED)
                task->fail();
            else if (state == TaskSpecification::TASK_CANCELED)
                task->cancelNow();
            QCOMPARE(task->taskState(), state);
            composed.addSubTask(task);
        }
        if (cancelRequested)
            composed.cancel(); // idle: only the request is noted
        // Set directly, since the probes ended before they were added and the composed task heard
        // nothing of it.
        composed.m_SubtaskCanceled = subtaskCanceled;
        QCOMPARE(composed.cancelRequested(), cancelRequested);
        QCOMPARE(composed.combinedState(), expected);
    }

    void cancelOutsideRunTouchesNoSubtask_data()
    {
        QTest::addColumn<bool>("runFirst");
        QTest::newRow("idle") << false;
        QTest::newRow("ended") << true;
    }

    // Covers a cancel before the first run and one after the end. In both cases the composed task
    // notes the request but neither changes state nor passes it on.
    void cancelOutsideRunTouchesNoSubtask()
    {
        QFETCH(bool, runFirst);
        Journal journal;
        Composed composed(1);
        composed.add(&journal, 0.5)->endInExecute = ProbeTask::FinishInExecute;
        composed.add(&journal, 0.5)->endInExecute = ProbeTask::FinishInExecute;
        QSignalSpy finished(&composed, &TaskSpecification::finished);
        if (runFirst) {
            composed.execute();
            QTRY_COMPARE(finished.count(), 1);
        }
        const int state = composed.taskState();
        composed.cancel();
        QVERIFY(composed.cancelRequested());
        QVERIFY(journal.cancelCalls.isEmpty());
        QCOMPARE(composed.taskState(), state);
        // The journal shows calls only; this also makes sure that no sub-task carries the request
        // in its own flag.
        for (TaskSpecification *t : composed.m_SubTasks)
            QVERIFY(!t->cancelRequested());
    }

    void cancelWhileRunning_data()
    {
        QTest::addColumn<bool>("stopsOnCancel");
        QTest::newRow("running sub-task stops at once") << true;
        QTest::newRow("running sub-task ends in its time") << false;
    }

    void cancelWhileRunning()
    {
        QFETCH(bool, stopsOnCancel);
        Journal journal;
        Composed composed(1);
        ProbeTask *a = composed.add(&journal, 0.25);
        ProbeTask *b = composed.add(&journal, 0.25);
        ProbeTask *c = composed.add(&journal, 0.5);
        // Ends at once so that the cancel meets one sub-task in each stage: a is done, b is
        // running and c is pending, as the limit is 1.
        a->endInExecute = ProbeTask::FinishInExecute;
        b->stopsOnCancel = stopsOnCancel;
        // Has no effect on c, because the probe stops only while running; that is why c is still
        // TASK_IDLE at the end.
        c->stopsOnCancel = true;
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);
        composed.execute();
        QTRY_COMPARE(journal.started.size(), 2);

        composed.cancel();
        // Every sub-task is told, in order of addition, whether done, running or pending.
        QCOMPARE(journal.cancelCalls, (QList<TaskSpecification *>{a, b, c}));
        if (!stopsOnCancel) {
            QCOMPARE(canceled.count(), 0);
            // Although b finishes normally, the whole ends as cancelled: c never ran and a cancel
            // was requested, as in the "one never ran" row of combinedState_data().
            b->finish();
        }
        QTRY_COMPARE(canceled.count(), 1);
        settle();
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_CANCELED));
        QCOMPARE(c->taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(journal.started.size(), 2);
    }

    // Parallel sub-tasks that stop on cancel but fail on abort (as downloads do): the user's
    // cancel must end everything cancelled, not failed.
    void cancelOfParallelSubtasksStaysACancel()
    {
        Journal journal;
        Composed composed(3);
        QList<ProbeTask *> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks << composed.add(&journal, 0.25);
            tasks.last()->stopsOnCancel = true;
            tasks.last()->failsOnAbort = true;
        }
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);
        composed.execute();
        QTRY_COMPARE(journal.started.size(), 3);

        // Each probe ends inside its cancel(), so the composed task hears of a cancelled sub-task
        // while it is still passing the request on. If it answered with an abort, as it does when
        // a sub-task is cancelled on its own, the remaining probes would fail and the result would
        // be TASK_FAILED.
        composed.cancel();
        // Checked without a pass of the event loop: with all three stopped inside cancel(), the
        // end follows at once.
        QCOMPARE(canceled.count(), 1);
        for (ProbeTask *t : tasks) {
            QCOMPARE(t->taskState(), int(TaskSpecification::TASK_CANCELED));
            QVERIFY(t->aborted.isEmpty());
        }
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_CANCELED));
    }

    void abortPassesOn()
    {
        Journal journal;
        Composed outer(1);
        auto *inner = new Composed(2, 1.0, &outer);
        outer.addSubTask(inner);
        ProbeTask *a = inner->add(&journal, 0.5);
        ProbeTask *b = inner->add(&journal, 0.5);
        // Belongs to neither composed task, so finding it in the probe's list proves that the
        // argument is handed on unchanged.
        ProbeTask stranger(&journal, nullptr, 1.0);
        outer.execute();
        // Takes more than one queued start: outer has to start inner before inner can start its
        // two probes.
        QTRY_COMPARE(journal.started.size(), 2);
        a->finish();
        inner->abort(&stranger);
        QVERIFY(a->aborted.isEmpty()); // no longer running
        QCOMPARE(b->aborted, QList<TaskSpecification *>{&stranger});
    }

    // Each sub-task contributes its done fraction times its weight, and the composed task scales
    // the sum by its own weight. Here a is finished and gives 0.1, b is half done and gives 0.5 *
    // 0.4 = 0.2, so the composed task stands at 0.5 * 0.3 = 0.15.
    void progressIsWeightedSum()
    {
        Journal journal;
        Composed composed(2, 0.5);
        ProbeTask *a = composed.add(&journal, 0.1);
        ProbeTask *b = composed.add(&journal, 0.4);
        QSignalSpy progress(&composed, &TaskSpecification::updateProgress);
        composed.execute();
        settle();
        a->finish();
        b->progress(0.5);
        QVERIFY(qFuzzyCompare(composed.doneFrac(), 0.5 * (0.1 + 0.2)));
        QVERIFY(qFuzzyCompare(progress.last().first().toReal(), 0.5 * (0.1 + 0.2)));
        b->finish();
        settle();
        // The sub-tasks add up to just 0.5 * (0.1 + 0.4) = 0.25, but a finished task reports its
        // own full weight, 0.5.
        QVERIFY(qFuzzyCompare(composed.doneFrac(), 0.5));
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_FINISHED));
    }

    // What the sub-tasks make once all have finished is exactly the weight times their
    // weights' sum, so that whoever scales by the sum sees 1, not 0.9999.
    void subtaskWeight_data()
    {
        QTest::addColumn<qreal>("weight");
        QTest::addColumn<QList<qreal>>("weights");
        QTest::addColumn<qreal>("sum");
        QTest::newRow("none") << 1.0 << QList<qreal>{} << 0.0;
        QTest::newRow("a share of one") << 0.5 << QList<qreal>{0.1, 0.4} << 0.5;
        // Here and in the next row the weights add up to more than 1, so the sub-tasks can carry
        // the progress past the task's own weight before it ends.
        QTest::newRow("client root") << 1.0 << QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.0, 0.1} << 1.2;
        QTest::newRow("updater root") << 1.0 << QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.1} << 1.15;
        QTest::newRow("thirds, weighted") << 0.3 << QList<qreal>{1.0 / 3, 1.0 / 3, 1.0 / 3} << 1.0;
    }

    void subtaskWeight()
    {
        QFETCH(qreal, weight);
        QFETCH(QList<qreal>, weights);
        QFETCH(qreal, sum);
        Journal journal;
        Composed composed(2, weight);
        for (qreal w : weights)
            composed.add(&journal, w)->endInExecute = ProbeTask::FinishInExecute;
        // qFuzzyCompare is of no use when one side is 0, as in the row without sub-tasks; adding 1
        // to both sides avoids that.
        QVERIFY(qFuzzyCompare(1.0 + composed.subtaskWeight(), 1.0 + sum));
        // Lies outside the range of progress values, so a run that reported nothing before its end
        // cannot pass the check below.
        qreal lastBeforeEnd = -1;
        connect(&composed, &TaskSpecification::updateProgress, [&](qreal p) {
            // The closing report of the full weight comes when the task has ended. Leaving it out
            // keeps the last value made up from the sub-tasks, such as 1.2 for "client root",
            // where the closing report is 1.
            if (!composed.hasEnded())
                lastBeforeEnd = p;
        });
        QSignalSpy finished(&composed, &TaskSpecification::finished);
        composed.execute();
        QTRY_COMPARE(finished.count(), 1);
        // An exact comparison: the progress gathered from the finished sub-tasks must be the very
        // same floating-point number as the product, not just close to it. Without sub-tasks there
        // is no such value to compare.
        if (!weights.isEmpty())
            QVERIFY2(lastBeforeEnd == weight * composed.subtaskWeight(),
                     qPrintable(QString::number(lastBeforeEnd, 'g', 17)));
    }

    // Puts one probe directly under outer and two under inner, so the figures have to add up
    // across two levels.
    void downloadFiguresAddUp()
    {
        Journal journal;
        Composed outer(1);
        ProbeTask *a = new ProbeTask(&journal, &outer, 0.5);
        auto *inner = new Composed(2, 0.5, &outer);
        outer.addSubTask(a);
        outer.addSubTask(inner);
        ProbeTask *b = inner->add(&journal, 0.5);
        ProbeTask *c = inner->add(&journal, 0.5);
        a->figures[0] = 10, a->figures[1] = 100, a->figures[2] = 5;
        b->figures[0] = 20, b->figures[1] = 50, b->figures[2] = 7;
        b->figuresDownloading = true;
        // No total yet: its received bytes are not counted, its speed is.
        c->figures[0] = 3, c->figures[1] = 0, c->figures[2] = 11;

        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        // Received bytes are 10 + 20 = 30, without the 3 of c; the total is 100 + 50 + 0 = 150 and
        // the speed 5 + 7 + 11 = 23. One downloading sub-task, b, is enough to set the flag for
        // the whole.
        outer.getDownloadProgress(done, total, speed, downloading);
        QCOMPARE(done, quint64(30));
        QCOMPARE(total, quint64(150));
        QCOMPARE(speed, quint64(23));
        QVERIFY(downloading);

        b->figuresDownloading = false;
        done = total = speed = 0;
        // Preset to true so that the check below shows the call writing false, and not merely
        // leaving the variable alone.
        downloading = true;
        outer.getDownloadProgress(done, total, speed, downloading);
        QVERIFY(!downloading);
    }

    // Fails the first of two sub-tasks, resets, and runs the same object again to a normal end.
    void resetRewinds()
    {
        Journal journal;
        Composed composed(1, 1.0);
        ProbeTask *a = composed.add(&journal, 0.5);
        ProbeTask *b = composed.add(&journal, 0.5);
        QSignalSpy canceled(&composed, &TaskSpecification::canceled);
        composed.execute();
        settle();
        a->fail();
        QCOMPARE(canceled.count(), 1);
        composed.reset();
        QCOMPARE(composed.taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(a->taskState(), int(TaskSpecification::TASK_IDLE));
        // Both are pending again in the order of addition, though a had ended and b had never been
        // started.
        QCOMPARE(composed.m_Pending, (QList<TaskSpecification *>{a, b}));
        QVERIFY(composed.m_Running.isEmpty() && composed.m_Done.isEmpty());
        // Both flags belong to a single run, so the next one has to begin with them cleared.
        QVERIFY(!composed.m_SubtaskCanceled && !composed.m_SubtasksDoneCalled);

        QSignalSpy finished(&composed, &TaskSpecification::finished);
        // In the first run the test ended a by hand; now both end by themselves, and the run
        // finishes despite the earlier failure.
        a->endInExecute = b->endInExecute = ProbeTask::FinishInExecute;
        composed.execute();
        QTRY_COMPARE(finished.count(), 1);
    }

    void clearSubtasksDisconnectsAndDeletes()
    {
        Journal journal;
        Composed composed(1);
        // A QPointer turns null when its object is destroyed, which is how the end of this test
        // sees the deletion.
        QPointer<ProbeTask> a = composed.add(&journal, 0.5);
        QSignalSpy messages(&composed, &TaskSpecification::message);
        QSignalSpy progress(&composed, &TaskSpecification::updateProgress);
        emit a->message(QStringLiteral("forwarded"));
        QCOMPARE(messages.count(), 1);
        // Set by hand, as no run has taken place that could have set them, so that clearSubtasks()
        // has something to clear.
        composed.m_SubtaskCanceled = composed.m_SubtasksDoneCalled = true;
        composed.clearSubtasks();
        QVERIFY(composed.m_SubTasks.isEmpty() && composed.m_Pending.isEmpty());
        QVERIFY(!composed.m_SubtaskCanceled && !composed.m_SubtasksDoneCalled);
        // The probe is still alive because its deletion is only scheduled. It can therefore still
        // emit, and the unchanged counts show that its connections are gone.
        emit a->message(QStringLiteral("dropped"));
        a->progress(1.0);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(progress.count(), 0);
        // Carries out the scheduled deletion now, so the pointer can be checked without returning
        // to an event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(a.isNull());
    }

    // Nothing is executed here: adding a sub-task is enough to have its messages and errors passed
    // on. They go through both levels at once, which keeps the two kinds in their common order.
    void messagesAndErrorsForwardedInOrder()
    {
        Journal journal;
        Composed outer(1);
        auto *inner = new Composed(1, 1.0, &outer);
        outer.addSubTask(inner);
        // Joins inner after inner has joined outer; the order of building the tree makes no
        // difference to the forwarding.
        ProbeTask *a = inner->add(&journal, 1.0);
        QStringList seen;
        connect(&outer, &TaskSpecification::message, [&](const QString &m) { seen << "message " + m; });
        connect(&outer, &TaskSpecification::error, [&](const QString &m) { seen << "error " + m; });
        emit a->message(QStringLiteral("one"));
        emit a->error(QStringLiteral("two"));
        emit a->message(QStringLiteral("three"));
        QCOMPARE(seen, (QStringList{"message one", "error two", "message three"}));
    }
};

// Sets up a QCoreApplication without a GUI; the queued starts need it to have their events
// delivered.
QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"
