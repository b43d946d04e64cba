#include "installation/filedeletetaskspecification.h"
#include "installation/filereplacetaskspecification.h"
#include "installation/installer.h"
#include "installation/installjournal.h"
#include "settings/testhooks.h"

#include "httpserver.h"
#include "installfixture.h"
#include "productini/filenames.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {
const QByteArray kOld = "the installed version\n";
const QByteArray kNew = "the new version, somewhat longer than the old one\n";
// What a release records of a file's mode.
enum Recorded { Unrecorded, Plain, Executable };
} // namespace

class TestFileReplace : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

    // Runs one replacement to its end with the journal of the installation step.
    int run(const productini::PlannedFile &record, Installer &journal, QStringList *messages = nullptr)
    {
        if (!journal.isOpen() && !journal.begin(m_Fx->config.m_InstallDir))
            return -3;
        FileReplaceTaskSpecification task(record, &journal, &m_Fx->config, nullptr, 0.5);
        const TaskOutcome outcome = runToEnd(task);
        if (messages)
            *messages = outcome.messages;
        if (outcome.state == TaskSpecification::TASK_FINISHED && task.doneFrac() != 0.5)
            return -2;
        return outcome.state;
    }

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }
    // Lets the pool's workers end before the next init() replaces the fixture they may be using.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void replace_data()
    {
        QTest::addColumn<QString>("kind");        // how the download is made
        QTest::addColumn<QString>("fileName");    // the download in the session directory
        QTest::addColumn<QString>("installedName");
        QTest::addColumn<QString>("patchName");
        QTest::addColumn<bool>("installed");      // f.txt is installed beforehand (kOld)
        QTest::addColumn<bool>("wrongDigest");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("messages"); // @ the installation, # the session directory; the
                                                   // installed name once it is in
        QTest::addColumn<QStringList>("announced"); // in the journal, whatever the outcome

        const QStringList created{"create _new_f.txt", "create f.txt"};
        const QStringList replaced{"create _new_f.txt", "rename f.txt > _old_f.txt"};
        const QStringList produced{"create _new_f.txt"};
        QTest::newRow("plain, new") << "plain" << "f.txt" << "" << "" << false << false << true
                                    << QStringList{"f.txt added"} << created;
        QTest::newRow("plain over an installed file")
            << "plain" << "f.txt" << "" << "" << true << false << true << QStringList{"f.txt replaced"}
            << replaced;
        QTest::newRow("plain, download missing")
            << "missing" << "f.txt" << "" << "" << true << false << false
            << QStringList{"Could not copy '#/f.txt' to '@/_new_f.txt'"} << produced;
        QTest::newRow("patch name without installed name is a plain copy")
            << "plain" << "f.txt" << "" << "f.txt_patch_" << true << false << true
            << QStringList{"f.txt replaced"} << replaced;
        QTest::newRow("gzip, new") << "gzip" << "f.txt.gz" << "f.txt" << "" << false << false << true
                                   << QStringList{"f.txt added"} << created;
        QTest::newRow("gzip over an installed file")
            << "gzip" << "f.txt.gz" << "f.txt" << "" << true << false << true
            << QStringList{"f.txt replaced"} << replaced;
        QTest::newRow("no suffix unpacks as gzip") << "gzip" << "fgz" << "f.txt" << "" << true << false << true
                                                   << QStringList{"f.txt replaced"} << replaced;
        QTest::newRow("gzip, digest mismatch after unpacking")
            << "gzip" << "f.txt.gz" << "f.txt" << "" << true << true << false
            << QStringList{"@/_new_f.txt does not match the release's digest"} << produced;
        QTest::newRow("gzip, damaged download")
            << "damaged" << "f.txt.gz" << "f.txt" << "" << true << false << false
            << QStringList{"Could not unzip '#/f.txt.gz' to '@/_new_f.txt'"} << produced;
        QTest::newRow("lzma2, new") << "lzma2" << "f.txt._lzma2_" << "f.txt" << "" << false << false << true
                                    << QStringList{"f.txt added"} << created;
        QTest::newRow("lzma2 over an installed file")
            << "lzma2" << "f.txt._lzma2_" << "f.txt" << "" << true << false << true
            << QStringList{"f.txt replaced"} << replaced;
        QTest::newRow("lzma2, digest mismatch after unpacking")
            << "lzma2" << "f.txt._lzma2_" << "f.txt" << "" << true << true << false
            << QStringList{"@/_new_f.txt does not match the release's digest"} << produced;
        QTest::newRow("lzma2, damaged download")
            << "lzma2 damaged" << "f.txt._lzma2_" << "f.txt" << "" << true << false << false
            << QStringList{"Unpacking '@/_new_f.txt' failed: STATUS_FAILED: crc mismatch",
                           "Could not unpack '#/f.txt._lzma2_' to '@/_new_f.txt'"}
            << produced;
        QTest::newRow("patch over the installed file")
            << "patch" << "f.txt._lzma2_" << "f.txt" << "f.txt_patch_" << true << false << true
            << QStringList{"f.txt patched"} << replaced;
        QTest::newRow("patch, digest mismatch after patching")
            << "patch" << "f.txt._lzma2_" << "f.txt" << "f.txt_patch_" << true << true << false
            << QStringList{"@/_new_f.txt does not match the release's digest"}
            << produced;
        QTest::newRow("patch made for another base")
            << "patch, other base" << "f.txt._lzma2_" << "f.txt" << "f.txt_patch_" << true << false << false
            << QStringList{"Patching '@/_new_f.txt' failed: STATUS_BAD_CHECKSUM",
                           "Could not patch '@/f.txt' to '@/_new_f.txt'"}
            << produced;
        QTest::newRow("patch whose base is not installed")
            << "patch" << "f.txt._lzma2_" << "f.txt" << "f.txt_patch_" << false << false << false
            << QStringList{"Patching '@/_new_f.txt' failed: STATUS_FILE_IO_FAILED",
                           "Could not patch '@/f.txt' to '@/_new_f.txt'"}
            << produced;
    }

    void replace()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fileName);
        QFETCH(QString, installedName);
        QFETCH(QString, patchName);
        QFETCH(bool, installed);
        QFETCH(bool, wrongDigest);
        QFETCH(bool, ok);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, announced);

        if (installed)
            QVERIFY(writeFileMode(m_Fx->install("f.txt"), kOld, 0640));
        QVERIFY(writeFile(m_Fx->install("other.txt"), "a neighbour"));
        if (kind == "plain")
            QVERIFY(writeFile(m_Fx->session(fileName), kNew));
        else if (kind == "gzip")
            QVERIFY(writeFile(m_Fx->session(fileName), gzipped(kNew)));
        else if (kind == "damaged")
            QVERIFY(writeFile(m_Fx->session(fileName), gzipped(kNew).left(30)));
        else if (kind.startsWith("lzma2")) {
            QByteArray bytes = packed(kNew);
            QVERIFY(!bytes.isEmpty());
            if (kind.endsWith("damaged"))
                bytes[bytes.size() - 5] = char(bytes[bytes.size() - 5] ^ 0x55);
            QVERIFY(writeFile(m_Fx->session(fileName), bytes));
        } else if (kind.startsWith("patch")) {
            const QByteArray bytes = patchBetween(kind.endsWith("other base") ? QByteArray("another base\n") : kOld, kNew);
            QVERIFY(!bytes.isEmpty());
            QVERIFY(writeFile(m_Fx->session(patchName), bytes));
        }

        productini::PlannedFile record = installedName.isEmpty() ? plainRecord(*m_Fx, fileName)
                                                                 : packedRecord(*m_Fx, fileName, installedName, kNew);
        // The plan gives a patch only to a line with an installed name (a plain line's patch
        // line is not its own: see the plan's table).
        if (!patchName.isEmpty() && !installedName.isEmpty())
            record = withPatch(*m_Fx, record, patchName);
        if (wrongDigest)
            record.digest = sha512("something else");

        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer journal;
        QVERIFY(journal.begin(m_Fx->config.m_InstallDir));
        // Never an empty path: whenever the installation changes, f.txt is the old file or
        // the new one, whole.
        QStringList seen;
        TestHooks::setObserver([&](const char *, const QString &) {
            const QByteArray now = readFile(m_Fx->install("f.txt"));
            if (installed ? now != kOld && now != kNew : !now.isEmpty() && now != kNew)
                seen << "f.txt held: " + QString::fromUtf8(now);
        });
        // And between the events, as another program would find it.
        std::atomic<bool> stop{false};
        std::atomic<int> missing{0}, torn{0};
        std::thread looker([&] {
            const QByteArray path = QFile::encodeName(m_Fx->install("f.txt"));
            while (!stop) {
                struct stat st;
                if (::stat(path.constData(), &st) != 0)
                    missing += installed ? 1 : 0;
                else if (st.st_size != kNew.size() && st.st_size != (installed ? kOld.size() : kNew.size()))
                    ++torn;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        QStringList said;
        const int state = run(record, journal, &said);
        stop = true;
        looker.join();
        TestHooks::setObserver(nullptr);
        QCOMPARE(seen, QStringList());
        QCOMPARE(int(missing), 0);
        QCOMPARE(int(torn), 0);
        QCOMPARE(state, int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QCOMPARE(said, messages.replaceInStrings("@", m_Fx->config.m_InstallDir)
                           .replaceInStrings("#", m_Fx->config.m_TempDir));
        QCOMPARE(journalText(journal.entries(), m_Fx->config.m_InstallDir), announced);
        // Nothing written under the temporary name stays, checked or not.
        QVERIFY(!QFileInfo::exists(m_Fx->install("_new_f.txt")));

        if (ok) {
            QCOMPARE(readFile(m_Fx->install("f.txt")), kNew);
            // The former file waits aside, unchanged, until the whole step has succeeded.
            QCOMPARE(QFileInfo::exists(m_Fx->install("_old_f.txt")), installed);
            if (installed) {
                QCOMPARE(readFile(m_Fx->install("_old_f.txt")), kOld);
                QCOMPARE(modeOf(m_Fx->install("_old_f.txt")), 0640);
                QCOMPARE(modeOf(m_Fx->install("f.txt")), 0640);
            }
        }
        // The step's owner undoes it with the journal: the installation is as it was.
        QVERIFY(journal.rollBack());
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    // A patch that does not serve the installed file (the engine refuses it, or its result is
    // not the listed file) gives way to the whole file of its line, fetched from the file
    // server into the session in the same step; only when that fails too does the step fail.
    // Either way nothing of the failed patch stays, and the journal undoes the step.
    void patchThatDoesNotServeFallsBack_data()
    {
        QTest::addColumn<QString>("patch");  // against another base, or making another file
        QTest::addColumn<int>("wholeStatus"); // what the server answers for the whole file
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("why"); // the start of the reason in the fallback line
        QTest::newRow("another base: the engine refuses") << "other base" << 200 << true << "Patching '@/_new_f.txt' failed: ";
        QTest::newRow("the wrong result: its digest differs")
            << "wrong result" << 200 << true << "@/_new_f.txt does not match the release's digest";
        QTest::newRow("the whole file missing too") << "other base" << 404 << false << "Patching '@/_new_f.txt' failed: ";
        QTest::newRow("the patch serves: nothing fetched") << "good" << 200 << true << QString();
    }

    void patchThatDoesNotServeFallsBack()
    {
        QFETCH(QString, patch);
        QFETCH(int, wholeStatus);
        QFETCH(bool, ok);
        QFETCH(QString, why);
        QVERIFY(writeFileMode(m_Fx->install("f.txt"), kOld, 0640));
        const QByteArray bytes = patchBetween(patch == "other base" ? QByteArray("another base\n") : kOld,
                                              patch == "wrong result" ? QByteArray("not the new version\n") : kNew);
        QVERIFY(!bytes.isEmpty());
        QVERIFY(writeFile(m_Fx->session("f.txt.p._patch_"), bytes));
        const QByteArray whole = packed(kNew);
        HttpTestServer server;
        server.setContent("/base/7/files/f.txt._lzma2_", whole);
        if (wholeStatus != 200)
            server.setFault("/base/7/files/f.txt._lzma2_", HttpTestServer::Fault::withStatus(wholeStatus));
        m_Fx->config.m_BaseUrl = server.baseUrl() + "base/";
        m_Fx->config.m_Version = 7;
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        productini::PlannedFile record =
            withPatch(*m_Fx, packedRecord(*m_Fx, "f.txt._lzma2_", "f.txt", kNew), "f.txt.p._patch_");
        record.whole.digest = sha512(whole);
        record.whole.size = whole.size();

        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer journal;
        QVERIFY(journal.begin(m_Fx->config.m_InstallDir));
        FileReplaceTaskSpecification task(record, &journal, &m_Fx->config, nullptr, 0.5,
                                          FileReplaceTaskSpecification::Installation, &nam);
        const TaskOutcome outcome = runToEnd(task);
        QCOMPARE(outcome.state, int(ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        const QStringList fellBack = outcome.messages.filter("cannot be used");
        QCOMPARE(server.requestCount("/base/7/files/f.txt._lzma2_"), why.isEmpty() ? 0 : wholeStatus == 200 ? 1 : 5);
        if (why.isEmpty()) {
            QCOMPARE(fellBack, QStringList());
        } else {
            QCOMPARE(fellBack.size(), 1);
            const QString start = "The patch files/f.txt.p._patch_ for f.txt cannot be used ("
                                  + QString(why).replace("@", m_Fx->config.m_InstallDir);
            QVERIFY2(fellBack[0].startsWith(start), qPrintable(fellBack[0]));
            QVERIFY(fellBack[0].endsWith("); fetching the whole file files/f.txt._lzma2_ instead"));
        }
        QVERIFY(!QFileInfo::exists(m_Fx->install("_new_f.txt")));
        if (ok) {
            QCOMPARE(readFile(m_Fx->install("f.txt")), kNew);
            QCOMPARE(modeOf(m_Fx->install("f.txt")), 0640);
            QCOMPARE(readFile(m_Fx->install("_old_f.txt")), kOld);
            if (!why.isEmpty())
                QCOMPARE(readFile(m_Fx->session("f.txt._lzma2_")), whole);
            // Whatever the journal said of the patch's attempt, undoing the step restores all.
            QVERIFY(journal.rollBack());
        } else {
            QCOMPARE(readFile(m_Fx->install("f.txt")), kOld);
            QVERIFY(!QFileInfo::exists(m_Fx->session("f.txt._lzma2_")));
            QVERIFY(journal.rollBack());
        }
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    void staleMovedAsideFileMakesWay()
    {
        QVERIFY(writeFile(m_Fx->install("f.txt"), kOld));
        QVERIFY(writeFile(m_Fx->install("_old_f.txt"), "left by a run that crashed"));
        QVERIFY(writeFile(m_Fx->session("f.txt"), kNew));
        Installer journal;
        QCOMPARE(run(plainRecord(*m_Fx, "f.txt"), journal), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(readFile(m_Fx->install("f.txt")), kNew);
        QCOMPARE(readFile(m_Fx->install("_old_f.txt")), kOld);
        QVERIFY(journal.commit());
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
    }

    // One path changed twice in one step (a release that lists it twice): the copy kept aside
    // by the first replacement is the version to go back to, and no later change of the step
    // may take it, whether the step is undone in the run or after a kill.
    void onePathTwiceKeepsTheFirstCopy_data()
    {
        QTest::addColumn<QString>("then"); // replace or delete, a second time
        QTest::addColumn<bool>("killed");
        QTest::newRow("replaced twice, undone in the run") << "replace" << false;
        QTest::newRow("replaced twice, recovered after a kill") << "replace" << true;
        QTest::newRow("replaced, then deleted, recovered after a kill") << "delete" << true;
    }

    void onePathTwiceKeepsTheFirstCopy()
    {
        QFETCH(QString, then);
        QFETCH(bool, killed);
        QVERIFY(writeFileMode(m_Fx->install("f.txt"), kOld, 0640));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        QVERIFY(writeFile(m_Fx->session("f.txt"), "the first of two"));
        Installer journal;
        QCOMPARE(run(plainRecord(*m_Fx, "f.txt"), journal), int(TaskSpecification::TASK_FINISHED));
        if (then == "replace") {
            QVERIFY(writeFile(m_Fx->session("f.txt"), kNew));
            QCOMPARE(run(plainRecord(*m_Fx, "f.txt"), journal), int(TaskSpecification::TASK_FINISHED));
            QCOMPARE(readFile(m_Fx->install("f.txt")), kNew);
        } else {
            FileDeleteTaskSpecification remove(true, m_Fx->install("f.txt"), false, nullptr, 0.1, &journal);
            QCOMPARE(runToEnd(remove).state, int(TaskSpecification::TASK_FAILED));
            QCOMPARE(readFile(m_Fx->install("f.txt")), QByteArray("the first of two"));
        }
        QCOMPARE(readFile(m_Fx->install("_old_f.txt")), kOld);
        if (killed) {
            journal.abandon();
            QCOMPARE(InstallJournal::recover(m_Fx->config.m_InstallDir), InstallJournal::RolledBack);
        } else {
            QVERIFY(journal.rollBack());
        }
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    // Each row lets one path climb out with "..": the target through the installed name, the
    // target of a plain copy, the download, and the patch.
    void pathsOutsideTheirDirectoriesAreRefused_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("installedName");
        QTest::addColumn<QString>("patchName");
        QTest::newRow("target") << "f.txt.gz" << "../f.txt" << "";
        QTest::newRow("plain target") << "../f.txt" << "" << "";
        QTest::newRow("download") << "../../f.txt.gz" << "f.txt" << "";
        QTest::newRow("patch") << "f.txt_patch_" << "f.txt" << "../p_patch_";
    }

    void pathsOutsideTheirDirectoriesAreRefused()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, installedName);
        QFETCH(QString, patchName);
        QVERIFY(writeFile(m_Fx->install("f.txt"), kOld));
        Installer journal;
        QVERIFY(journal.begin(m_Fx->config.m_InstallDir));
        const QStringList before = snapshot(m_Fx->env->root());
        productini::PlannedFile record = installedName.isEmpty() ? plainRecord(*m_Fx, fileName)
                                                                 : packedRecord(*m_Fx, fileName, installedName, kNew);
        if (!patchName.isEmpty())
            record = withPatch(*m_Fx, record, patchName);
        QStringList said;
        QCOMPARE(run(record, journal, &said), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(said, QStringList{QString("Could not replace '%1': the path leads outside its directory")
                                       .arg(record.target)});
        QCOMPARE(snapshot(m_Fx->env->root()), before);
    }

    void executableBits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("downloadMode");
        QTest::addColumn<int>("installedMode"); // -1: not installed before
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("recorded"); // what the release records of the mode
        QTest::newRow("update") << "update" << 0644 << -1 << 0755 << int(Unrecorded);
        QTest::newRow("update, world-writable before") << "update" << 0644 << 0777 << 0755 << int(Unrecorded);
        QTest::newRow("libfoo.so.5") << "libfoo.so.5" << 0600 << 0644 << 0755 << int(Unrecorded);
        QTest::newRow("new libfoo.so.5.2 has the download's mode") << "libfoo.so.5.2" << 0640 << -1 << 0640 << int(Unrecorded);
        QTest::newRow("libfoo.so.5.2 keeps its mode") << "libfoo.so.5.2" << 0644 << 0700 << 0700 << int(Unrecorded);
        QTest::newRow("foo.sh keeps its mode") << "foo.sh" << 0644 << 0755 << 0755 << int(Unrecorded);
        QTest::newRow("a private file stays private") << "secret.ini" << 0644 << 0600 << 0600 << int(Unrecorded);
        // A release that records modes: its executables are 0755, its other new files 0644.
        QTest::newRow("recorded executable, new") << "helper" << 0644 << -1 << 0755 << int(Executable);
        QTest::newRow("recorded executable over a plain file")
            << "helper" << 0600 << 0644 << 0755 << int(Executable);
        QTest::newRow("new file the record leaves plain") << "data.txt" << 0600 << -1 << 0644 << int(Plain);
        QTest::newRow("new library the record leaves plain, executable by name")
            << "libfoo.so.5" << 0644 << -1 << 0755 << int(Plain);
        QTest::newRow("a replaced file the record leaves plain keeps its mode")
            << "foo.sh" << 0644 << 0755 << 0755 << int(Plain);
        QTest::newRow("a private file the record leaves plain stays private")
            << "secret.ini" << 0644 << 0600 << 0600 << int(Plain);
    }

    void executableBits()
    {
        QFETCH(QString, name);
        QFETCH(int, downloadMode);
        QFETCH(int, installedMode);
        QFETCH(int, expected);
        QFETCH(int, recorded);
        // The updater that replaces the client's files runs from elsewhere: the bit must go
        // on the file in the installation, not on a namesake next to the running program.
        QVERIFY(m_Fx->config.m_InstallDir != QCoreApplication::applicationDirPath());
        if (installedMode >= 0)
            QVERIFY(writeFileMode(m_Fx->install(name), kOld, installedMode));
        QVERIFY(writeFileMode(m_Fx->session(name), kNew, downloadMode));
        Installer journal;
        productini::PlannedFile record = plainRecord(*m_Fx, name);
        // What the plan makes of the release's record: a program by its name stays one.
        record.modesRecorded = recorded != Unrecorded;
        record.executable = recorded == Executable || filenames::isProgramName(name);
        QCOMPARE(run(record, journal), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(QString::number(modeOf(m_Fx->install(name)), 8), QString::number(expected, 8));
        QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + '/' + name));
    }
};

// A QCoreApplication is enough here; executableBits() relies on it for applicationDirPath().
QTEST_GUILESS_MAIN(TestFileReplace)
#include "tst_filereplacetaskspecification.moc"
