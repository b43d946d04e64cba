#include "tasks/taskspecification.h"

#include "messagecapture.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {
// A task whose outcome the test decides. Like a download it stops at once when cancelled
// while running, and it fails whenever it is aborted: whether an abort may end it at all is
// the base's affair.
class ProbeTask : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); }
    void cancel() override
    {
        TaskSpecification::cancel();
        if (stopsOnCancel && taskState() == TASK_RUNNING)
            reportCanceled();
    }
    void abort(TaskSpecification *other) override
    {
        aborted.append(other);
        if (failsOnAbort)
            reportFailed();
    }
    void progress(qreal f) { setProgress(f); }
    void finish() { reportFinished(); }
    void fail() { reportFailed(); }
    void finishWith(const QString &warning) { reportFinished(1.0, warning); }
    void failWith(const QString &reason) { reportFailed(reason); }
    void cancelNow() { reportCanceled(); }
    void otherCancelled(TaskSpecification *t) { onOtherTaskCancelled(t); }

    // When false, cancel() leaves just the request behind and the task runs on until another step
    // ends it.
    bool stopsOnCancel = true;
    bool failsOnAbort = true;
    QList<TaskSpecification *> aborted;
};

// Runs one step of an order on `task`; `other` stands for a sibling that was cancelled.
void apply(ProbeTask &task, TaskSpecification *other, const QString &op)
{
    // QFAIL returns from this function and not from its caller, so an unknown step marks the test
    // as failed while the caller's loop goes on with the next step.
    if (op == "start")
        task.execute();
    else if (op == "progress")
        task.progress(0.5);
    else if (op == "finish")
        task.finish();
    else if (op == "fail")
        task.fail();
    else if (op == "canceled")
        task.cancelNow();
    else if (op == "cancel")
        task.cancel();
    else if (op == "abort")
        task.otherCancelled(other);
    else if (op == "abort directly")
        task.abort(other);
    else if (op == "reset")
        task.reset();
    else
        QFAIL(qPrintable("unknown step " + op));
}

// What the task refused, by the name of the function it refused, from its warnings.
QStringList refusals(const MessageCapture &capture)
{
    // The anchors make the whole text count, and the digit must be 2, 3 or 4: a refusal that names
    // state 0 or 1 does not match and shows up as an unexpected warning.
    static const QRegularExpression refused(
        QStringLiteral("^ProbeTask: (\\w+) after it ended in state [234]; ignored$"));
    QStringList out;
    for (const QString &line : capture.lines()) {
        // A captured line starts with its message type as a number and a space. QtWarningMsg is 1,
        // so the prefix is "1 " and mid(2) below removes just that.
        if (!line.startsWith(QString::number(QtWarningMsg) + ' '))
            continue;
        const QRegularExpressionMatch match = refused.match(line.mid(2));
        // A warning of another form is kept as an entry of its own instead of being dropped, so it
        // makes the comparison with the expected list fail.
        out << (match.hasMatch() ? match.captured(1) : "unexpected warning: " + line);
    }
    return out;
}
} // namespace

class TestTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    // Every order of start, end, cancel and abort that a tree can produce, and the ones it
    // must never produce: a task ends once, and whatever comes after its end changes nothing
    // and emits nothing.
    void orders_data()
    {
        using T = TaskSpecification;
        // The steps are names understood by apply(); a misspelt one is reported when the row runs,
        // not when the table is built.
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QStringList>("signalsSeen");
        QTest::addColumn<int>("state");
        QTest::addColumn<qreal>("doneFrac");
        QTest::addColumn<bool>("cancelRequested");
        // Holds one entry for each refused call, in call order. A row with a non-empty list runs
        // only where assertions are off.
        QTest::addColumn<QStringList>("refused");
        const QStringList none;
        // Finishing first raises the progress to the task's full weight, 0.5 here, and then emits
        // finished, so a listener to finished already sees the complete figure.
        const QStringList finished{"progress 0.5", "finished"};
        // Failing and being cancelled both emit this one signal; the state column is what tells
        // the two apart.
        const QStringList canceled{"canceled"};

        // One end.
        QTest::newRow("start, finish") << QStringList{"start", "finish"} << finished << int(T::TASK_FINISHED)
                                       << 0.5 << false << none;
        // The step sets half of the task's own work, and the weight is 0.5, so 0.5 * 0.5 = 0.25 is
        // emitted before the end brings it to 0.5.
        QTest::newRow("start, progress, finish")
            << QStringList{"start", "progress", "finish"} << (QStringList{"progress 0.25"} + finished)
            << int(T::TASK_FINISHED) << 0.5 << false << none;
        QTest::newRow("start, fail") << QStringList{"start", "fail"} << canceled << int(T::TASK_FAILED) << 0.0
                                     << false << none;
        // A failure keeps the progress reached so far: 0.25 is neither raised to the full weight
        // nor set back to 0, and it is not emitted again.
        QTest::newRow("start, progress, fail")
            << QStringList{"start", "progress", "fail"} << QStringList{"progress 0.25", "canceled"}
            << int(T::TASK_FAILED) << 0.25 << false << none;
        QTest::newRow("start, canceled") << QStringList{"start", "canceled"} << canceled << int(T::TASK_CANCELED)
                                         << 0.0 << false << none;
        // Same signal and state as the row before, but the request flag is set, because the end
        // came through cancel() and not from the task's own report.
        QTest::newRow("start, cancel") << QStringList{"start", "cancel"} << canceled << int(T::TASK_CANCELED)
                                       << 0.0 << true << none;
        // Being aborted on account of a sibling ends the task as failed and leaves the request
        // flag false: nobody asked this task itself to cancel.
        QTest::newRow("start, abort") << QStringList{"start", "abort"} << canceled << int(T::TASK_FAILED) << 0.0
                                      << false << none;
        // Some tasks end inside execute() before they have marked themselves running.
        QTest::newRow("finish unstarted") << QStringList{"finish"} << finished << int(T::TASK_FINISHED) << 0.5
                                          << false << none;
        QTest::newRow("fail unstarted") << QStringList{"fail"} << canceled << int(T::TASK_FAILED) << 0.0 << false
                                        << none;
        // Marking a running task as running again is accepted without a signal or a warning; the
        // refusal applies to ended tasks.
        QTest::newRow("start twice, finish") << QStringList{"start", "start", "finish"} << finished
                                             << int(T::TASK_FINISHED) << 0.5 << false << none;

        // No end: requests that do not reach a task that is not running.
        QTest::newRow("idle") << QStringList{} << none << int(T::TASK_IDLE) << 0.0 << false << none;
        QTest::newRow("cancel idle") << QStringList{"cancel"} << none << int(T::TASK_IDLE) << 0.0 << true << none;
        QTest::newRow("abort idle") << QStringList{"abort"} << none << int(T::TASK_IDLE) << 0.0 << false << none;
        // A request made before the start is remembered but does not hold the start back, and
        // starting does not clear it.
        QTest::newRow("cancel idle, start") << QStringList{"cancel", "start"} << none << int(T::TASK_RUNNING)
                                            << 0.0 << true << none;

        // After the end.
        QTest::newRow("finish, finish") << QStringList{"start", "finish", "finish"} << finished
                                        << int(T::TASK_FINISHED) << 0.5 << false << QStringList{"reportFinished"};
        QTest::newRow("finish, fail") << QStringList{"start", "finish", "fail"} << finished << int(T::TASK_FINISHED)
                                      << 0.5 << false << QStringList{"reportFailed"};
        QTest::newRow("finish, canceled") << QStringList{"start", "finish", "canceled"} << finished
                                          << int(T::TASK_FINISHED) << 0.5 << false << QStringList{"reportCanceled"};
        // The late request still sets the flag, yet nothing is refused, since the probe reports an
        // end only while it is running.
        QTest::newRow("finish, cancel") << QStringList{"start", "finish", "cancel"} << finished
                                        << int(T::TASK_FINISHED) << 0.5 << true << none;
        QTest::newRow("finish, abort") << QStringList{"start", "finish", "abort"} << finished
                                       << int(T::TASK_FINISHED) << 0.5 << false << none;
        // Skipping the base's filter makes the probe report a failure on a finished task, which is
        // refused; the row above goes through the filter and gets no warning.
        QTest::newRow("finish, abort directly")
            << QStringList{"start", "finish", "abort directly"} << finished << int(T::TASK_FINISHED) << 0.5 << false
            << QStringList{"reportFailed"};
        QTest::newRow("finish, start") << QStringList{"start", "finish", "start"} << finished
                                       << int(T::TASK_FINISHED) << 0.5 << false << QStringList{"setRunning"};
        QTest::newRow("fail, finish") << QStringList{"start", "fail", "finish"} << canceled << int(T::TASK_FAILED)
                                      << 0.0 << false << QStringList{"reportFinished"};
        QTest::newRow("fail, fail") << QStringList{"start", "fail", "fail"} << canceled << int(T::TASK_FAILED)
                                    << 0.0 << false << QStringList{"reportFailed"};
        QTest::newRow("fail, canceled") << QStringList{"start", "fail", "canceled"} << canceled
                                        << int(T::TASK_FAILED) << 0.0 << false << QStringList{"reportCanceled"};
        // The refused restart leaves the state at failed, so the finish that follows also meets an
        // ended task: two refusals and no new signal.
        QTest::newRow("fail, start, finish")
            << QStringList{"start", "fail", "start", "finish"} << canceled << int(T::TASK_FAILED) << 0.0 << false
            << QStringList{"setRunning", "reportFinished"};
        QTest::newRow("canceled, canceled") << QStringList{"start", "canceled", "canceled"} << canceled
                                            << int(T::TASK_CANCELED) << 0.0 << false << QStringList{"reportCanceled"};
        QTest::newRow("canceled, fail") << QStringList{"start", "canceled", "fail"} << canceled
                                        << int(T::TASK_CANCELED) << 0.0 << false << QStringList{"reportFailed"};
        // The user's cancel stopped it; the work's own end comes later.
        QTest::newRow("cancel, finish") << QStringList{"start", "cancel", "finish"} << canceled
                                        << int(T::TASK_CANCELED) << 0.0 << true << QStringList{"reportFinished"};
        QTest::newRow("cancel, abort") << QStringList{"start", "cancel", "abort"} << canceled
                                       << int(T::TASK_CANCELED) << 0.0 << true << none;
        QTest::newRow("cancel, abort directly")
            << QStringList{"start", "cancel", "abort directly"} << canceled << int(T::TASK_CANCELED) << 0.0 << true
            << QStringList{"reportFailed"};
        QTest::newRow("abort, finish") << QStringList{"start", "abort", "finish"} << canceled
                                       << int(T::TASK_FAILED) << 0.0 << false << QStringList{"reportFinished"};
        QTest::newRow("abort, cancel") << QStringList{"start", "abort", "cancel"} << canceled
                                       << int(T::TASK_FAILED) << 0.0 << true << none;

        // reset() is the one way back.
        QTest::newRow("fail, reset, start, finish")
            << QStringList{"start", "fail", "reset", "start", "finish"}
            << (QStringList{"canceled", "progress 0"} + finished) << int(T::TASK_FINISHED) << 0.5 << false << none;
        // Besides the state, reset() clears the request flag and announces the progress as 0, even
        // though it was already 0 before.
        QTest::newRow("cancel, reset") << QStringList{"start", "cancel", "reset"}
                                       << QStringList{"canceled", "progress 0"} << int(T::TASK_IDLE) << 0.0 << false
                                       << none;
    }

    void orders()
    {
        QFETCH(QStringList, ops);
        QFETCH(QStringList, signalsSeen);
        QFETCH(int, state);
        QFETCH(qreal, doneFrac);
        QFETCH(bool, cancelRequested);
        QFETCH(QStringList, refused);
#ifndef QT_NO_DEBUG
        // QSKIP leaves the current row only, so rows without refusals are still checked with
        // assertions on.
        if (!refused.isEmpty())
            QSKIP("a change after the end asserts in this build (tasks-endtwice-asserts shows it)");
#endif
        // A weight other than 1 makes the task's own fraction and its weighted share differ, so
        // mixing the two up shows in the figures.
        ProbeTask task(nullptr, 0.5);
        // This task is never started; it serves only as the sibling that is passed to the abort
        // steps.
        ProbeTask other(nullptr, 1.0);
        QStringList seen;
        // The three signals write into one list, which also fixes their order relative to each
        // other; separate counters could not show that progress comes before finished.
        connect(&task, &TaskSpecification::updateProgress, [&](qreal p) { seen << "progress " + QString::number(p); });
        connect(&task, &TaskSpecification::finished, [&](TaskSpecification *t) {
            seen << "finished";
            // A failing QCOMPARE returns from the lambda only, but the failure is still recorded.
            // The entry is added first so the list stays complete in that case.
            QCOMPARE(t, &task);
        });
        connect(&task, &TaskSpecification::canceled, [&](TaskSpecification *t) {
            seen << "canceled";
            QCOMPARE(t, &task);
        });

        MessageCapture capture;
        for (const QString &op : ops)
            apply(task, &other, op);

        QCOMPARE(seen, signalsSeen);
        QCOMPARE(task.taskState(), state);
        // Relies on the numeric order of the states: the ended ones are TASK_FINISHED and above,
        // while idle and running lie below it.
        QCOMPARE(task.hasEnded(), state >= TaskSpecification::TASK_FINISHED);
        QCOMPARE(task.doneFrac(), doneFrac);
        QCOMPARE(task.cancelRequested(), cancelRequested);
        QCOMPARE(refusals(capture), refused);
    }

    // A parent hears of a refused end nothing at all, so it neither starts its next step
    // twice nor ends twice itself.
    void refusedEndReachesNoListener()
    {
#ifndef QT_NO_DEBUG
        QSKIP("a second end asserts in this build (tasks-endtwice-asserts shows it)");
#endif
        ProbeTask task(nullptr, 0.5);
        task.execute();
        task.fail();
        // The spies are created after the first end, so its own canceled signal is not counted and
        // the expected total is 0.
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        MessageCapture capture;
        task.finish();
        task.cancelNow();
        task.fail();
        // Counts cannot be negative, so a sum of 0 means that each of the three signals stayed
        // silent.
        QCOMPARE(finished.count() + canceled.count() + progress.count(), 0);
        QCOMPARE(refusals(capture), (QStringList{"reportFinished", "reportCanceled", "reportFailed"}));
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
    }

    void endings_data()
    {
        // 0 calls finish(), 1 calls fail() and any other value calls cancelNow().
        QTest::addColumn<int>("ending");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("finishedSignal");
        QTest::addColumn<qreal>("doneFrac");
        QTest::newRow("finished") << 0 << int(TaskSpecification::TASK_FINISHED) << true << 0.25;
        QTest::newRow("failed") << 1 << int(TaskSpecification::TASK_FAILED) << false << 0.125;
        QTest::newRow("canceled") << 2 << int(TaskSpecification::TASK_CANCELED) << false << 0.125;
    }

    void endings()
    {
        QFETCH(int, ending);
        QFETCH(int, state);
        QFETCH(bool, finishedSignal);
        QFETCH(qreal, doneFrac);

        ProbeTask task(nullptr, 0.25);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        QList<QString> order;
        connect(&task, &TaskSpecification::updateProgress, [&] { order << "progress"; });
        connect(&task, &TaskSpecification::finished, [&] { order << "finished"; });

        task.execute();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_RUNNING));
        task.progress(0.5);
        // Half of a weight of 0.25 is 0.125; a failed or cancelled task must still show this
        // figure at the end, while a finished one moves on to 0.25.
        QCOMPARE(task.doneFrac(), 0.125);
        // Drops the entry made by the half-way step, so the list holds only what the end itself
        // emits.
        order.clear();
        if (ending == 0)
            task.finish();
        else if (ending == 1)
            task.fail();
        else
            task.cancelNow();

        QCOMPARE(task.taskState(), state);
        QCOMPARE(finished.count(), finishedSignal ? 1 : 0);
        QCOMPARE(canceled.count(), finishedSignal ? 0 : 1);
        // Picks the spy for the signal this row expects; its count of 1 was checked just before,
        // so first() has an entry to read.
        QSignalSpy &ended = finishedSignal ? finished : canceled;
        QCOMPARE(ended.first().first().value<TaskSpecification *>(), &task);
        QCOMPARE(task.doneFrac(), doneFrac);
        // Without a finish the last progress value is still the 0.125 of the half-way step.
        QCOMPARE(progress.last().first().toReal(), finishedSignal ? 0.25 : 0.125);
        if (finishedSignal)
            QCOMPARE(order, (QList<QString>{"progress", "finished"}));
    }

    // A task's end carries what the user must hear of it, told once as a message right
    // before the end signal, and gone again after a reset.
    void reasons_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("state");
        QTest::newRow("finished") << "finish" << "" << int(TaskSpecification::TASK_FINISHED);
        QTest::newRow("finished with a warning") << "finish" << "installed, but" << int(TaskSpecification::TASK_FINISHED);
        QTest::newRow("failed") << "fail" << "" << int(TaskSpecification::TASK_FAILED);
        QTest::newRow("failed with a reason") << "fail" << "no space left" << int(TaskSpecification::TASK_FAILED);
        QTest::newRow("cancelled") << "cancel" << "" << int(TaskSpecification::TASK_CANCELED);
    }

    void reasons()
    {
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        QFETCH(int, state);
        ProbeTask task(nullptr, 1.0);
        QStringList order;
        connect(&task, &TaskSpecification::message, [&](const QString &text) { order << "message " + text; });
        connect(&task, &TaskSpecification::finished, [&] { order << "finished"; });
        connect(&task, &TaskSpecification::canceled, [&] { order << "canceled"; });
        task.execute();
        if (ending == "finish")
            task.finishWith(reason);
        else if (ending == "fail")
            task.failWith(reason);
        else
            task.cancelNow();
        QCOMPARE(task.taskState(), state);
        QCOMPARE(task.reason(), reason);
        QStringList expected;
        if (!reason.isEmpty())
            expected << "message " + reason;
        expected << (state == TaskSpecification::TASK_FINISHED ? "finished" : "canceled");
        QCOMPARE(order, expected);
        task.reset();
        QCOMPARE(task.reason(), QString());
    }

    // A failure given no reason is known by the last line the task told before it, as message
    // or error: that line is why, for the box at the end. It is not told again; a finished or
    // cancelled task keeps no reason of what it said.
    void failureTakesTheLastLineTold_data()
    {
        QTest::addColumn<QStringList>("told"); // "m text" a message, "e text" an error
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a message, then the failure") << QStringList{"m Could not rename a to b"} << "fail"
                                                     << "Could not rename a to b";
        QTest::newRow("the last of several") << QStringList{"m Starting", "e Disk full", "m Giving up on x"} << "fail"
                                             << "Giving up on x";
        QTest::newRow("an error last") << QStringList{"m Starting", "e Disk full"} << "fail" << "Disk full";
        QTest::newRow("nothing told") << QStringList() << "fail" << "";
        QTest::newRow("finished after telling") << QStringList{"m Done with x"} << "finish" << "";
        QTest::newRow("cancelled after telling") << QStringList{"m Downloading x"} << "cancel" << "";
    }

    void failureTakesTheLastLineTold()
    {
        QFETCH(QStringList, told);
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        ProbeTask task(nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        for (const QString &line : told) {
            if (line.startsWith("m "))
                emit task.message(line.mid(2));
            else
                emit task.error(line.mid(2));
        }
        const int toldMessages = messages.count();
        if (ending == "fail")
            task.fail();
        else if (ending == "finish")
            task.finish();
        else
            task.cancelNow();
        QCOMPARE(task.reason(), reason);
        QCOMPARE(messages.count(), toldMessages);
        task.reset();
        QCOMPARE(task.reason(), QString());
        task.execute();
        task.fail();
        QCOMPARE(task.reason(), QString());
    }

    void cancelWithoutOverrideKeepsRunning()
    {
        ProbeTask task(nullptr, 1.0);
        // Makes the probe act like a task that adds nothing to the base's cancel(), which by
        // itself records the request and does not end the task.
        task.stopsOnCancel = false;
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        task.cancel();
        QVERIFY(task.cancelRequested());
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_RUNNING));
        QCOMPARE(canceled.count(), 0);
        // An open request does not turn a normal end into a cancelled one: the state becomes
        // finished, not canceled.
        task.finish();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
    }

    void otherTaskCancelled_data()
    {
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<bool>("self");
        QTest::addColumn<bool>("aborts");
        QTest::newRow("running, other") << QStringList{"start"} << false << true;
        QTest::newRow("running, self") << QStringList{"start"} << true << false;
        QTest::newRow("idle") << QStringList{} << false << false;
        QTest::newRow("finished") << QStringList{"start", "finish"} << false << false;
        QTest::newRow("failed") << QStringList{"start", "fail"} << false << false;
    }

    void otherTaskCancelled()
    {
        QFETCH(QStringList, ops);
        QFETCH(bool, self);
        QFETCH(bool, aborts);
        ProbeTask task(nullptr, 1.0);
        // The task must not end when aborted here, because the test is about whether abort() was
        // called and with which task.
        task.failsOnAbort = false;
        ProbeTask other(nullptr, 1.0);
        for (const QString &op : ops)
            apply(task, &other, op);
        // In the self row the task hears of its own cancellation; it must not abort itself in
        // answer to that.
        TaskSpecification *arg = self ? static_cast<TaskSpecification *>(&task) : &other;
        task.otherCancelled(arg);
        // Comparing the whole list checks both that abort() ran exactly once with the cancelled
        // task, and that it did not run in the other rows.
        QCOMPARE(task.aborted, aborts ? QList<TaskSpecification *>{arg} : QList<TaskSpecification *>{});
    }

    void resetAndDownloadFigures()
    {
        ProbeTask task(nullptr, 0.5);
        // With this off, cancel() leaves the task running, so it can gather a request flag,
        // progress of 0.5 and a failed state before reset() has to clear all three.
        task.stopsOnCancel = false;
        task.execute();
        task.cancel();
        task.progress(1.0);
        task.fail();
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.reset();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_IDLE));
        QVERIFY(!task.cancelRequested());
        QCOMPARE(task.doneFrac(), 0.0);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.first().first().toReal(), 0.0);

        // The variables start at values the call must change, so the zeros and false below prove
        // that it writes all four.
        quint64 done = 7, total = 7, speed = 7;
        bool downloading = true;
        task.getDownloadProgress(done, total, speed, downloading);
        QCOMPARE(done, quint64(0));
        QCOMPARE(total, quint64(0));
        QCOMPARE(speed, quint64(0));
        QVERIFY(!downloading);
    }
};

QTEST_GUILESS_MAIN(TestTaskSpecification)
#include "tst_taskspecification.moc"
