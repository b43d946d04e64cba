#include "installation/installjournal.h"

#include "installfixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <functional>

// The journal on disk and the recovery after a kill: the installation step of three files
// (one replaced executable, one new file in new directories, one replaced private file) is
// played step by step as the replace list makes its changes, cut off after each step, and
// recovered. Before the commit line the old version must come back, after it the new one
// must stay; never a moved-aside file, an unfinished temporary file or the journal left.
class TestInstallJournal : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

    QString journal() const { return InstallJournal::journalPath(m_Fx->config.m_TempDir); }

    struct Step
    {
        const char *what;
        std::function<bool(InstallJournal &)> act;
    };

    QList<Step> steps()
    {
        InstallFixture *fx = m_Fx.get();
        auto in = [fx](const char *rel) { return fx->install(QLatin1String(rel)); };
        auto rename = [in](const char *from, const char *to) {
            return [in, from, to](InstallJournal &) { return QFile::rename(in(from), in(to)); };
        };
        auto write = [in](const char *rel, QByteArray content, int mode) {
            return [in, rel, content, mode](InstallJournal &) { return writeFileMode(in(rel), content, mode); };
        };
        auto remove = [in](const char *rel) { return [in, rel](InstallJournal &) { return QFile::remove(in(rel)); }; };
        auto mkdir = [in](const char *rel) { return [in, rel](InstallJournal &) { return QDir().mkdir(in(rel)); }; };
        return {
            {"dir line new", [in](InstallJournal &j) { return j.dirCreate(in("new")); }},
            {"dir line new/sub", [in](InstallJournal &j) { return j.dirCreate(in("new/sub")); }},
            {"mkdir new", mkdir("new")},
            {"mkdir new/sub", mkdir("new/sub")},
            {"aside line a", [in](InstallJournal &j) { return j.moveAside(in("a.bin"), in("_old_a.bin")); }},
            {"file line a", [in](InstallJournal &j) { return j.fileCreate(in("a.bin")); }},
            {"move a aside", rename("a.bin", "_old_a.bin")},
            // The engine writes beside the destination and renames; a kill can leave its file.
            {"a's temporary begun", write("a.bin.tmp4242.7.0", "ne", 0600)},
            {"a's temporary renamed", rename("a.bin.tmp4242.7.0", "a.bin")},
            {"a half written", write("a.bin", "ne", 0644)},
            {"a written", write("a.bin", "new a", 0755)},
            {"file line b", [in](InstallJournal &j) { return j.fileCreate(in("new/sub/b txt")); }},
            {"b half written", write("new/sub/b txt", "new", 0644)},
            {"b written", write("new/sub/b txt", "new b", 0755)},
            {"aside line c", [in](InstallJournal &j) { return j.moveAside(in("c.ini"), in("_old_c.ini")); }},
            {"file line c", [in](InstallJournal &j) { return j.fileCreate(in("c.ini")); }},
            {"move c aside", rename("c.ini", "_old_c.ini")},
            {"c written", write("c.ini", "new c", 0600)},
            {"commit", [](InstallJournal &j) { return j.commit(); }},
            {"remove moved-aside a", remove("_old_a.bin")},
            {"remove moved-aside c", remove("_old_c.ini")},
            {"discard", [](InstallJournal &j) { j.discard(); return true; }},
        };
    }

    void installVersion(int v)
    {
        QVERIFY(writeFileMode(m_Fx->install("keep.txt"), "kept", 0644));
        // Named like, but not as, the engine's temporary files: part of both versions.
        QVERIFY(writeFileMode(m_Fx->install("a.bin.tmp12.3"), "kept too", 0644));
        QVERIFY(writeFileMode(m_Fx->install("a.bin.tmp12.3.4.5"), "kept too", 0644));
        if (v == 1) {
            QVERIFY(writeFileMode(m_Fx->install("a.bin"), "old a", 0755));
            QVERIFY(writeFileMode(m_Fx->install("c.ini"), "old c", 0600));
        } else {
            QVERIFY(writeFileMode(m_Fx->install("a.bin"), "new a", 0755));
            QVERIFY(writeFileMode(m_Fx->install("c.ini"), "new c", 0600));
            QVERIFY(writeFileMode(m_Fx->install("new/sub/b txt"), "new b", 0755));
            QVERIFY(QFile::setPermissions(m_Fx->install("new"), QFile::permissions(m_Fx->install("new/sub"))));
        }
    }

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }
    // Gone before the next one is made: each points the temporary directory at its own.
    void cleanup() { m_Fx.reset(); }

    void killedAfterEachStep_data()
    {
        QTest::addColumn<int>("done");
        const QList<Step> all = steps();
        for (int k = 0; k <= all.size(); ++k)
            QTest::newRow(k ? all[k - 1].what : "nothing") << k;
    }

    void killedAfterEachStep()
    {
        QFETCH(int, done);
        const QList<Step> all = steps();
        const int commitStep = 19;
        QCOMPARE(QString(all[commitStep - 1].what), QString("commit"));

        installVersion(2);
        const QStringList newVersion = snapshot(m_Fx->config.m_InstallDir);
        QVERIFY(QDir(m_Fx->config.m_InstallDir).removeRecursively());
        QVERIFY(QDir().mkpath(m_Fx->config.m_InstallDir));
        installVersion(1);
        const QStringList oldVersion = snapshot(m_Fx->config.m_InstallDir);

        {
            InstallJournal j;
            QVERIFY(j.open(m_Fx->config.m_TempDir));
            for (int i = 0; i < done; ++i)
                QVERIFY2(all[i].act(j), all[i].what);
            // While it is being written, nobody else may act on it.
            if (done < all.size()) {
                QStringList said;
                QCOMPARE(InstallJournal::recover(m_Fx->config.m_TempDir, &said), InstallJournal::Busy);
                QCOMPARE(said, QStringList());
            }
            // Killed: the lock goes with the process, the file stays.
            j.close();
        }
        // A line the kill cut short was never acted upon.
        if (done < all.size()) {
            QFile f(journal());
            QVERIFY(f.open(QIODevice::Append));
            f.write("file " + QFile::encodeName(m_Fx->install("keep.txt")).toPercentEncoding("/"));
        }

        const InstallJournal::Recovery expected = done == all.size() ? InstallJournal::NoJournal
                                                  : done >= commitStep ? InstallJournal::Completed
                                                                       : InstallJournal::RolledBack;
        QCOMPARE(InstallJournal::recover(m_Fx->config.m_TempDir), expected);
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), done >= commitStep ? newVersion : oldVersion);
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
        QVERIFY(!QFileInfo::exists(journal()));
        // Once settled, a second start finds nothing to do.
        QCOMPARE(InstallJournal::recover(m_Fx->config.m_TempDir), InstallJournal::NoJournal);
    }

    // A step that cannot be undone keeps the journal for the next start, which finishes the job.
    void failedUndoKeepsTheJournal()
    {
        installVersion(1);
        const QStringList oldVersion = snapshot(m_Fx->config.m_InstallDir);
        InstallJournal j;
        QVERIFY(j.open(m_Fx->config.m_TempDir));
        QVERIFY(j.dirCreate(m_Fx->install("new")));
        QVERIFY(j.fileCreate(m_Fx->install("new/b")));
        j.close();
        // Something that is no file stands where the new file was to be written.
        QVERIFY(writeFile(m_Fx->install("new/b/in the way"), "x"));
        QStringList said;
        QCOMPARE(InstallJournal::recover(m_Fx->config.m_TempDir, &said), InstallJournal::Incomplete);
        QCOMPARE(said.filter("remove " + m_Fx->install("new/b") + ":").size(), 1);
        QVERIFY(QFileInfo::exists(journal()));
        QVERIFY(QDir(m_Fx->install("new/b")).removeRecursively());
        QCOMPARE(InstallJournal::recover(m_Fx->config.m_TempDir), InstallJournal::RolledBack);
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), oldVersion);
        QVERIFY(!QFileInfo::exists(journal()));
    }
};

QTEST_GUILESS_MAIN(TestInstallJournal)
#include "tst_installjournal.moc"
