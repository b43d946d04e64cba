#include "installation/prepostinstalllisttaskspecification.h"
#include "installation/prepostinstalltaskspecification.h"

#include "installfixture.h"
#include "signaltexts.h"

#include <QDir>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <cerrno>
#include <csignal>

namespace {
// Stands in for the main window.
class RebootReceiver : public QObject
{
    Q_OBJECT
public:
    // Carries over from one test to the next unless init() sets it back to zero.
    int requests = 0;
public slots:
    void onRebootWithConfirmation() { ++requests; }
};

// What the session directory holds as downloaded: no execute permission.
bool writeCommand(const QString &path, const QByteArray &body)
{
    const QByteArray script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                              "echo \"${0##*/}\" >> \"${0%/*}/order\"\n" + body + "\n";
    // setPermissions() replaces the whole mode, so no execute bit is left and the task has to add
    // one itself; command() checks that it did.
    return writeFile(path, script) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// The arguments a command was started with; null when it never ran.
QStringList startedWith(const QString &program)
{
    // A program that never ran gives the single entry "(not started)", which differs from the
    // empty list of one started without arguments.
    const QString file = program + ".args";
    if (!QFileInfo::exists(file))
        return QStringList{"(not started)"};
    // The shell's redirection creates the file even when the loop prints nothing, so an empty file
    // means no arguments. Otherwise the last newline is cut first, or split() would add an empty
    // entry: "--a\n--b=c\n" becomes "--a" and "--b=c".
    QString text = QString::fromLocal8Bit(readFile(file));
    text.chop(1);
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Expected texts may end in "*": the rest of the line is Qt's own error text.
bool textsMatch(const QStringList &actual, const QStringList &expected)
{
    // Equal sizes also keep expected[i] within range in the loop.
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        const QString &e = expected[i];
        // The star counts in e.size(), so the actual text needs at least two characters after the
        // fixed part: "Failed to start cmd: *" has 22, and a match must have 23 or more.
        if (e.endsWith('*') ? !(actual[i].startsWith(e.chopped(1)) && actual[i].size() > e.size())
                            : actual[i] != e)
            return false;
    }
    return true;
}
} // namespace

class TestPrePostInstall : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;
    RebootReceiver m_Window;

    QString program(const QString &command) const { return m_Fx->session(command); }
    QStringList order() const
    {
        QString text = QString::fromLocal8Bit(readFile(m_Fx->session("order")));
        text.chop(1);
        return text.isEmpty() ? QStringList() : text.split('\n');
    }

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
        m_Window.requests = 0;
        connect(&m_Fx->config, &Configuration::rebootRequested, &m_Window, &RebootReceiver::onRebootWithConfirmation);
    }
    // Waits until the global thread pool is idle, so that no job there can still use the fixture
    // when the next init() replaces it.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void command_data()
    {
        QTest::addColumn<QByteArray>("body"); // empty: no such program
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("required");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("started"); // the arguments it saw
        QTest::addColumn<int>("reboots");

        // The marker startedWith() returns for a missing .args file; rows whose program runs
        // without arguments expect an empty list instead.
        const QStringList none{"(not started)"};
        const QStringList runs{"Starting cmd"};
        const QStringList done{"Starting cmd", "cmd completed sucessfully"};
        const QStringList one{"Starting cmd", "Failed to complete cmd, exit code: 1"};
        const QStringList missing{"Starting cmd", "Failed to start cmd: *"};
        // The configured arguments reach the program with "--" in front: "b=c" arrives as "--b=c".
        QTest::newRow("arguments") << QByteArray("exit 0") << QStringList{"a", "b=c"} << true << true << done
                                   << QStringList{"--a", "--b=c"} << 0;
        QTest::newRow("exit 0") << QByteArray("exit 0") << QStringList() << true << true << done << QStringList()
                                << 0;
        QTest::newRow("exit 1 required") << QByteArray("exit 1") << QStringList() << true << false << one
                                         << QStringList() << 0;
        QTest::newRow("exit 1 optional") << QByteArray("exit 1") << QStringList() << false << true << one
                                         << QStringList() << 0;
        // Only exit code 1 has a failure text of its own. Code 2 and a crash add nothing after the
        // starting line, and the required flag alone decides whether the task fails.
        QTest::newRow("exit 2 required") << QByteArray("exit 2") << QStringList() << true << false << runs
                                         << QStringList() << 0;
        QTest::newRow("exit 2 optional") << QByteArray("exit 2") << QStringList() << false << true << runs
                                         << QStringList() << 0;
        // A process's exit status keeps only its low eight bits on Unix, so the parent sees 1010 &
        // 255 = 242. The task must still take it as success with a reboot request.
        QTest::newRow("exit 1010") << QByteArray("exit 1010") << QStringList() << true << true
                                   << QStringList{"Starting cmd", "cmd completed sucessfully, reboot required"}
                                   << QStringList() << 1;
        QTest::newRow("crash required") << QByteArray("kill -SEGV $$") << QStringList() << true << false << runs
                                        << QStringList() << 0;
        QTest::newRow("crash optional") << QByteArray("kill -SEGV $$") << QStringList() << false << true << runs
                                        << QStringList() << 0;
        // An optional program that cannot be started still gives the message, but the task
        // finishes.
        QTest::newRow("missing required") << QByteArray() << QStringList() << true << false << missing << none << 0;
        QTest::newRow("missing optional") << QByteArray() << QStringList() << false << true << missing << none << 0;
    }

    void command()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, args);
        QFETCH(bool, required);
        QFETCH(bool, ok);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, started);
        QFETCH(int, reboots);
        if (!body.isEmpty())
            QVERIFY(writeCommand(program("cmd"), body));

        // The task gets the address of this entry, so the entry is declared first and outlives it.
        const InstallCommand entry{"cmd", args, required};
        PrePostInstallTaskSpecification task(&entry, &m_Fx->config, nullptr, 0.1);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QVERIFY2(textsMatch(outcome.messages, messages), qPrintable(outcome.messages.join(" | ")));
        QCOMPARE(startedWith(program("cmd")), started);
        QCOMPARE(m_Window.requests, reboots);
        if (!body.isEmpty())
            QVERIFY(QFile::permissions(program("cmd")) & QFile::ExeOwner);
    }

    // A command that does not end in time is stopped and counts as crashed.
    void commandThatDoesNotEnd_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("required");
        QTest::addColumn<bool>("ok");
        QTest::newRow("ends when asked, required") << QByteArray("exec sleep 600") << true << false;
        QTest::newRow("ends when asked, optional") << QByteArray("exec sleep 600") << false << true;
        QTest::newRow("ignores the request, killed")
            << QByteArray("trap '' TERM\nwhile :; do sleep 0.2; done") << true << false;
    }

    void commandThatDoesNotEnd()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, required);
        QFETCH(bool, ok);
        QVERIFY(writeCommand(program("cmd"), "echo $$ > \"$0.pid\"\n" + body));
        const InstallCommand entry{"cmd", {}, required};
        PrePostInstallTaskSpecification task(&entry, &m_Fx->config, nullptr, 0.1, std::chrono::milliseconds(1500));
        QElapsedTimer clock;
        clock.start();
        const TaskOutcome outcome = runToEnd(task);
        const qint64 took = clock.elapsed();
        QCOMPARE(outcome.state, int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QCOMPARE(outcome.messages, (QStringList{"Starting cmd", "cmd had not ended after 1.5 seconds and was stopped"}));
        // The limit, then at most as long again before the kill.
        QVERIFY2(took >= 1500 && took < 10000, qPrintable(QString::number(took)));
        const int pid = readFile(program("cmd") + ".pid").trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, 0) != 0 && errno == ESRCH);
    }

    void commandsMayRunForHalfAnHour()
    {
        const InstallCommand entry{"cmd", {}, true};
        PrePostInstallTaskSpecification task(&entry, &m_Fx->config, nullptr, 0.1);
        QCOMPARE(task.m_TimeLimit, std::chrono::milliseconds(std::chrono::minutes(30)));
        std::unique_ptr<ASyncFunc> func(task.createFunc());
        QCOMPARE(static_cast<PrePostInstallFunc *>(func.get())->m_TimeLimit, task.m_TimeLimit);
    }

    void rebootRequestWithoutWindowGoesNowhere()
    {
        // Takes away the connection made in init(). The spy then shows that the signal is still
        // emitted once and that the task finishes with nobody acting on it.
        disconnect(&m_Fx->config, &Configuration::rebootRequested, &m_Window, nullptr);
        QSignalSpy requested(&m_Fx->config, &Configuration::rebootRequested);
        QVERIFY(writeCommand(program("cmd"), "exit 1010"));
        const InstallCommand entry{"cmd", {}, true};
        PrePostInstallTaskSpecification task(&entry, &m_Fx->config, nullptr, 0.1);
        QCOMPARE(runToEnd(task).state, int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(requested.count(), 1);
        QCOMPARE(m_Window.requests, 0);
    }

    void programOutsideTheSessionDirectoryIsNotStarted()
    {
        // A real script exists here, so the refusal comes from its location and not from a missing
        // program.
        const QString outside = m_Fx->env->tempDir() + "/cmd";
        QVERIFY(writeCommand(outside, "exit 0"));
        const InstallCommand entry{"../cmd", {}, true};
        PrePostInstallTaskSpecification task(&entry, &m_Fx->config, nullptr, 0.1);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(TaskSpecification::TASK_FAILED));
        QCOMPARE(outcome.messages,
                 (QStringList{"Starting ../cmd", "Failed to start ../cmd: not in the session directory"}));
        QCOMPARE(startedWith(outside), QStringList{"(not started)"});
    }

    void emptyListEmitsNothingAndFinishesAtOnce()
    {
        QList<InstallCommand> commands;
        PrePostInstallListTaskSpecification list(&commands, &m_Fx->config, nullptr, 0.1);
        QSignalSpy spy(&list, &TaskSpecification::message);
        QSignalSpy finished(&list, &TaskSpecification::finished);
        // With no commands the list finishes inside execute(), without an event loop and without
        // the "Starting install condition" line, and reports its full weight as done.
        list.execute();
        QCOMPARE(finished.count(), 1);
        QVERIFY(spy.isEmpty());
        QCOMPARE(list.doneFrac(), 0.1);
    }

    void listRunsInOrderAndEachWeighsATenth()
    {
        for (const char *name : {"one", "two", "three"})
            QVERIFY(writeCommand(program(name), "exit 0"));
        QList<InstallCommand> commands{{"one", {}, true}, {"two", {"x"}, true}, {"three", {}, false}};
        PrePostInstallListTaskSpecification list(&commands, &m_Fx->config, nullptr, 1.0);
        QSignalSpy spy(&list, &TaskSpecification::message);
        QSignalSpy progress(&list, &TaskSpecification::updateProgress);
        QSignalSpy finished(&list, &TaskSpecification::finished);
        list.execute();
        // wait() sees only a signal emitted after it is called, so a list with commands must not
        // finish inside execute().
        QVERIFY(finished.wait(20000));

        QCOMPARE(order(), (QStringList{"one", "two", "three"}));
        QCOMPARE(texts(spy), (QStringList{"Starting install condition", "Starting one", "one completed sucessfully",
                                          "Starting two", "two completed sucessfully", "Starting three",
                                          "three completed sucessfully"}));
        QCOMPARE(startedWith(program("two")), QStringList{"--x"});
        for (TaskSpecification *sub : list.m_SubTasks)
            QCOMPARE(sub->m_Weight, 0.1);
        // The list's own fraction reaches 0.3 before finishing reports its full weight.
        QVERIFY(progress.size() >= 2);
        // The entry before the last is the sum of the three finished commands, 0.1 each. In
        // floating point that sum is not exactly 0.3, hence the fuzzy comparison; finishing then
        // jumps to the list's weight of 1.0.
        QVERIFY(qFuzzyCompare(progress.at(progress.size() - 2).first().toReal(), 0.3));
        QCOMPARE(progress.last().first().toReal(), 1.0);
    }

    void listStopsAtTheFirstRequiredFailure()
    {
        QVERIFY(writeCommand(program("one"), "exit 1"));
        QVERIFY(writeCommand(program("two"), "exit 2"));
        QVERIFY(writeCommand(program("three"), "exit 0"));
        // The first failure is optional, so the list goes on. The second is required and cancels
        // it, which leaves the third subtask created but idle.
        QList<InstallCommand> commands{{"one", {}, false}, {"two", {}, true}, {"three", {}, true}};
        PrePostInstallListTaskSpecification list(&commands, &m_Fx->config, nullptr, 0.1);
        QSignalSpy spy(&list, &TaskSpecification::message);
        QSignalSpy canceled(&list, &TaskSpecification::canceled);
        list.execute();
        QVERIFY(canceled.wait(20000));

        QCOMPARE(list.taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(order(), (QStringList{"one", "two"}));
        QCOMPARE(texts(spy), (QStringList{"Starting install condition", "Starting one",
                                          "Failed to complete one, exit code: 1", "Starting two"}));
        QCOMPARE(list.m_SubTasks.at(2)->taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(startedWith(program("three")), QStringList{"(not started)"});
    }
};

QTEST_GUILESS_MAIN(TestPrePostInstall)
#include "tst_prepostinstall.moc"
