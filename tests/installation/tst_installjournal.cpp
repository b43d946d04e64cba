#include "installation/installjournal.h"

#include "installfixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// The journal on disk and the recovery after a kill: the installation step of seven changes
// (a replaced executable kept as a second name, a new file in new directories, a replaced
// private file moved aside as an older updater did, a library exchanged with its replacement
// and a file copied aside, as on a file system without hard links, a deleted directory and a
// deleted file) is played step by step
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
        // The replacement's inode as it is when the line is written.
        auto swapped = [in](const char *installed, const char *replacement, const char *aside) {
            return [in, installed, replacement, aside](InstallJournal &j) {
                struct stat st;
                return ::lstat(QFile::encodeName(in(replacement)).constData(), &st) == 0
                       && j.record(RollbackData(in(installed), in(replacement), quint64(st.st_ino), in(aside)));
            };
        };
        auto exchange = [in](const char *a, const char *b) {
            return [in, a, b](InstallJournal &) {
                return ::syscall(SYS_renameat2, AT_FDCWD, QFile::encodeName(in(a)).constData(), AT_FDCWD,
                                 QFile::encodeName(in(b)).constData(), RENAME_EXCHANGE)
                       == 0;
            };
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
            // f.so: without hard links, the replacement and the installed file trade places.
            {"file line _new_f", created(FILE_CREATE, "_new_f.so")},
            {"f written", write("_new_f.so", "new f", 0755)},
            {"swap line f", swapped("f.so", "_new_f.so", "_old_f.so")},
            {"f exchanged", exchange("_new_f.so", "f.so")},
            {"f's former kept aside", rename("_new_f.so", "_old_f.so")},
            // g.txt: nor can it exchange: a whole copy is kept aside first.
            {"file line _new_g", created(FILE_CREATE, "_new_g.txt")},
            {"g written", write("_new_g.txt", "new g", 0640)},
            {"aside line g", moved(FILE_RENAME, "g.txt", "_old_g.txt")},
            {"swap line g", swapped("g.txt", "_new_g.txt", "_old_g.txt")},
            {"g's copy begun", write("_old_g.txt.copy", "ol", 0600)},
            {"g's copy written", write("_old_g.txt.copy", "old g", 0640)},
            {"g's copy kept aside", rename("_old_g.txt.copy", "_old_g.txt")},
            {"g moved in", rename("_new_g.txt", "g.txt")},
            {"delete line d", moved(FILE_DELETE, "d", "_old_d")},
            {"d moved aside", rename("d", "_old_d")},
            {"delete line e", moved(FILE_DELETE, "e.txt", "_old_e.txt")},
            {"e moved aside", rename("e.txt", "_old_e.txt")},
            {"commit", [](InstallJournal &j) { return j.commit(); }},
            {"remove kept a", remove("_old_a.bin")},
            {"remove kept c", remove("_old_c.ini")},
            {"remove kept f", remove("_old_f.so")},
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
            QVERIFY(writeFileMode(m_Fx->install("f.so"), "old f", 0755));
            QVERIFY(writeFileMode(m_Fx->install("g.txt"), "old g", 0640));
            QVERIFY(writeFileMode(m_Fx->install("d/inner/x"), "in d", 0644));
            QVERIFY(writeFileMode(m_Fx->install("e.txt"), "gone in 2", 0644));
        } else {
            QVERIFY(writeFileMode(m_Fx->install("a.bin"), "new a", 0755));
            QVERIFY(writeFileMode(m_Fx->install("c.ini"), "new c", 0600));
            QVERIFY(writeFileMode(m_Fx->install("f.so"), "new f", 0755));
            QVERIFY(writeFileMode(m_Fx->install("g.txt"), "new g", 0640));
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
    // no line of ours, and makes the journal unreadable (its other lines are not acted upon
    // either); neither is a journal that another user may write.
    void foreignLinesAndFilesAreNotActedUpon()
    {
        installVersion(1);
        QVERIFY(writeFile(m_Fx->env->root() + "/outside", "not the installation's"));
        const QByteArray foreign = "file ../outside\nfile " + QFile::encodeName(m_Fx->env->root()) + "/outside\n"
                                   "delete a.bin ../_old_a.bin\nfile keep.txt\n";
        QVERIFY(writeFile(journal(), foreign));
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner));
        const QStringList before = snapshot(installDir());
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::Incomplete);
        QCOMPARE(readFile(m_Fx->env->root() + "/outside"), QByteArray("not the installation's"));
        QCOMPARE(snapshot(installDir()), before);
        QCOMPARE(readFile(journal()), foreign);

        QVERIFY(writeFile(journal(), "file c.ini\n"));
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther));
        QStringList warnings;
        QCOMPARE(InstallJournal::recover(installDir(), &warnings), InstallJournal::Incomplete);
        QCOMPARE(warnings, QStringList{journal() + " is not the updater's own file"});
        QCOMPARE(readFile(m_Fx->install("c.ini")), QByteArray("old c"));

        // A line of ours alone: the file it announced is removed.
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(writeFile(journal(), "file keep.txt\n"));
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::RolledBack);
        QVERIFY(!QFileInfo::exists(m_Fx->install("keep.txt")));
    }

    // A whole line that is not one of ours may have announced a change that was made: the
    // journal is unreadable, nothing it names is touched and it stays, however often the
    // updater starts. Only a last line without its newline, one the writer may have been
    // cut off in, was never acted upon.
    void unreadableJournalsAreLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("damage"); // what replaces the journal's second line, or
        QTest::addColumn<QByteArray>("whole");  // what replaces the whole journal
        QTest::addColumn<bool>("readable");
        QTest::newRow("a line of noise") << QByteArray("x1\xff\x02 zz") << QByteArray() << false;
        QTest::newRow("a word of ours, a field too many") << QByteArray("file a.bin b") << QByteArray() << false;
        QTest::newRow("a path with a space") << QByteArray("file a bin") << QByteArray() << false;
        QTest::newRow("an empty line") << QByteArray("") << QByteArray() << false;
        QTest::newRow("zeros, then a newline") << QByteArray(12, '\0') << QByteArray() << false;
        QTest::newRow("a swap without its inode") << QByteArray("swap f.so _new_f.so _old_f.so x") << QByteArray() << false;
        // Read loosely, an inode past 64 bits would be 0, and the swap undone for another file.
        QTest::newRow("a swap with an inode past 64 bits")
            << QByteArray("swap f.so _new_f.so _old_f.so 18446744073709551616") << QByteArray() << false;
        QTest::newRow("garbage, no newline") << QByteArray() << QByteArray("\x7f" "ELF\x01\x01\x01\x00\x00garbage", 16) << false;
        QTest::newRow("garbage lines") << QByteArray() << QByteArray("hello world\nthis is not a journal\n") << false;
        QTest::newRow("a line after the commit") << QByteArray() << QByteArray("file keep.txt\ncommit\nfile a.bin\n") << false;
        QTest::newRow("torn: a cut word") << QByteArray() << QByteArray("file keep.txt\nasi") << true;
        QTest::newRow("torn: a cut path") << QByteArray() << QByteArray("file keep.txt\naside a.bin _old_a.b") << true;
        QTest::newRow("torn: zeros a power cut left") << QByteArray() << QByteArray("file keep.txt\nfile a.b\0\0\0", 21) << true;
        QTest::newRow("torn: nothing but zeros") << QByteArray() << QByteArray(40, '\0') << true;
    }

    void unreadableJournalsAreLeftAlone()
    {
        QFETCH(QByteArray, damage);
        QFETCH(QByteArray, whole);
        QFETCH(bool, readable);
        installVersion(1);
        const QStringList oldVersion = snapshot(installDir());
        // Killed half-way: a file kept as a second name and a new file in a new directory.
        {
            InstallJournal j;
            QVERIFY(j.open(installDir()));
            const QList<Step> all = steps();
            for (const Step &step : all) {
                QVERIFY2(step.act(j), step.what);
                if (QString(step.what) == "b moved in")
                    break;
            }
        }
        QByteArray text = readFile(journal());
        if (!whole.isEmpty()) {
            text = whole;
        } else {
            QList<QByteArray> lines = text.split('\n');
            QVERIFY(lines.size() > 3);
            lines[1] = damage;
            text = lines.join('\n');
        }
        QVERIFY(writeFile(journal(), text));
        QVERIFY(QFile::setPermissions(journal(), QFile::ReadOwner | QFile::WriteOwner));
        const QStringList before = snapshot(installDir());

        QCOMPARE(InstallJournal::isUnreadable(installDir()), !readable);
        if (readable) {
            QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::RolledBack);
            QVERIFY(!QFileInfo::exists(journal()));
            return;
        }
        for (int start = 0; start < 2; ++start) {
            QStringList warnings;
            QCOMPARE(InstallJournal::recover(installDir(), &warnings), InstallJournal::Incomplete);
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings[0].startsWith(journal() + " cannot be read: "), qPrintable(warnings[0]));
            QCOMPARE(snapshot(installDir()), before);
            QCOMPARE(readFile(journal()), text);
        }
        QVERIFY(before != oldVersion);
    }

    // The journal's text read on its own, as the recovery reads it: the entries with their
    // paths in the installation, or the reason it is refused.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("entries"); // "op path old new inode"; "commit" last when committed
        QTest::addColumn<QString>("error");       // empty: read
        QTest::newRow("nothing") << QByteArray() << QStringList() << "";
        QTest::newRow("every kind, committed")
            << QByteArray("dir sub\nfile sub/n%20ew\naside a.bin _old_a.bin\ndelete gone _old_gone\n"
                          "swap f.so _new_f.so _old_f.so 18446744073709551615\ncommit\n")
            << QStringList{"2 /i/sub   0", "1 /i/sub/n ew   0", "0 /i/_old_a.bin /i/a.bin  0",
                           "3 /i/_old_gone /i/gone  0", "4 /i/_old_f.so /i/f.so /i/_new_f.so 18446744073709551615",
                           "commit"}
            << "";
        QTest::newRow("a torn last line is left out") << QByteArray("file a\nasi") << QStringList{"1 /i/a   0"} << "";
        QTest::newRow("an inode past 64 bits")
            << QByteArray("file a\nswap f _new_f _old_f 18446744073709551616\n") << QStringList()
            << "line 2 is not one the updater writes";
        QTest::newRow("an inode with a sign") << QByteArray("swap f _new_f _old_f +1\n") << QStringList()
                                              << "line 1 is not one the updater writes";
        QTest::newRow("a path out of the installation") << QByteArray("file ok\nfile %2E%2E/x\n") << QStringList()
                                                        << "line 2 is not one the updater writes";
        QTest::newRow("a last line of noise") << QByteArray("file a\nnoise") << QStringList()
                                              << "its last line is not one the updater writes";
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, entries);
        QFETCH(QString, error);
        RollbackDataList read;
        bool committed = false;
        QString why;
        const bool ok = InstallJournal::parse(text, "/i", &read, &committed, &why);
        QCOMPARE(ok ? QString() : why, error);
        if (!ok)
            return;
        QStringList got;
        for (const RollbackData &e : qAsConst(read))
            got << QStringLiteral("%1 %2 %3 %4 %5").arg(e.m_Op).arg(e.m_Path, e.m_OldPath, e.m_NewPath).arg(e.m_Inode);
        if (committed)
            got << "commit";
        QCOMPARE(got, entries);
    }

    // A line the disk took only part of (full, or over the file size limit) is cut back to the
    // last whole line and fails its change; the next line starts on a line of its own.
    void shortAppendIsCutBack()
    {
        installVersion(1);
        InstallJournal j;
        QVERIFY(j.open(installDir()));
        QVERIFY(j.record(RollbackData(FILE_CREATE, m_Fx->install("_new_keep.txt"))));
        const qint64 whole = QFileInfo(journal()).size();
        QCOMPARE(whole, qint64(sizeof "file _new_keep.txt" - 1 + 1));

        // Room for a few bytes more: the write stops short, as on a full disk.
        struct rlimit saved;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = rlim_t(whole + 7);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        const bool recorded = j.record(RollbackData(FILE_RENAME, m_Fx->install("a.bin"), m_Fx->install("_old_a.bin")));
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);
        QVERIFY(!recorded);
        QVERIFY2(!j.errorString().isEmpty(), "the failure is told");
        QCOMPARE(QFileInfo(journal()).size(), whole);
        QCOMPARE(j.entries().size(), 1);

        // Another change (a second file task runs beside the one that failed) gets a whole line.
        QVERIFY(j.record(RollbackData(FILE_CREATE, m_Fx->install("_new_c.ini"))));
        QCOMPARE(readFile(journal()), QByteArray("file _new_keep.txt\nfile _new_c.ini\n"));
        QVERIFY(writeFileMode(m_Fx->install("_new_c.ini"), "new c", 0600));
        j.close();
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::RolledBack);
        QVERIFY(!QFileInfo::exists(m_Fx->install("_new_c.ini")));
        QCOMPARE(readFile(m_Fx->install("a.bin")), QByteArray("old a"));
    }

    // The installation's lock keeps a start-up's recovery and removal of old files and an
    // installation step from overlapping: the step waits for the start-up (for a while), and
    // a start-up finds a running step busy.
    void theInstallationLockExcludes()
    {
        installVersion(1);
        InstallLock startUp;
        QCOMPARE(InstallJournal::recover(installDir(), nullptr, &startUp), InstallJournal::NoJournal);
        QVERIFY(startUp.isLocked());
        QVERIFY(startUp.covers(installDir()));
        QVERIFY(!startUp.covers(m_Fx->env->tempDir()));

        QElapsedTimer timer;
        timer.start();
        InstallJournal j;
        QVERIFY(!j.open(installDir(), 300));
        QVERIFY(timer.elapsed() >= 280);
        QCOMPARE(j.errorString(), QString("another updater is installing"));
        QVERIFY(!QFileInfo::exists(journal()));
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::Busy);

        startUp.unlock();
        QVERIFY(j.open(installDir(), 300));
        QVERIFY(j.record(RollbackData(FILE_CREATE, m_Fx->install("_new_keep.txt"))));
        InstallLock other;
        QVERIFY(!other.tryLock(installDir()));
        QVERIFY(other.isContended());
        QCOMPARE(InstallJournal::recover(installDir(), nullptr, &other), InstallJournal::Busy);
        QVERIFY(!other.isLocked());
        j.close();
        // Once the writer is gone (closed, or killed), a start-up has it again.
        QCOMPARE(InstallJournal::recover(installDir(), nullptr, &other), InstallJournal::RolledBack);
        QVERIFY(other.isLocked());
        // No installation directory: nothing to lock, and nothing to recover.
        InstallLock none;
        QCOMPARE(InstallJournal::recover(m_Fx->env->root() + "/absent", nullptr, &none), InstallJournal::NoJournal);
        QVERIFY(!none.isLocked());
    }

    // The journal is opened without following a link and truncated only when it is a plain
    // file of this user with one name: a planted link never empties a file elsewhere.
    void plantedJournalsAreNotTruncated_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("directory") << "dir";
        QTest::newRow("writable by others") << "shared";
    }

    void plantedJournalsAreNotTruncated()
    {
        QFETCH(QString, kind);
        installVersion(1);
        const QString victim = m_Fx->env->root() + "/victim";
        QVERIFY(writeFileMode(victim, "precious", 0600));
        const QByteArray j8 = QFile::encodeName(journal());
        const QByteArray v8 = QFile::encodeName(victim);
        if (kind == "symlink")
            QVERIFY(::symlink(v8.constData(), j8.constData()) == 0);
        else if (kind == "hardlink")
            QVERIFY(::link(v8.constData(), j8.constData()) == 0);
        else if (kind == "dir")
            QVERIFY(QDir().mkdir(journal()));
        else
            QVERIFY(writeFileMode(journal(), "precious", 0666));
        InstallJournal j;
        QVERIFY(!j.open(installDir()));
        QVERIFY(!j.isOpen());
        QCOMPARE(readFile(victim), QByteArray("precious"));
        if (kind == "shared")
            QCOMPARE(readFile(journal()), QByteArray("precious"));
        // Nor is such a journal taken for none: a start keeps what earlier updates left.
        QCOMPARE(InstallJournal::recover(installDir()), InstallJournal::Incomplete);
        QCOMPARE(readFile(victim), QByteArray("precious"));
    }
};

QTEST_GUILESS_MAIN(TestInstallJournal)
#include "tst_installjournal.moc"
