// The task base compiled with its assertions on, as in a debug build: a change of state
// after the end stops the program there. Each order runs in a child process of this
// program, which must end on the assertion (or normally, for the orders that are allowed).
#include "tasks/taskspecification.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <sys/resource.h>

#ifdef QT_NO_DEBUG
#error "this test needs the task base's assertions"
#endif

namespace {
const char orderVariable[] = "HRW_TASK_ORDER";

class ProbeTask : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); }
    void finish() { reportFinished(); }
    void fail() { reportFailed(); }
    void cancelNow() { reportCanceled(); }
};

// The child: runs the order named in the environment, telling each step and each end on
// standard output as it happens.
int runOrder(const QString &order)
{
    // The abort this test expects leaves no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    ProbeTask task(nullptr, 1.0);
    QObject::connect(&task, &TaskSpecification::finished, [] { std::printf("finished\n"); });
    QObject::connect(&task, &TaskSpecification::canceled, [] { std::printf("canceled\n"); });
    for (const QString &op : order.split(',')) {
        std::printf("%s\n", qPrintable(op));
        std::fflush(stdout);
        if (op == "start")
            task.execute();
        else if (op == "finish")
            task.finish();
        else if (op == "fail")
            task.fail();
        else if (op == "canceled")
            task.cancelNow();
        else if (op == "reset")
            task.reset();
        else
            return 2;
        std::fflush(stdout);
    }
    return 0;
}
} // namespace

class TestEndTwiceAsserts : public QObject
{
    Q_OBJECT
private slots:
    void orders_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("refused"); // the function that asserts, or empty
        QTest::addColumn<QStringList>("output");
        QTest::newRow("finish once") << "start,finish" << "" << QStringList{"start", "finish", "finished"};
        QTest::newRow("fail unstarted") << "fail" << "" << QStringList{"fail", "canceled"};
        QTest::newRow("fail, reset, finish")
            << "start,fail,reset,start,finish" << ""
            << QStringList{"start", "fail", "canceled", "reset", "start", "finish", "finished"};
        QTest::newRow("finish, finish") << "start,finish,finish" << "reportFinished"
                                        << QStringList{"start", "finish", "finished", "finish"};
        QTest::newRow("finish, fail") << "start,finish,fail" << "reportFailed"
                                      << QStringList{"start", "finish", "finished", "fail"};
        QTest::newRow("fail, canceled") << "start,fail,canceled" << "reportCanceled"
                                        << QStringList{"start", "fail", "canceled", "canceled"};
        QTest::newRow("canceled, finish") << "start,canceled,finish" << "reportFinished"
                                          << QStringList{"start", "canceled", "canceled", "finish"};
        QTest::newRow("finish, start") << "start,finish,start" << "setRunning"
                                       << QStringList{"start", "finish", "finished", "start"};
    }

    void orders()
    {
        QFETCH(QString, order);
        QFETCH(QString, refused);
        QFETCH(QStringList, output);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(orderVariable, order);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        // Nothing after the refused step: the program stopped inside it.
        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), output);
        if (refused.isEmpty()) {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            QVERIFY2(!err.contains("ASSERT"), qPrintable(err));
        } else {
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            QVERIFY2(err.contains(QString("ProbeTask: %1 after it ended in state").arg(refused)), qPrintable(err));
            QVERIFY2(err.contains(QString("ASSERT failure in %1: \"a task changes its state after it has ended\"")
                                      .arg(refused)),
                     qPrintable(err));
        }
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(orderVariable))
        return runOrder(qEnvironmentVariable(orderVariable));
    TestEndTwiceAsserts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtwiceasserts.moc"
