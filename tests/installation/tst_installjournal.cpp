#include "installation/installjournal.h"

#include "installfixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

// The journal on disk and the recovery after a kill: the installation step of five changes
// (a replaced executable kept as a second name, a new file in new directories, a replaced
// private file moved aside, a deleted directory and a deleted file) is played step by step
// as the installation tasks make it, cut off after each step, and recovered. Before the
// commit line the old version must come back, after it the new one must stay; never a file
// kept aside, a temporary or unfinished file, or the journal left.
class TestInstallJournal : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

    QString installDir() const { return m_Fx->config.m_InstallDir; }
    QString journal() const { return InstallJournal::journalPath(installDir()); }

    struct Step
    {
        const char *what;
        std::function<bool(InstallJournal &)> act;
    };

    QList<Step> steps()
    {
        InstallFixture *fx = m_Fx.get();
        auto in = [fx](const char *rel) { return fx->install(QLatin1String(rel)); };
        // Over whatever is there, as the installation does.
        auto rename = [in](const char *from, const char *to) {
            return [in, from, to](InstallJournal &) {
                return ::rename(QFile::encodeName(in(from)).constData(), QFile::encodeName(in(to)).constData()) == 0;
            };
        };
        auto link = [in](const char *from, const char *to) {
            return [in, from, to](InstallJournal &) {
                return ::link(QFile::encodeName(in(from)).constData(), QFile::encodeName(in(to)).constData()) == 0;
            };
        };
        auto write = [in](const char *rel, QByteArray content, int mode) {
            return [in, rel, content, mode](InstallJournal &) { return writeFileMode(in(rel), content, mode); };
        };
        auto remove = [in](const char *rel) { return [in, rel](InstallJournal &) { return QFile::remove(in(rel)); }; };
        auto mkdir = [in](const char *rel) { return [in, rel](InstallJournal &) { return QDir().mkdir(in(rel)); }; };
        auto created = [in](int op, const char *rel) {
            return [in, op, rel](InstallJournal &j) { return j.record(RollbackData(op, in(rel))); };
        };
        auto moved = [in](int op, const char *from, const char *to) {
            return [in, op, from, to](InstallJournal &j) { return j.record(RollbackData(op, in(from), in(to))); };
        };
        return {
            {"dir line new", created(DIR_CREATE, "new")},
            {"mkdir new", mkdir("new")},
            {"dir line new/sub", created(DIR_CREATE, "new/sub")},
            {"mkdir new/sub", mkdir("new/sub")},
            // a.bin: produced beside it by the engine, checked, kept as a second name, moved in.
            {"file line _new_a", created(FILE_CREATE, "_new_a.bin")},
            {"a's writer begun", write("_new_a.bin.tmp4242.7.0", "ne", 0600)},
            {"a's writer wrote it all", write("_new_a.bin.tmp4242.7.0", "new a", 0600)},
            {"a's writer done", rename("_new_a.bin.tmp4242.7.0", "_new_a.bin")},
            {"a's mode set", [in](InstallJournal &) { return QFile::setPermissions(in("_new_a.bin"), QFile::permissions(in("a.bin"))); }},
            {"aside line a", moved(FILE_RENAME, "a.bin", "_old_a.bin")},
            {"a kept as a second name", link("a.bin", "_old_a.bin")},
            {"a moved in", rename("_new_a.bin", "a.bin")},
            // b txt: new, in the new directories.
            {"file line _new_b", created(FILE_CREATE, "new/sub/_new_b txt")},
            {"b half written", write("new/sub/_new_b txt", "new", 0644)},
            {"b written", write("new/sub/_new_b txt", "new b", 0644)},
            {"file line b", created(FILE_CREATE, "new/sub/b txt")},
            {"b moved in", rename("new/sub/_new_b txt", "new/sub/b txt")},
            // c.ini: on a file system without hard links, moved aside for the moment of the rename.
            {"file line _new_c", created(FILE_CREATE, "_new_c.ini")},
            {"c written", write("_new_c.ini", "new c", 0600)},
            {"aside line c", moved(FILE_RENAME, "c.ini", "_old_c.ini")},
            {"c moved aside", rename("c.ini", "_old_c.ini")},
            {"c moved in", rename("_new_c.ini", "c.ini")},
            {"delete line d", moved(FILE_DELETE, "d", "_old_d")},
            {"d moved aside", rename("d", "_old_d")},
            {"delete line e", moved(FILE_DELETE, "e.txt", "_old_e.txt")},
            {"e moved aside", rename("e.txt", "_old_e.txt")},
            {"commit", [](InstallJournal &j) { return j.commit(); }},
            {"remove kept a", remove("_old_a.bin")},
            {"remove kept c", remove("_old_c.ini")},
            {"complete", [](InstallJournal &j) { return j.complete(); }},
        };
    }

    void installVersion(int v)
    {
        QVERIFY(writeFileMode(m_Fx->install("keep.txt"), "kept", 0644));
        // Named like, but not as, the engine's temporary files: part of both versions.
        QVERIFY(writeFileMode(m_Fx->install("_new_a.bin.tmp12.3"), "kept too", 0644));
        QVERIFY(writeFileMode(m_Fx->install("a.bin.tmp12.3.4"), "kept too", 0644));
        if (v == 1) {
            QVERIFY(writeFileMode(m_Fx->install("a.bin"), "old a", 0755));
            QVERIFY(writeFileMode(m_Fx->install("c.ini"), "old c", 0600));
            QVERIFY(writeFileMode(m_Fx->install("d/inner/x"), "in d", 0644));
            QVERIFY(writeFileMode(m_Fx->install("e.txt"), "gone in 2", 0644));
        } else {
            QVERIFY(writeFileMode(m_Fx->install("a.bin"), "new a", 0755));
            QVERIFY(writeFileMode(m_Fx->install("c.ini"), "new c", 0600));
            QVERIFY(QDir().mkdir(m_Fx->install("new")));
            QVERIFY(QDir().mkdir(m_Fx->install("new/sub")));
            QVERIFY(writeFileMode(m_Fx->install("new/sub/b txt"), "new b", 0644));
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
        QTest::addColumn<bool>("rebooted"); // the session's temporary directory is gone too
        const QList<Step> all = steps();
        for (int k = 0; k <= all.size(); ++k) {
            const QString what = k ? all[k - 1].what : "nothing";
            QTest::newRow(qPrintable(what)) << k << false;
            QTest::newRow(qPrintable(what + ", rebooted")) << k << true;
        }
    }

    void killedAfterEachStep()
    {
        QFETCH(int, done);
        QFETCH(bool, rebooted);
        const QList<Step> all = steps();
        int commitStep = 0;
        while (QString(all[commitStep].what) != "commit")
            ++commitStep;
        ++commitStep;

        installVersion(2);
        const QStringList newVersion = snapshot(installDir());
        QVERIFY(QDir(installDir()).removeRecursively());
        QVERIFY(QDir().mkpath(installDir()));
        installVersion(1);
        const QStringList oldVersion = snapshot(installDir());

        {
            InstallJournal j;
            QVERIFY(j.open(installDir()));
            for (int i = 0; i < done; ++i)
                QVERIFY2(all[i].act(j), all[i].what);
            // While it is being written, nobody else may act on it.
            if (done < all.size()) {
                QStringList said;
                QCOMPARE(InstallJournal::recover(installDir(), &said), InstallJournal::Busy);
                QCOMPARE(said, QStringList());
            }
            // Killed: the lock goes with the process, the file stays.
        }
        // A line the kill cut short was never acted upon.
        if (done < all.size()) {
            QFile f(journal());
            QVERIFY(f.open(QIODevice::Append));
            f.write("delete keep.txt _old_keep.txt");
        }
        // The journal lives with the installation: a reboot that empties the temporary
        // directory takes nothing it needs.
        if (rebooted)
            QVERIFY(QDir(m_Fx->env->tempDir()).removeRecursively());

        const InstallJournal::Recovery expected = done == all.size() ? InstallJournal::NoJournal
                                                  : done >= commitStep ? InstallJournal::Completed
                                                                       : InstallJournal::RolledBack;
        QStringList said;
        QCOMPARE(InstallJournal::recover(installDir(), &said), expected);
        QCOMPARE(said, QStringList());
        QCOMPARE(snapshot(installDir()), done >= commitStep ? newVersion : oldVersion);
        QCOMPARE(movedAsideFiles(installDir()), QStringList());
        QVERIFY(!QFileInfo::exists(journal()));
        // Once settled, a second start finds nothing to do.
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::NoJournal);
    }

    // The same step undone by the running updater (a failed check, a failed file): the
    // installation is back, and the journal gone.
    void rolledBackInProcess_data()
    {
        QTest::addColumn<int>("done");
        const QList<Step> all = steps();
        for (int k = 0; k < all.size() && QString(all[k].what) != "commit"; ++k)
            QTest::newRow(all[k].what) << k + 1;
    }

    void rolledBackInProcess()
    {
        QFETCH(int, done);
        installVersion(1);
        const QStringList oldVersion = snapshot(installDir());
        const QList<Step> all = steps();
        InstallJournal j;
        QVERIFY(j.open(installDir()));
        for (int i = 0; i < done; ++i)
            QVERIFY2(all[i].act(j), all[i].what);
        QStringList warnings;
        QVERIFY(j.rollBack(&warnings));
        QCOMPARE(warnings, QStringList());
        QVERIFY(!j.isOpen());
        QCOMPARE(snapshot(installDir()), oldVersion);
        QVERIFY(!QFileInfo::exists(journal()));
    }

    // A step that cannot be undone keeps the journal for the next start, which finishes the job.
    void failedUndoKeepsTheJournal()
    {
        installVersion(1);
        const QStringList oldVersion = snapshot(installDir());
        InstallJournal j;
        QVERIFY(j.open(installDir()));
        QVERIFY(j.record(RollbackData(DIR_CREATE, m_Fx->install("new"))));
        QVERIFY(j.record(RollbackData(FILE_CREATE, m_Fx->install("new/b"))));
        // Something that is no file stands where the new file was to be written.
        QVERIFY(writeFile(m_Fx->install("new/b/in the way"), "x"));
        QStringList warnings;
        QVERIFY(!j.rollBack(&warnings));
        QCOMPARE(warnings, (QStringList{"warning: rollback create file " + m_Fx->install("new/b") + " failed",
                                        "warning: rollback create dir " + m_Fx->install("new") + " failed"}));
        QVERIFY(!j.isOpen());
        QVERIFY(QFileInfo::exists(journal()));
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::Incomplete);
        QVERIFY(QFileInfo::exists(journal()));
        QVERIFY(QDir(m_Fx->install("new/b")).removeRecursively());
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::RolledBack);
        QCOMPARE(snapshot(installDir()), oldVersion);
        QVERIFY(!QFileInfo::exists(journal()));
    }

    // Only the installation's own paths are acted upon: a line naming anything outside it is
    // no line of ours, and neither is a journal that another user may write.
    void foreignLinesAndFilesAreNotActedUpon()
    {
        installVersion(1);
        QVERIFY(writeFile(m_Fx->env->root() + "/outside", "not the installation's"));
        QVERIFY(writeFile(journal(), "file ../outside\nfile " + QFile::encodeName(m_Fx->env->root()) + "/outside\n"
                                     "delete a.bin ../_old_a.bin\nfile keep.txt\n"));
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::RolledBack);
        QCOMPARE(readFile(m_Fx->env->root() + "/outside"), QByteArray("not the installation's"));
        QCOMPARE(readFile(m_Fx->install("a.bin")), QByteArray("old a"));
        // A line of ours: the file it announced is removed.
        QVERIFY(!QFileInfo::exists(m_Fx->install("keep.txt")));

        QVERIFY(writeFile(journal(), "file c.ini\n"));
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther));
        QStringList warnings;
        QCOMPARE(InstallJournal::recover(installDir(), &warnings), InstallJournal::Incomplete);
        QCOMPARE(warnings, QStringList{journal() + " is not the updater's own file"});
        QCOMPARE(readFile(m_Fx->install("c.ini")), QByteArray("old c"));
    }
};

QTEST_GUILESS_MAIN(TestInstallJournal)
#include "tst_installjournal.moc"
