#include "installation/rollback.h"

#include "installation/installjournal.h"

#include "messagecapture.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The entries of a directory, each with what it holds ("name=content", "name/" for a
// directory, "name@" for a link).
QStringList listing(const QString &dir)
{
    QStringList out;
    // Hidden and System bring in dot files and dangling links, so that a leftover of either kind
    // shows up. Sorting by name makes two listings comparable.
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : entries) {
        // Links are tested first because isDir() follows them and would show a link to a directory
        // as a directory.
        if (info.isSymLink())
            out << info.fileName() + '@';
        else if (info.isDir())
            out << info.fileName() + '/';
        else
            out << info.fileName() + '=' + QString::fromUtf8(readFile(info.filePath()));
    }
    return out;
}

// Gives the same file a second name, so both names show the same content. link() fails when the
// new name already exists.
bool hardLink(const QString &from, const QString &to)
{
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

// Each entry is written to the journal before its change is made: undoing it must put things
// back whether the change happened, half happened or never did.
class TestRollback : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_Env.reset(new TestEnv);
        QVERIFY(m_Env->isValid());
        m_Root = m_Env->root() + QStringLiteral("/install");
        QVERIFY(QDir().mkpath(m_Root));
    }

    // m_Path holds the name after the change and m_OldPath the one before it. For a deletion
    // m_Path is therefore the name the file was moved aside to, and for a creation m_OldPath stays
    // empty.
    void entryFields()
    {
        const RollbackData rename(FILE_RENAME, QStringLiteral("/a/old"), QStringLiteral("/a/new"));
        QCOMPARE(rename.m_Path, QStringLiteral("/a/new"));
        QCOMPARE(rename.m_OldPath, QStringLiteral("/a/old"));
        QCOMPARE(rename.m_Op, int(FILE_RENAME));
        const RollbackData gone(FILE_DELETE, QStringLiteral("/a/x"), QStringLiteral("/a/_old_x"));
        QCOMPARE(gone.m_Path, QStringLiteral("/a/_old_x"));
        QCOMPARE(gone.m_OldPath, QStringLiteral("/a/x"));
        const RollbackData create(FILE_CREATE, QStringLiteral("/a/f"));
        QCOMPARE(create.m_Path, QStringLiteral("/a/f"));
        QVERIFY(create.m_OldPath.isEmpty());
        QCOMPARE(create.m_Op, int(FILE_CREATE));
    }

    void emptyJournal()
    {
        QStringList warnings;
        QCOMPARE(rollBackJournaled({}, &warnings), 1);
        QCOMPARE(warnings, QStringList());
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Root)));
    }

    void nestedCreationUndoneNewestFirst()
    {
        const QString a = m_Root + "/A", b = a + "/B", f = b + "/F";
        QVERIFY(QDir().mkpath(b));
        QVERIFY(writeFile(f, "new"));
        const RollbackDataList list{RollbackData(DIR_CREATE, a), RollbackData(DIR_CREATE, b),
                                    RollbackData(FILE_CREATE, f)};
        QStringList warnings;
        // Any other order would meet a non-empty directory and warn.
        QCOMPARE(rollBackJournaled(list, &warnings), 1);
        QCOMPARE(warnings, QStringList());
        QVERIFY(!QFileInfo::exists(a));
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Root)));
        QVERIFY(QFileInfo::exists(m_Root));
    }

    void directoryInUseStaysAndRestIsUndone()
    {
        const QString a = m_Root + "/A", b = a + "/B", f = b + "/F", other = a + "/someone-elses";
        QVERIFY(QDir().mkpath(b));
        QVERIFY(writeFile(f, "new"));
        QVERIFY(writeFile(other, "keep"));
        const RollbackDataList list{RollbackData(DIR_CREATE, a), RollbackData(DIR_CREATE, b),
                                    RollbackData(FILE_CREATE, f)};
        QStringList warnings;
        // What others put into a new directory is theirs: the directory stays with it, said so,
        // and the installation counts as whole without it.
        QCOMPARE(rollBackJournaled(list, &warnings), 1);
        QCOMPARE(warnings, QStringList{"warning: rollback create dir " + a + " failed"});
        QVERIFY(!QFileInfo::exists(b));
        QCOMPARE(readFile(other), QByteArray("keep"));
    }

    // Every entry undone at each state its change can be in when a kill comes: before it,
    // half-way, after it. The directory holds "f" (the installed file) and "d/" (an installed
    // directory) beforehand; what must be there afterwards is the same.
    void undoneWhateverHappened_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("state"); // what the change had come to
        // Held as int because a row's value must have exactly the type its column was declared
        // with.
        const int rename = FILE_RENAME, create = FILE_CREATE, remove = FILE_DELETE, dir = DIR_CREATE;
        QTest::newRow("new file: never written") << create << "none";
        QTest::newRow("new file: writer killed") << create << "writer's temporary";
        QTest::newRow("new file: written") << create << "written";
        QTest::newRow("new dir: never made") << dir << "none";
        QTest::newRow("new dir: made") << dir << "made";
        QTest::newRow("replaced file: not kept yet") << rename << "none";
        QTest::newRow("replaced file: kept as a second name") << rename << "linked";
        QTest::newRow("replaced file: kept, replacement in") << rename << "linked, replaced";
        QTest::newRow("replaced file: moved aside") << rename << "moved";
        QTest::newRow("replaced file: moved aside, replacement in") << rename << "moved, replaced";
        QTest::newRow("deleted file: not moved yet") << remove << "none";
        QTest::newRow("deleted file: moved aside") << remove << "moved";
        QTest::newRow("deleted dir: moved aside") << remove << "moved dir";
    }

    void undoneWhateverHappened()
    {
        QFETCH(int, op);
        QFETCH(QString, state);
        const QString f = m_Root + "/f", aside = m_Root + "/_old_f", d = m_Root + "/d";
        QVERIFY(writeFile(f, "installed"));
        QVERIFY(writeFile(d + "/inside", "kept inside"));
        const QStringList before = listing(m_Root);

        RollbackData entry(FILE_CREATE, m_Root + "/n");
        if (op == FILE_CREATE) {
            if (state == "writer's temporary")
                QVERIFY(writeFile(m_Root + "/n.tmp4242.0.0", "half"));
            else if (state == "written")
                QVERIFY(writeFile(m_Root + "/n", "new"));
        } else if (op == DIR_CREATE) {
            entry = RollbackData(DIR_CREATE, m_Root + "/nd");
            if (state == "made")
                QVERIFY(QDir().mkdir(m_Root + "/nd"));
        } else if (op == FILE_RENAME) {
            entry = RollbackData(FILE_RENAME, f, aside);
            if (state.startsWith("linked"))
                QVERIFY(hardLink(f, aside));
            else if (state.startsWith("moved"))
                QVERIFY(QFile::rename(f, aside));
            if (state.endsWith("replaced")) {
                QVERIFY(!state.startsWith("linked") || QFile::remove(f));
                QVERIFY(writeFile(f, "replacement"));
            }
        } else {
            const bool isDir = state == "moved dir";
            entry = RollbackData(FILE_DELETE, isDir ? d : f, m_Root + (isDir ? "/_old_d" : "/_old_f"));
            if (state.startsWith("moved"))
                QVERIFY(QFile::rename(entry.m_OldPath, entry.m_Path));
        }

        QStringList warnings;
        QVERIFY(entry.rollback(&warnings));
        QCOMPARE(warnings, QStringList());
        QCOMPARE(listing(m_Root), before);
        QCOMPARE(listing(d), QStringList{"inside=kept inside"});
        // Settled: undoing again changes nothing.
        QVERIFY(entry.rollback(&warnings));
        QCOMPARE(warnings, QStringList());
        QCOMPARE(listing(m_Root), before);
    }

    // After the commit only what was kept aside goes; the new version stays.
    void completedAfterTheCommit_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("after");
        const int rename = FILE_RENAME, create = FILE_CREATE, remove = FILE_DELETE;
        QTest::newRow("replaced file") << rename << "replaced" << QStringList{"f=replacement"};
        QTest::newRow("replaced file already settled") << rename << "settled" << QStringList{"f=replacement"};
        // The kept file is the only copy left here, so complete() has to give it its former name
        // back instead of removing it.
        QTest::newRow("replacement missing: the former file stays") << rename << "missing" << QStringList{"f=installed"};
        QTest::newRow("deleted file") << remove << "file" << QStringList();
        QTest::newRow("deleted directory, a link inside not followed") << remove << "dir" << QStringList{"elsewhere/"};
        QTest::newRow("new file stays, a writer's leftover goes") << create << "written" << QStringList{"f=new"};
    }

    void completedAfterTheCommit()
    {
        QFETCH(int, op);
        QFETCH(QString, state);
        QFETCH(QStringList, after);
        const QString f = m_Root + "/f", aside = m_Root + "/_old_f";
        // Nothing is at f beforehand, unlike in the rollback cases, so the "after" column lists
        // the whole directory.
        RollbackData entry(FILE_RENAME, f, aside);
        if (op == FILE_RENAME) {
            // "settled" leaves no kept file: an entry that was completed before must succeed again
            // without a warning.
            if (state != "settled")
                QVERIFY(writeFile(aside, "installed"));
            if (state != "missing")
                QVERIFY(writeFile(f, "replacement"));
        } else if (op == FILE_DELETE) {
            if (state == "file") {
                QVERIFY(writeFile(aside, "deleted"));
            } else {
                QVERIFY(writeFile(m_Root + "/elsewhere/precious", "not ours"));
                QVERIFY(writeFile(aside + "/sub/x", "deleted"));
                // Removing the kept directory must delete this link itself. Following it would
                // empty "elsewhere", and the listing alone would not show that, hence the extra
                // check of "precious" at the end.
                QVERIFY(QFile::link(m_Root + "/elsewhere", aside + "/sub/link"));
            }
            entry = RollbackData(FILE_DELETE, f, aside);
        } else {
            QVERIFY(writeFile(f, "new"));
            // Has the form of a writer's temporary for f, so it must go while f itself stays.
            QVERIFY(writeFile(f + ".tmp77.1.0", "left by a killed writer"));
            entry = RollbackData(FILE_CREATE, f);
        }
        QStringList warnings;
        QVERIFY(entry.complete(&warnings));
        QCOMPARE(warnings, QStringList());
        QCOMPARE(listing(m_Root), after);
        if (state == "dir")
            QCOMPARE(readFile(m_Root + "/elsewhere/precious"), QByteArray("not ours"));
    }

    // What cannot be put back is said, and the rest of the journal is still undone.
    void failuresAreReported()
    {
        const QString f = m_Root + "/f", aside = m_Root + "/_old_f";
        QVERIFY(writeFile(aside, "installed"));
        // Something that is no file stands where the installed one must return.
        QVERIFY(writeFile(f + "/in the way", "x"));
        QVERIFY(writeFile(m_Root + "/n/in the way", "x"));
        QVERIFY(writeFile(m_Root + "/later", "new"));
        const RollbackDataList list{RollbackData(FILE_RENAME, f, aside), RollbackData(FILE_CREATE, m_Root + "/n"),
                                    RollbackData(FILE_CREATE, m_Root + "/later")};
        QStringList warnings;
        QCOMPARE(rollBackJournaled(list, &warnings), 0);
        QCOMPARE(warnings, (QStringList{"warning: rollback create file " + m_Root + "/n failed",
                                        "warning: rollback rename " + f + " to " + aside + " failed"}));
        QVERIFY(!QFileInfo::exists(m_Root + "/later"));
        QCOMPARE(readFile(aside), QByteArray("installed"));
        // What could not be undone stays recorded for the next start.
        QVERIFY(QFileInfo::exists(InstallJournal::journalPath(m_Root)));
    }

    // Without a list for the warnings a failed undo says nothing, and still fails.
    void noWarningList()
    {
        QVERIFY(QDir().mkpath(m_Root + "/adir/inside"));
        const RollbackDataList list{RollbackData(FILE_CREATE, m_Root + "/adir"), RollbackData(DIR_CREATE, m_Root + "/adir")};
        MessageCapture capture;
        for (const RollbackData &entry : list)
            QVERIFY(!entry.rollback(nullptr));
        QVERIFY(capture.lines().isEmpty());
        QVERIFY(QFileInfo::exists(m_Root + "/adir/inside"));
    }

private:
    // Announces the entries in a journal of m_Root, as the installation step does, and undoes
    // the step with it, newest first: 1 undone, 0 not completely, -1 the journal failed.
    int rollBackJournaled(const RollbackDataList &list, QStringList *warnings)
    {
        InstallJournal journal;
        if (!journal.open(m_Root)) {
            qWarning() << journal.errorString();
            return -1;
        }
        for (const RollbackData &entry : list) {
            if (!journal.record(entry)) {
                qWarning() << journal.errorString();
                return -1;
            }
        }
        return journal.rollBack(warnings) ? 1 : 0;
    }

    QScopedPointer<TestEnv> m_Env;
    QString m_Root;
};

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
