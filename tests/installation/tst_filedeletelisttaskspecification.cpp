#include "installation/filedeletelisttaskspecification.h"
#include "installation/installer.h"
#include "installation/installjournal.h"

#include "settings/configuration.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

class TestFileDeleteList : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // files of another. m_Config itself lives on, and only its installation path is replaced.
    void init()
    {
        m_Env.reset(new TestEnv);
        QVERIFY(m_Env->isValid());
        m_Config.m_InstallDir = m_Env->root() + QStringLiteral("/install");
        QVERIFY(QDir().mkpath(m_Config.m_InstallDir));
    }

    void deletesInOrderWithEqualWeights()
    {
        const QString dir = m_Config.m_InstallDir;
        QVERIFY(writeFile(dir + "/old.so", "x"));
        QVERIFY(writeFile(dir + "/plugins/gone/a", "x"));
        QVERIFY(writeFile(dir + "/kept/inner", "x"));
        QList<DeleteEntry> deletes{{"old.so", false}, {"plugins/gone", true}, {"kept", false}, {"missing", false}};
        FileDeleteListTaskSpecification task(&deletes, &m_Config, nullptr, 0.5);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);

        task.execute();
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().first().toString(), QStringLiteral("Starting deleting files"));
        QCOMPARE(task.m_SubTasks.size(), 4);
        for (TaskSpecification *sub : task.m_SubTasks)
            QCOMPARE(sub->m_Weight, 0.25);
        QVERIFY(finished.wait(5000));

        // A directory that is not empty and a missing path fail silently.
        // Named as the user knows them: relative to the installation.
        QCOMPARE(texts(messages),
                 (QStringList{"Starting deleting files", "old.so deleted", "plugins/gone/ deleted, with what it held"}));
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(task.doneFrac(), 0.5);
        QVERIFY(!QFileInfo::exists(dir + "/old.so"));
        QVERIFY(!QFileInfo::exists(dir + "/plugins/gone"));
        QVERIFY(QFileInfo::exists(dir + "/kept/inner"));
    }

    // In the installation step every deletion is journaled and only moved aside until the
    // commit. One that cannot be made fails the step, and the step is undone whole: the
    // update never reports success while a file it should have deleted stays.
    void journaledDeletes_data()
    {
        QTest::addColumn<bool>("oneFails");
        QTest::newRow("all deleted") << false;
        QTest::newRow("the last one cannot be") << true;
    }

    void journaledDeletes()
    {
        QFETCH(bool, oneFails);
        const QString dir = m_Config.m_InstallDir;
        // "_old_" and a name of 252 bytes is longer than any file system allows, also for root.
        const QString longName = QString(252, 'n');
        QVERIFY(writeFile(dir + "/obsolete.txt", "x"));
        QVERIFY(writeFile(dir + "/olddir/old.txt", "x"));
        QVERIFY(writeFile(dir + "/" + longName, "x"));
        QVERIFY(writeFile(dir + "/kept", "x"));
        Installer journal;
        QVERIFY(journal.begin(dir));
        // A replacement made earlier in the same step, undone with it.
        QVERIFY(journal.startFile(dir + "/added.txt"));
        QVERIFY(writeFile(dir + "/added.txt", "new"));
        QStringList before{"kept", "obsolete.txt", "olddir", longName};
        before.sort();
        QList<DeleteEntry> deletes{{"obsolete.txt", false}, {"olddir", true}};
        if (oneFails)
            deletes.append({longName, false});
        FileDeleteListTaskSpecification task(&deletes, &m_Config, nullptr, 0.5, &journal);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy ended(&task, oneFails ? &TaskSpecification::canceled : &TaskSpecification::finished);
        task.execute();
        QVERIFY(ended.count() == 1 || ended.wait(5000));
        QStringList entries = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        entries.sort();
        if (oneFails) {
            QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
            QVERIFY(texts(messages).contains("Could not delete '" + dir + "/" + longName + "'"));
            QVERIFY(texts(messages).contains("rolling back file updates"));
            QCOMPARE(entries, before);
            QVERIFY(!journal.isOpen());
            return;
        }
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(entries, (QStringList{"_old_obsolete.txt", "_old_olddir", "added.txt", "kept", longName,
                                       "update.journal"}));
        QVERIFY(journal.commit());
        entries = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        entries.sort();
        QCOMPARE(entries, (QStringList{"added.txt", "kept", longName}));
    }

    // With no entries there is no subtask to wait for, so finished has to come inside execute, and
    // the count is checked without a wait. The progress is the full weight.
    void emptyListFinishesAtOnce()
    {
        QList<DeleteEntry> deletes;
        FileDeleteListTaskSpecification task(&deletes, &m_Config, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(task.doneFrac(), 1.0);
    }

    void pathsOutsideTheInstallationAreLeftAlone_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("climbing out") << "../outside";
        QTest::newRow("climbing out through a subdirectory") << "sub/../../outside";
        // "@" stands for the sandbox root, which cannot be written here because init makes a new
        // sandbox after the rows are set up.
        QTest::newRow("absolute") << "@/outside";
        QTest::newRow("the installation itself") << ".";
    }

    void pathsOutsideTheInstallationAreLeftAlone()
    {
        QFETCH(QString, entry);
        const QString outside = m_Env->root() + "/outside";
        QVERIFY(writeFile(outside + "/precious", "x"));
        // Also makes "sub" exist, so that "sub/../../outside" is a path the file system can really
        // resolve to the directory outside.
        QVERIFY(writeFile(m_Config.m_InstallDir + "/sub/file", "x"));
        // The first entry asks for a whole directory, so a path wrongly let through would really
        // destroy files. The second is a proper entry and shows that a refused one does not stop
        // the rest.
        QList<DeleteEntry> deletes{{entry.replace("@", m_Env->root()), true}, {"sub/file", false}};
        FileDeleteListTaskSpecification task(&deletes, &m_Config, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QVERIFY(finished.wait(5000));
        QVERIFY(QFileInfo::exists(outside + "/precious"));
        QVERIFY(QFileInfo::exists(m_Config.m_InstallDir));
        QVERIFY(!QFileInfo::exists(m_Config.m_InstallDir + "/sub/file"));
    }

    void resetDropsSubtasks()
    {
        QVERIFY(writeFile(m_Config.m_InstallDir + "/a", "x"));
        QList<DeleteEntry> deletes{{"a", false}};
        FileDeleteListTaskSpecification task(&deletes, &m_Config, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QVERIFY(finished.wait(5000));
        // The task can run again only from idle and with no subtasks left from the first run.
        task.reset();
        QVERIFY(task.m_SubTasks.isEmpty());
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_IDLE));
        task.execute();
        // The file is gone by now, so this deletion fails silently, yet the task has to finish a
        // second time.
        QVERIFY(finished.wait(5000));
        // One and not two: the subtask of the first run was not carried over.
        QCOMPARE(task.m_SubTasks.size(), 1);
    }

private:
    // A pointer, so that init can replace the whole sandbox between tests.
    QScopedPointer<TestEnv> m_Env;
    Configuration m_Config;
};

// Runs with a core application only: the tasks need an event loop but no display.
QTEST_GUILESS_MAIN(TestFileDeleteList)
#include "tst_filedeletelisttaskspecification.moc"
