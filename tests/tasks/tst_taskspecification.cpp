#include "tasks/taskspecification.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// A task whose outcome the test decides; it records every abort it was asked for.
class ProbeTask : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { m_TaskState = TASK_RUNNING; }
    void abort(TaskSpecification *other) override { aborted.append(other); }
    void progress(qreal f) { setProgress(f); }
    void finish() { reportFinished(); }
    void fail() { reportFailed(); }
    void cancelNow() { reportCanceled(); }
    void otherCancelled(TaskSpecification *t) { onOtherTaskCancelled(t); }
    QList<TaskSpecification *> aborted;
};
} // namespace

class TestTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void endings_data()
    {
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
        QCOMPARE(task.m_TaskState, int(TaskSpecification::TASK_RUNNING));
        task.progress(0.5);
        QCOMPARE(task.m_DoneFrac, 0.125);
        order.clear();
        if (ending == 0)
            task.finish();
        else if (ending == 1)
            task.fail();
        else
            task.cancelNow();

        QCOMPARE(task.m_TaskState, state);
        QCOMPARE(finished.count(), finishedSignal ? 1 : 0);
        QCOMPARE(canceled.count(), finishedSignal ? 0 : 1);
        QSignalSpy &ended = finishedSignal ? finished : canceled;
        QCOMPARE(ended.first().first().value<TaskSpecification *>(), &task);
        QCOMPARE(task.m_DoneFrac, doneFrac);
        QCOMPARE(progress.last().first().toReal(), finishedSignal ? 0.25 : 0.125);
        if (finishedSignal)
            QCOMPARE(order, (QList<QString>{"progress", "finished"}));
    }

    void cancelWithoutOverrideKeepsRunning()
    {
        ProbeTask task(nullptr, 1.0);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        task.cancel();
        QVERIFY(task.m_CancelRequested);
        QCOMPARE(task.m_TaskState, int(TaskSpecification::TASK_RUNNING));
        QCOMPARE(canceled.count(), 0);
        task.finish();
        QCOMPARE(task.m_TaskState, int(TaskSpecification::TASK_FINISHED));
    }

    void otherTaskCancelled_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("self");
        QTest::addColumn<bool>("aborts");
        QTest::newRow("running, other") << int(TaskSpecification::TASK_RUNNING) << false << true;
        QTest::newRow("running, self") << int(TaskSpecification::TASK_RUNNING) << true << false;
        QTest::newRow("idle") << int(TaskSpecification::TASK_IDLE) << false << false;
        QTest::newRow("finished") << int(TaskSpecification::TASK_FINISHED) << false << false;
        QTest::newRow("failed") << int(TaskSpecification::TASK_FAILED) << false << false;
    }

    void otherTaskCancelled()
    {
        QFETCH(int, state);
        QFETCH(bool, self);
        QFETCH(bool, aborts);
        ProbeTask task(nullptr, 1.0);
        ProbeTask other(nullptr, 1.0);
        task.m_TaskState = state;
        TaskSpecification *arg = self ? static_cast<TaskSpecification *>(&task) : &other;
        task.otherCancelled(arg);
        QCOMPARE(task.aborted, aborts ? QList<TaskSpecification *>{arg} : QList<TaskSpecification *>{});
    }

    void resetAndDownloadFigures()
    {
        ProbeTask task(nullptr, 0.5);
        task.execute();
        task.cancel();
        task.progress(1.0);
        task.fail();
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.reset();
        QCOMPARE(task.m_TaskState, int(TaskSpecification::TASK_IDLE));
        QVERIFY(!task.m_CancelRequested);
        QCOMPARE(task.m_DoneFrac, 0.0);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.first().first().toReal(), 0.0);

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
