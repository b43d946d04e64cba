#include "tasks/asynctaskspecification.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>

namespace {

// Where and whether the work objects of a test were destroyed; written on pool threads.
struct Lifetime
{
    // A work object is deleted on its pool thread after its result went out, possibly after
    // the test has already seen the task end: wait for it before this record goes away.
    ~Lifetime() { QThreadPool::globalInstance()->waitForDone(); }

    // Both fields are atomic because a pool thread writes them while the test thread may be
    // reading.
    std::atomic<QThread *> deletedOn{nullptr};
    std::atomic<int> alive{0};
};

class ProbeFunc : public ASyncFunc
{
    Q_OBJECT
public:
    ProbeFunc(bool result, int *resultSlot, QSemaphore *gate, Lifetime *lifetime)
        : m_Result(result)
        , m_ResultSlot(resultSlot)
        , m_Gate(gate)
        , m_Lifetime(lifetime)
    {
        ++m_Lifetime->alive;
    }
    ~ProbeFunc() override
    {
        // Stored before the count drops, so a test that has seen alive reach 0 finds the thread
        // already recorded.
        m_Lifetime->deletedOn = QThread::currentThread();
        --m_Lifetime->alive;
    }

    // With a gate the work stops after its first message until the test releases it. Seeing
    // "first" therefore tells the test that the work is running and cannot end yet.
    bool run() override
    {
        emit message(QStringLiteral("first"));
        if (m_Gate)
            m_Gate->acquire();
        emit progress(0.5);
        emit error(QStringLiteral("trouble"));
        emit message(QStringLiteral("last"));
        *m_ResultSlot = 42; // the task reads it only once the result has arrived
        return m_Result;
    }

    const bool m_Result;
    // Points at m_WorkResult inside the ProbeTask, so the task has to stay alive until run() has
    // returned.
    int *const m_ResultSlot;
    QSemaphore *const m_Gate;
    Lifetime *const m_Lifetime;
};

class ProbeTask : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    ProbeTask(bool result, Lifetime *lifetime, qreal weight = 0.5)
        : ASyncTaskSpecification(nullptr, weight)
        , m_Result(result)
        , m_Lifetime(lifetime)
    {
    }
    ASyncFunc *createFunc() override { return new ProbeFunc(m_Result, &m_WorkResult, m_Gate, m_Lifetime); }
    // Takes the result over on success only: after a failure m_TakenOver stays 0 although run()
    // has already written 42 to m_WorkResult.
    void runDone(bool ok) override
    {
        if (ok)
            m_TakenOver = m_WorkResult;
        ASyncTaskSpecification::runDone(ok);
    }

    bool m_Result;
    Lifetime *m_Lifetime;
    QSemaphore *m_Gate = nullptr;
    int m_WorkResult = 0;
    int m_TakenOver = 0;
};

} // namespace

class TestASyncTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    // A work object is deleted after its result was sent: let it go before the test's
    // Lifetime leaves scope.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void signalsArriveInOrder_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("reason"); // the work's last line, not told again
        QTest::newRow("success") << true << int(TaskSpecification::TASK_FINISHED)
                                 << QStringList{"message first", "progress 0.25", "error trouble", "message last",
                                                "progress 0.5", "finished"}
                                 << "";
        QTest::newRow("failure") << false << int(TaskSpecification::TASK_FAILED)
                                 << QStringList{"message first", "progress 0.25", "error trouble", "message last",
                                                "canceled"}
                                 << "last";
    }

    void signalsArriveInOrder()
    {
        QFETCH(bool, result);
        QFETCH(int, state);
        QFETCH(QStringList, expected);
        QFETCH(QString, reason);
        Lifetime lifetime;
        ProbeTask task(result, &lifetime);
        QStringList seen;
        connect(&task, &TaskSpecification::message, [&](const QString &m) { seen << "message " + m; });
        connect(&task, &TaskSpecification::error, [&](const QString &m) { seen << "error " + m; });
        connect(&task, &TaskSpecification::updateProgress,
                [&](qreal p) { seen << "progress " + QString::number(p); });
        connect(&task, &TaskSpecification::finished, [&] { seen << "finished"; });
        connect(&task, &TaskSpecification::canceled, [&] { seen << "canceled"; });
        QSignalSpy ended(&task, result ? &TaskSpecification::finished : &TaskSpecification::canceled);

        task.execute();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_RUNNING));
        QVERIFY(ended.wait(5000));
        QCOMPARE(seen, expected);
        QCOMPARE(task.taskState(), state);
        QCOMPARE(task.m_TakenOver, result ? 42 : 0);
        QCOMPARE(task.reason(), reason);
        QCOMPARE(ended.first().first().value<TaskSpecification *>(), &task);
    }

    void lateRunDoneChangesNothing_data()
    {
        QTest::addColumn<bool>("runFirst");
        QTest::addColumn<bool>("lateResult");
        QTest::newRow("idle, true") << false << true;
        QTest::newRow("ended, false") << true << false;
        QTest::newRow("ended, true") << true << true;
    }

    void lateRunDoneChangesNothing()
    {
        QFETCH(bool, runFirst);
        QFETCH(bool, lateResult);
        Lifetime lifetime;
        ProbeTask task(true, &lifetime);
        if (runFirst) {
            QSignalSpy finished(&task, &TaskSpecification::finished);
            task.execute();
            QVERIFY(finished.wait(5000));
        }
        const int state = task.taskState();
        const qreal doneFrac = task.doneFrac();
        // These spies are created after the first run, so its signals do not count below.
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        // The qualified call goes past ProbeTask's override and acts like a result that arrives
        // while nothing is running. It must be ignored both before the first start and after the
        // end, whichever result it carries.
        task.ASyncTaskSpecification::runDone(lateResult);
        QCOMPARE(task.taskState(), state);
        QCOMPARE(task.doneFrac(), doneFrac);
        QCOMPARE(finished.count() + canceled.count() + progress.count(), 0);
    }

    void cancelDoesNotStopRunningWork()
    {
        Lifetime lifetime;
        QSemaphore gate;
        ProbeTask task(true, &lifetime);
        // Has to be set before execute(), since createFunc() hands the pointer to the work object
        // once, at construction.
        task.m_Gate = &gate;
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        QVERIFY(messages.wait(5000)); // the work is running and holds at the gate
        // Neither call can interrupt run(): the request is noted, the state stays running, and the
        // result of the work decides the end, so finished comes and not canceled.
        task.cancel();
        task.abort(&task);
        QVERIFY(task.cancelRequested());
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_RUNNING));
        gate.release();
        QVERIFY(finished.wait(5000));
        QCOMPARE(canceled.count(), 0);
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
    }

    void workObjectDeletedOnPoolThread()
    {
        Lifetime lifetime;
        {
            // The inner scope destroys the task while its work object may still exist, so the
            // deletion checked below cannot depend on the task.
            ProbeTask task(true, &lifetime);
            QSignalSpy finished(&task, &TaskSpecification::finished);
            task.execute();
            QVERIFY(finished.wait(5000));
        }
        // Polled, because the work object is deleted at some point after its result was sent.
        QTRY_COMPARE(lifetime.alive.load(), 0);
        QThread *deletedOn = lifetime.deletedOn.load();
        QVERIFY(deletedOn != nullptr);
        QVERIFY(deletedOn != QThread::currentThread());
    }

    void resetWaitsForPool()
    {
        Lifetime lifetime;
        ProbeTask task(true, &lifetime);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QVERIFY(finished.wait(5000));
        // Created after the first run, so the one signal counted below comes from reset().
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.reset();
        // Checked once without polling: reset() itself must have waited until the pool was idle.
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(task.doneFrac(), 0.0);
        QCOMPARE(progress.count(), 1);
        // A reset task must be able to run again; the finished spy has watched both runs, hence
        // the count of 2.
        task.execute();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 2);
    }
};

// The moc file included below is needed because the Q_OBJECT classes are declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestASyncTaskSpecification)
#include "tst_asynctaskspecification.moc"
