#include "installation/dircreatetaskspecification.h"
#include "installation/filereplacelisttaskspecification.h"
#include "installation/filereplacetaskspecification.h"
#include "installation/installer.h"
#include "installation/installjournal.h"

#include "installfixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

class TestFileReplaceList : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

    // Returns the state as an int because QCOMPARE wants both operands of one type, which is why
    // the callers cast the TASK_ constants.
    int run(FileReplaceListTaskSpecification &list, QStringList *messages = nullptr)
    {
        const TaskOutcome outcome = runToEnd(list);
        if (messages)
            *messages = outcome.messages;
        return outcome.state;
    }

    // Gives the directories the list made subtasks for, relative to the installation and in the
    // order of m_SubTasks. File subtasks fail the qobject_cast and drop out, so comparing with
    // {"a", "a/b"} also checks that the parent comes first.
    QStringList dirTaskPaths(const FileReplaceListTaskSpecification &list) const
    {
        QStringList paths;
        for (TaskSpecification *sub : list.m_SubTasks)
            if (auto *dir = qobject_cast<DirCreateTaskSpecification *>(sub))
                paths << QDir(m_Fx->config.m_InstallDir).relativeFilePath(dir->m_Path);
        return paths;
    }

private slots:
    // Qt Test calls this before each data row too, so no row sees files left by another. If a
    // check fails here, the test function itself is not run.
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }
    // Waits for the pool's workers, so that none is still running when the next init() destroys
    // this fixture.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void weights_data()
    {
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QStringList>("dirTasks");
        QTest::addColumn<qreal>("dirWeight");
        QTest::addColumn<qreal>("filesWeight"); // all files together; each weighs its share of their bytes
        QTest::newRow("existing directories") << QStringList{"a.txt", "lib/b.so", "lib/c.so"} << QStringList()
                                              << 0.0 << 1.0;
        QTest::newRow("three missing directories")
            << QStringList{"x/a.txt", "y/b.txt", "z/c.txt", "lib/d.so"} << QStringList{"x", "y", "z"} << 0.1 / 3
            << 0.9;
        QTest::newRow("one directory for two files")
            << QStringList{"new/a.txt", "new/b.txt"} << QStringList{"new"} << 0.1 << 0.9;
        QTest::newRow("parent before child")
            << QStringList{"a/b/x.txt", "a/y.txt"} << QStringList{"a", "a/b"} << 0.1 / 2 << 0.9;
    }

    void weights()
    {
        QFETCH(QStringList, targets);
        QFETCH(QStringList, dirTasks);
        QFETCH(qreal, dirWeight);
        QFETCH(qreal, filesWeight);
        QVERIFY(QDir().mkpath(m_Fx->install("lib")));
        productini::UpdatePlan records;
        // Files of different sizes: the i-th holds its name i + 1 times.
        QList<qreal> sizes;
        qreal total = 0;
        for (const QString &t : targets) {
            records.files.push_back(plainRecord(*m_Fx, t));
            const QByteArray bytes = t.toUtf8().repeated(int(records.files.size()));
            QVERIFY(writeFile(m_Fx->session(t), bytes));
            // As the release lists it.
            records.files.back().size = records.files.back().source.size = bytes.size();
            sizes << bytes.size();
            total += bytes.size();
        }
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QStringList said;
        QCOMPARE(run(list, &said), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(dirTaskPaths(list), dirTasks);
        QCOMPARE(list.m_SubTasks.size(), dirTasks.size() + targets.size());
        for (int i = 0; i < list.m_SubTasks.size(); ++i) {
            const qreal expected = i < dirTasks.size() ? dirWeight : filesWeight * sizes.at(i - dirTasks.size()) / total;
            QVERIFY2(qFuzzyCompare(list.m_SubTasks[i]->m_Weight, expected),
                     qPrintable(QString("%1: %2, not %3").arg(i).arg(list.m_SubTasks[i]->m_Weight).arg(expected)));
        }
        QCOMPARE(said.value(0), QString("Starting file updates"));
        QCOMPARE(list.doneFrac(), 0.4);
        for (int i = 0; i < targets.size(); ++i)
            QCOMPARE(readFile(m_Fx->install(targets.at(i))), targets.at(i).toUtf8().repeated(i + 1));
        // Still open: the deletions and the commit follow.
        QVERIFY(journal.isOpen() && !journal.isCommitted());
        QVERIFY(QFileInfo::exists(InstallJournal::journalPath(m_Fx->config.m_InstallDir)));
    }

    void newDirectoriesRemovedInReverse()
    {
        productini::UpdatePlan records{{plainRecord(*m_Fx, "a/b/x.txt"), plainRecord(*m_Fx, "a/y.txt"), plainRecord(*m_Fx, "a/b/missing")}, {}, {}, {}};
        QVERIFY(writeFile(m_Fx->session("a/b/x.txt"), "x"));
        QVERIFY(writeFile(m_Fx->session("a/y.txt"), "y"));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QStringList said;
        QCOMPARE(run(list, &said), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(dirTaskPaths(list), (QStringList{"a", "a/b"}));
        QVERIFY(said.contains("rolling back file updates"));
        // a/b went before a, or removing a would have failed with a warning.
        QCOMPARE(said.filter("warning"), QStringList());
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    // A journal left by a killed run is undone before anything else is changed.
    void interruptedRunUndoneFirst()
    {
        QVERIFY(writeFileMode(m_Fx->install("a.txt"), "old a", 0640));
        {
            InstallJournal killed;
            QVERIFY(killed.open(m_Fx->config.m_InstallDir));
            QVERIFY(killed.record(RollbackData(FILE_CREATE, m_Fx->install("_new_a.txt"))));
            QVERIFY(writeFile(m_Fx->install("_new_a.txt"), "half"));
            QVERIFY(killed.record(RollbackData(FILE_RENAME, m_Fx->install("a.txt"), m_Fx->install("_old_a.txt"))));
            QVERIFY(QFile::rename(m_Fx->install("a.txt"), m_Fx->install("_old_a.txt")));
            killed.close();
        }
        productini::UpdatePlan records{{plainRecord(*m_Fx, "b.txt")}, {}, {}, {}};
        QVERIFY(writeFile(m_Fx->session("b.txt"), "b"));
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QStringList said;
        QCOMPARE(run(list, &said), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(said.filter("warning"), QStringList());
        QCOMPARE(readFile(m_Fx->install("a.txt")), QByteArray("old a"));
        QCOMPARE(modeOf(m_Fx->install("a.txt")), 0640);
        QVERIFY(!QFileInfo::exists(m_Fx->install("_new_a.txt")));
        QCOMPARE(readFile(m_Fx->install("b.txt")), QByteArray("b"));
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
        // The journal now holds this run's step only.
        QCOMPARE(journalText(journal.entries(), m_Fx->config.m_InstallDir),
                 (QStringList{"create _new_b.txt", "create b.txt"}));
    }

    // A journal that cannot be settled blocks the step: nothing is changed.
    void unsettledJournalBlocks()
    {
        QVERIFY(writeFile(m_Fx->install("a.txt"), "old a"));
        {
            InstallJournal killed;
            QVERIFY(killed.open(m_Fx->config.m_InstallDir));
            QVERIFY(killed.record(RollbackData(FILE_RENAME, m_Fx->install("a.txt"), m_Fx->install("_old_a.txt"))));
            QVERIFY(QFile::rename(m_Fx->install("a.txt"), m_Fx->install("_old_a.txt")));
            killed.close();
        }
        // What stands in the way cannot be replaced by a file.
        QVERIFY(writeFile(m_Fx->install("a.txt/inside"), "x"));
        productini::UpdatePlan records{{plainRecord(*m_Fx, "b.txt")}, {}, {}, {}};
        QVERIFY(writeFile(m_Fx->session("b.txt"), "b"));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QStringList said;
        QCOMPARE(run(list, &said), int(TaskSpecification::TASK_FAILED));
        QVERIFY(said.contains("Could not settle the interrupted installation recorded in "
                              + InstallJournal::journalPath(m_Fx->config.m_InstallDir)));
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    void emptyListFinishesAtOnce()
    {
        productini::UpdatePlan records;
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QSignalSpy finished(&list, &TaskSpecification::finished);
        list.execute();
        QCOMPARE(finished.count(), 1);
    }

    // Five files over an installation, one of each kind: a plain copy over the updater, a
    // packed file in a subdirectory, a plain file in new directories, a gzip library and a
    // patched private file. A failure at any position leaves the installation as it was,
    // byte for byte and mode for mode.
    void rollback_data()
    {
        QTest::addColumn<int>("failAt"); // -1: nothing fails
        QTest::newRow("success") << -1;
        // failAt is a zero-based index into the records of rollback(), while the row name counts
        // from one: "failure at 4" carries 3, the gzip library.
        for (int i = 0; i < 5; ++i)
            QTest::newRow(qPrintable(QString("failure at %1").arg(i + 1))) << i;
    }

    void rollback()
    {
        QFETCH(int, failAt);
        QVERIFY(writeFileMode(m_Fx->install("update"), "old updater", 0755));
        QVERIFY(writeFileMode(m_Fx->install("data/readme.txt"), "old readme", 0640));
        QVERIFY(writeFileMode(m_Fx->install("plugins/libkept.so"), "kept", 0755));
        QVERIFY(writeFileMode(m_Fx->install("libfoo.so.5"), "old library", 0755));
        QVERIFY(writeFileMode(m_Fx->install("share/config.ini"), "old config", 0600));
        QVERIFY(QFile::setPermissions(m_Fx->install("data"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadGroup | QFile::ExeGroup));

        const QByteArray library = "new library, unpacked\n";
        const QByteArray readme = "new readme, packed";
        const productini::PlannedFile config = withPatch(
            *m_Fx, packedRecord(*m_Fx, "share/config.ini._lzma2_", "share/config.ini", "new config"),
            "share/config.ini_patch_");
        productini::UpdatePlan records{{plainRecord(*m_Fx, "update"),
                                    packedRecord(*m_Fx, "data/readme.txt._lzma2_", "data/readme.txt", readme),
                                    plainRecord(*m_Fx, "plugins/new/deeper/libnew.so"),
                                    packedRecord(*m_Fx, "libfoo.so.5.gz", "libfoo.so.5", library), config}, {}, {}, {}};
        QVERIFY(writeFileMode(m_Fx->session("update"), "new updater", 0644));
        QVERIFY(writeFile(m_Fx->session("data/readme.txt._lzma2_"), packed(readme)));
        QVERIFY(writeFileMode(m_Fx->session("plugins/new/deeper/libnew.so"), "new plugin", 0644));
        QVERIFY(writeFile(m_Fx->session("libfoo.so.5.gz"), gzipped(library)));
        QVERIFY(writeFile(m_Fx->session("share/config.ini_patch_"), patchBetween("old config", "new config")));
        if (failAt >= 0) {
            if (records.files[failAt].source.production != productini::Production::Copy)
                records.files[failAt].digest = sha512("not what unpacking gives");
            else
                QVERIFY(QFile::remove(m_Fx->session(records.files[failAt].lineKey)));
        }

        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer journal;
        FileReplaceListTaskSpecification list(&records, &journal, &m_Fx->config, nullptr, 0.4);
        QStringList said;
        const int state = run(list, &said);
        QCOMPARE(said.filter("warning"), QStringList());
        if (failAt >= 0) {
            QCOMPARE(state, int(TaskSpecification::TASK_FAILED));
            QVERIFY(said.contains("rolling back file updates"));
            QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
            // Settled: nothing left for a later start to undo.
            QVERIFY(!journal.isOpen());
            QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Fx->config.m_InstallDir)));
            return;
        }
        QVERIFY(journal.commit());
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Fx->config.m_InstallDir)));
        QCOMPARE(state, int(TaskSpecification::TASK_FINISHED));
        QVERIFY(!said.contains("rolling back file updates"));
        QCOMPARE(readFile(m_Fx->install("update")), QByteArray("new updater"));
        QCOMPARE(modeOf(m_Fx->install("update")), 0755);
        QCOMPARE(readFile(m_Fx->install("data/readme.txt")), readme);
        QCOMPARE(modeOf(m_Fx->install("data/readme.txt")), 0640);
        QCOMPARE(readFile(m_Fx->install("plugins/new/deeper/libnew.so")), QByteArray("new plugin"));
        QCOMPARE(modeOf(m_Fx->install("plugins/new/deeper/libnew.so")), 0755);
        QCOMPARE(readFile(m_Fx->install("libfoo.so.5")), library);
        QCOMPARE(modeOf(m_Fx->install("libfoo.so.5")), 0755);
        QCOMPARE(readFile(m_Fx->install("share/config.ini")), QByteArray("new config"));
        QCOMPARE(modeOf(m_Fx->install("share/config.ini")), 0600);
        QCOMPARE(readFile(m_Fx->install("plugins/libkept.so")), QByteArray("kept"));
    }
};

// Starts a QCoreApplication, so no display is needed. The .moc include below is required because a
// class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestFileReplaceList)
#include "tst_filereplacelisttaskspecification.moc"
