#include "installation/dircreatetaskspecification.h"
#include "installation/filedeletetaskspecification.h"
#include "installation/installer.h"
#include "installation/installjournal.h"
#include "installation/producedfile.h"
#include "installation/producefiletaskspecification.h"
#include "signing/sha512.h"

#include "signaltexts.h"
#include "testenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

namespace {

QStringList journal(const Installer &j)
{
    QStringList result;
    for (const RollbackData &e : j.entries())
        result << QString::number(e.m_Op) + QLatin1Char(' ') + e.m_OldPath + QLatin1Char('>') + e.m_Path;
    return result;
}

// Builds the expected text of a directory entry. It has to keep the format of journal(): nothing
// between the space and '>', because a created directory has no old path.
QString dirEntry(const QString &path) { return QString::number(DIR_CREATE) + QStringLiteral(" >") + path; }

} // namespace

class TestFileTasks : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again for each data row, so rows cannot see
    // one another's files. If a check fails here, the test function is not run.
    void init()
    {
        m_Env.reset(new TestEnv);
        QVERIFY(m_Env->isValid());
        // The installation is a subdirectory of the sandbox, not the sandbox itself. That leaves
        // room beside it for paths that are outside the installation but still disposable, such as
        // "outside" and "elsewhere".
        m_Root = m_Env->root() + QStringLiteral("/install");
        QVERIFY(QDir().mkpath(m_Root));
        // Relative paths of the tests land in the sandbox.
        QVERIFY(QDir::setCurrent(m_Env->root()));
    }
    // A failed check returns from the test function early, possibly while a copy is still running
    // in the pool. Qt Test calls cleanup() in that case too, so the wait keeps such work from
    // running on into the next test.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    // In these rows "journaled" holds paths relative to the installation in the order in which
    // they must be recorded, and '@' in a message stands for the installation directory.
    void dirCreate_data()
    {
        QTest::addColumn<QString>("path");     // relative to the test root unless it starts with '/'
        QTest::addColumn<QString>("existing"); // "dir:" or "file:" and a path made beforehand
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("journaled");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("exists") << "x" << "dir:x" << true << QStringList() << QStringList();
        QTest::newRow("one level") << "x" << "" << true << QStringList{"x"} << QStringList();
        // With x present, x/y/z needs two directories and must give two entries, x/y before x/y/z.
        // A parent has to exist before its child, and undoing in reverse then finds each directory
        // empty.
        QTest::newRow("outermost first") << "x/y/z" << "dir:x" << true << QStringList{"x/y", "x/y/z"}
                                         << QStringList();
        // The trailing separator must not count as a further, unnamed level: x/y/ gives the single
        // entry x/y.
        QTest::newRow("trailing separator") << "x/y/" << "dir:x" << true << QStringList{"x/y"} << QStringList();
        QTest::newRow("redundant separators and dots") << "x//y/./z/" << "dir:x" << true
                                                       << QStringList{"x/y", "x/y/z"} << QStringList();
        QTest::newRow("file in the way") << "x" << "file:x" << false << QStringList() << QStringList{
            "Could not create dir '@/x' because it already exists and is not a dir"};
        QTest::newRow("file in the way of a parent") << "x/y" << "file:x" << false << QStringList()
                                                     << QStringList{"Could not create dir '@/x' because it "
                                                                    "already exists and is not a dir"};
        // The leading '/' is cut off by dirCreate(), so the task gets the bare relative path "x".
        // Such a path has no named parent and is refused, with no journal entry, although the
        // working directory is writable.
        QTest::newRow("parent is dot") << "/x" << "" << false << QStringList() << QStringList{"Could not create dir x"};
        // Two levels are missing here. The message has to give the full path the task was asked
        // for, not the ancestor at which the search for an existing parent ended.
        QTest::newRow("ancestor is dot names the task's path")
            << "/never-made/sub" << "" << false << QStringList() << QStringList{"Could not create dir never-made/sub"};
    }

    void dirCreate()
    {
        QFETCH(QString, path);
        QFETCH(QString, existing);
        QFETCH(bool, ok);
        QFETCH(QStringList, journaled);
        QFETCH(QStringList, messages);
        // Paths starting with '/' in the table are relative to the working directory.
        const QString full = path.startsWith('/') ? path.mid(1) : m_Root + '/' + path;
        if (existing.startsWith("dir:"))
            QVERIFY(QDir().mkpath(m_Root + '/' + existing.mid(4)));
        else if (existing.startsWith("file:"))
            QVERIFY(writeFile(m_Root + '/' + existing.mid(5), "file"));

        Installer list;
        QVERIFY(list.begin(m_Root));
        DirCreateTaskSpecification task(full, &list, nullptr, 0.5);
        QSignalSpy spy(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();

        QCOMPARE(task.taskState(), int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QCOMPARE(finished.count(), ok ? 1 : 0);
        QCOMPARE(canceled.count(), ok ? 0 : 1);
        QStringList expectedJournal;
        for (const QString &p : journaled)
            expectedJournal << dirEntry(m_Root + '/' + p);
        QCOMPARE(journal(list), expectedJournal);
        QCOMPARE(texts(spy), messages.replaceInStrings("@", m_Root));
        if (ok)
            QVERIFY(QFileInfo(full).isDir());
        // Nothing but the named directories: the innermost one is empty.
        if (ok && !journaled.isEmpty())
            QVERIFY(QDir(m_Root + '/' + journaled.last()).isEmpty());
        QVERIFY(!QFileInfo::exists(m_Env->root() + "/never-made"));
    }

    // The path lacks two levels, and the message must name the outer one, where making directories
    // stopped, rather than the path requested. The null journal leaves the mkdir itself as the
    // reason for the failure.
    void dirCreateMkdirFailure()
    {
        // Even root cannot make directories in /proc.
        const QString path = QStringLiteral("/proc/hrw-no-such-dir/sub");
        DirCreateTaskSpecification task(path, nullptr, nullptr, 1.0);
        QSignalSpy spy(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(texts(spy), QStringList{"unable to create dir /proc/hrw-no-such-dir"});
    }

    // A change is announced before it is made: a directory that the journal cannot hold is
    // not made at all.
    void dirCreateOutsideTheJournalsInstallation()
    {
        Installer list;
        QVERIFY(list.begin(m_Root));
        const QString outside = m_Env->root() + "/outside";
        DirCreateTaskSpecification task(outside, &list, nullptr, 1.0);
        QSignalSpy spy(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(texts(spy), QStringList{"Could not write the installation journal: " + outside
                                         + " is not in the installation directory"});
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(list.entries().isEmpty());
    }

    void nullJournalRecordsNothing()
    {
        DirCreateTaskSpecification dirs(m_Root + "/a/b", nullptr, nullptr, 1.0);
        dirs.execute();
        QCOMPARE(dirs.taskState(), int(TaskSpecification::TASK_FINISHED));
        QVERIFY(QFileInfo(m_Root + "/a/b").isDir());

        QVERIFY(writeFile(m_Root + "/g", "f"));

        auto file = std::make_shared<ProducedFile>(m_Root + "/h");
        ProduceFileTaskSpecification copy(Production::Copy, m_Root + "/g", QString(), file, nullptr, nullptr, 1.0);
        QSignalSpy finished(&copy, &TaskSpecification::finished);
        copy.execute();
        QVERIFY(finished.wait(5000));
        QCOMPARE(readFile(m_Root + "/_new_h"), QByteArray("f"));
    }

    void fileDelete_data()
    {
        // What is at the path: file, empty, full, none, a link to a full directory elsewhere, a
        // link to nothing, or a full directory that also holds a link.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<bool>("mustSucceed");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("gone");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("file") << "file" << false << true << true << true << QStringList{"@ deleted"};
        QTest::newRow("recursive directory") << "full" << true << true << true << true
                                             << QStringList{"@/ deleted, with what it held"};
        QTest::newRow("empty directory") << "empty" << false << true << true << true
                                         << QStringList{"@/ deleted"};
        QTest::newRow("non-empty directory, may fail") << "full" << false << false << true << false << QStringList();
        QTest::newRow("non-empty directory, must succeed") << "full" << false << true << false << false
                                                           << QStringList{"Could not delete '@'"};
        QTest::newRow("missing, may fail") << "none" << false << false << true << true << QStringList();
        QTest::newRow("missing, must succeed") << "none" << true << true << false << true
                                               << QStringList{"Could not delete '@'"};
        // A link is removed as the entry it is; what it points to is not the installation's.
        QTest::newRow("link to a directory, recursive") << "link" << true << true << true << true
                                                        << QStringList{"@ deleted"};
        QTest::newRow("link to a directory") << "link" << false << true << true << true
                                             << QStringList{"@ deleted"};
        QTest::newRow("link to nothing") << "dangling" << true << true << true << true
                                         << QStringList{"@ deleted"};
        QTest::newRow("directory holding a link, recursive") << "full+link" << true << true << true << true
                                                             << QStringList{"@/ deleted, with what it held"};
    }

    void fileDelete()
    {
        QFETCH(QString, kind);
        QFETCH(bool, recursive);
        QFETCH(bool, mustSucceed);
        QFETCH(bool, ok);
        QFETCH(bool, gone);
        QFETCH(QStringList, messages);
        const QString path = m_Root + "/victim";
        QVERIFY(writeFile(m_Root + "/neighbour", "stays"));
        if (kind == "file")
            QVERIFY(writeFile(path, "x"));
        else if (kind == "empty")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "full" || kind == "full+link")
            QVERIFY(writeFile(path + "/sub/inner", "x"));
        const QString elsewhere = m_Env->root() + "/elsewhere";
        QVERIFY(writeFile(elsewhere + "/precious", "kept"));
        if (kind == "link")
            QVERIFY(QFile::link(elsewhere, path));
        else if (kind == "full+link")
            QVERIFY(QFile::link(elsewhere, path + "/sub/link"));
        else if (kind == "dangling")
            QVERIFY(QFile::link(elsewhere + "/gone", path));

        FileDeleteTaskSpecification task(mustSucceed, path, recursive, nullptr, 1.0);
        QVERIFY(task.m_Installer == nullptr);
        QSignalSpy spy(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(readFile(elsewhere + "/precious"), QByteArray("kept"));
        QCOMPARE(task.taskState(), int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QCOMPARE(texts(spy), messages.replaceInStrings("@", path));
        QCOMPARE(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink(), gone);
        QCOMPARE(readFile(m_Root + "/neighbour"), QByteArray("stays"));
    }

    // With the journal a deletion only moves the path aside; the rollback puts it back, the
    // commit removes it. A path that cannot be moved fails the deletion, and nothing moved.
    void fileDeleteJournaled_data()
    {
        // These rows run with mustSucceed set. A missing path and a full directory without
        // recursion still end as finished with nothing moved, while the same cases without a
        // journal are failures in fileDelete_data().
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("moved");
        QTest::newRow("file") << "file" << false << true << true;
        QTest::newRow("recursive directory holding a link") << "full+link" << true << true << true;
        QTest::newRow("empty directory") << "empty" << false << true << true;
        QTest::newRow("non-empty directory stays") << "full" << false << true << false;
        QTest::newRow("missing") << "none" << true << true << false;
        QTest::newRow("link to a directory") << "link" << true << true << true;
        QTest::newRow("stale moved-aside file makes way") << "file+stale" << false << true << true;
        // "_old_" and a name of 252 bytes is longer than any file system allows, also for root.
        QTest::newRow("cannot be moved aside") << "long name" << false << false << false;
    }

    void fileDeleteJournaled()
    {
        QFETCH(QString, kind);
        QFETCH(bool, recursive);
        QFETCH(bool, ok);
        QFETCH(bool, moved);
        const QString path = m_Root + (kind == "long name" ? "/" + QString(252, 'v') : QString("/victim"));
        const QString aside = QFileInfo(path).path() + "/_old_" + QFileInfo(path).fileName();
        const QString elsewhere = m_Env->root() + "/elsewhere";
        QVERIFY(writeFile(elsewhere + "/precious", "kept"));
        if (kind.startsWith("file") || kind == "long name")
            QVERIFY(writeFile(path, "x"));
        else if (kind == "empty")
            QVERIFY(QDir().mkpath(path));
        else if (kind.startsWith("full"))
            QVERIFY(writeFile(path + "/sub/inner", "x"));
        if (kind == "full+link")
            QVERIFY(QFile::link(elsewhere, path + "/sub/link"));
        else if (kind == "link")
            QVERIFY(QFile::link(elsewhere, path));
        if (kind == "file+stale")
            QVERIFY(writeFile(aside, "left by a run from before the journal"));
        const QStringList before = QDir(m_Root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

        Installer list;
        QVERIFY(list.begin(m_Root));
        FileDeleteTaskSpecification task(true, path, recursive, nullptr, 1.0, &list);
        QSignalSpy spy(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.taskState(), int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        if (!ok)
            QCOMPARE(texts(spy), QStringList{"Could not delete '" + path + "'"});
        QCOMPARE(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink(), moved || kind == "none");
        QCOMPARE(QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(), moved);
        QCOMPARE(list.entries().size(), moved || !ok ? 1 : 0);

        // Undone: back as it was, the stale file aside included in nothing.
        QVERIFY(list.rollBack());
        QStringList expected = before;
        expected.removeAll("_old_victim");
        QCOMPARE(QDir(m_Root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), expected);
        QCOMPARE(readFile(elsewhere + "/precious"), QByteArray("kept"));

        // Done again and committed: gone for good, and what a link pointed to stays.
        QVERIFY(list.begin(m_Root));
        FileDeleteTaskSpecification again(true, path, recursive, nullptr, 1.0, &list);
        again.execute();
        QVERIFY(list.commit());
        QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !moved && kind != "none");
        QVERIFY(!QFileInfo::exists(aside) && !QFileInfo(aside).isSymLink());
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Root)));
        QCOMPARE(readFile(elsewhere + "/precious"), QByteArray("kept"));
    }

    // Removing c empties b, and removing b empties a, so the whole chain goes although the task is
    // not recursive. The file "keep" makes the installation directory non-empty, and the climb
    // ends there.
    void emptyDirectoryDeleteTakesEmptyParents()
    {
        QVERIFY(writeFile(m_Root + "/keep", "k"));
        QVERIFY(QDir().mkpath(m_Root + "/a/b/c"));
        FileDeleteTaskSpecification task(true, m_Root + "/a/b/c", false, nullptr, 1.0);
        task.execute();
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
        QVERIFY(!QFileInfo::exists(m_Root + "/a"));
        QVERIFY(QFileInfo::exists(m_Root + "/keep"));
    }

    void copy_data()
    {
        QTest::addColumn<bool>("destinationExists");
        QTest::addColumn<bool>("sourceExists");
        QTest::newRow("fresh destination") << false << true;
        // Replaced whole: a copy an earlier run left cut short must not stay.
        QTest::newRow("existing destination") << true << true;
        QTest::newRow("missing source") << false << false;
        QTest::newRow("missing source, existing destination") << true << false;
    }

    void copy()
    {
        QFETCH(bool, destinationExists);
        QFETCH(bool, sourceExists);
        const QString src = m_Env->tempDir() + "/download", dst = m_Root + "/installed";
        const bool ok = sourceExists;
        if (sourceExists)
            QVERIFY(writeFile(src, QByteArray(300000, 'p')));
        if (destinationExists)
            QVERIFY(writeFile(dst, "old"));
        Installer list;
        QVERIFY(list.begin(m_Root));
        QVERIFY(list.makeDirectory(m_Root + "/earlier"));
        auto file = std::make_shared<ProducedFile>(dst);
        ProduceFileTaskSpecification task(Production::Copy, src, QString(), file, &list, nullptr, 0.5);
        QCOMPARE(task.m_ErrorMessage, "Could not copy '" + src + "' to '" + m_Root + "/_new_installed'");
        QSignalSpy spy(&task, &TaskSpecification::message);
        QSignalSpy ended(&task, ok ? &TaskSpecification::finished : &TaskSpecification::canceled);
        task.execute();
        // Announced before the work starts, so that whatever a kill leaves of it is known.
        QCOMPARE(journal(list).last(), QString::number(FILE_CREATE) + " >" + file->path());
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_RUNNING));
        QVERIFY(ended.wait(5000));

        // The installed file is the installer's to replace, never the writer's.
        QCOMPARE(readFile(dst), QByteArray(destinationExists ? "old" : ""));
        if (ok) {
            QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FINISHED));
            QCOMPARE(texts(spy), QStringList());
            QCOMPARE(readFile(file->path()), QByteArray(300000, 'p'));
            QCOMPARE(file->size(), qint64(300000));
            Sha512 hash;
            hash.addData(QByteArray(300000, 'p').constData(), 300000);
            QCOMPARE(file->digest(), hash.hexResult());
        } else {
            QCOMPARE(task.taskState(), int(TaskSpecification::TASK_FAILED));
            QCOMPARE(texts(spy), QStringList{task.m_ErrorMessage});
        }
        QCOMPARE(list.entries().size(), 2);
        // Nothing but the destination and what the writer made under its one temporary name.
        QStringList expected{"update.journal"};
        if (destinationExists)
            expected.prepend("installed");
        if (ok)
            expected.prepend("_new_installed");
        QCOMPARE(QDir(m_Root).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), expected);
    }

private:
    // Owns the sandbox of the current test; init() replaces it.
    QScopedPointer<TestEnv> m_Env;
    // Set by init() and without a trailing separator, so tests add "/name" themselves.
    QString m_Root;
};

// Sets up a core application without a GUI, whose event loop the waiting spies need. The moc
// output is included below because the Q_OBJECT classes are defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestFileTasks)
#include "tst_filetasks.moc"
