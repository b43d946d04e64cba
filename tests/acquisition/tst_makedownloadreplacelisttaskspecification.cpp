#include "acquisition/makedownloadreplacelisttaskspecification.h"
#include "settings/configuration.h"

#include "signaltexts.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {
QString sha(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha512).toHex());
}

// "{sha:TEXT}" stands for the digest of TEXT, "{install}" for the installation directory.
QString expand(QString s, const QString &installDir)
{
    // The captured text ends at the first closing brace, so TEXT itself cannot contain one.
    static const QRegularExpression digest(QStringLiteral("\\{sha:([^}]*)\\}"));
    // Matching starts again after each replacement because the 128 hex digits shift the offsets
    // behind them. The loop ends since a digest holds no braces: "{sha:A}::1" becomes the digits
    // followed by "::1" and no longer matches.
    for (QRegularExpressionMatch m = digest.match(s); m.hasMatch(); m = digest.match(s))
        s.replace(m.capturedStart(), m.capturedLength(), sha(m.captured(1).toUtf8()));
    return s.replace(QStringLiteral("{install}"), installDir);
}

QStringList expand(const QStringList &list, const QString &installDir)
{
    QStringList out;
    for (const QString &s : list)
        out << expand(s, installDir);
    return out;
}

// Files given as "relative/path=content".
bool writeFiles(const QString &dir, const QStringList &files)
{
    // An entry ending in a slash makes an empty directory: "d10/" has no "=", so indexOf gives -1
    // and left(-1) returns the whole entry. "bin/a.bin=A" splits at 9 into the path "bin/a.bin"
    // and the content "A". The first failure ends the loop and leaves later entries unwritten.
    for (const QString &f : files) {
        const int eq = f.indexOf(QLatin1Char('='));
        const QString path = dir + QLatin1Char('/') + f.left(eq);
        if (f.endsWith(QLatin1Char('/')) ? !QDir().mkpath(path) : !writeFile(path, f.mid(eq + 1).toUtf8()))
            return false;
    }
    return true;
}

QStringList show(productini::UpdatePlan l)
{
    using productini::PlannedFile;
    using productini::Production;
    QStringList out;
    for (const PlannedFile *f : l.toFetch())
        out << QStringList{"download", f->section, f->source.name, f->source.digest, QString::number(f->source.size)}
                   .join('|');
    for (const PlannedFile *f : l.toInstall()) {
        const bool whole = f->source.production == Production::Copy;
        out << QStringList{"replace", f->section, f->lineKey, whole ? QString() : f->digest,
                           QString::number(whole ? 0 : f->size), whole ? QString() : f->target,
                           f->source.production == Production::Patch ? f->source.name : QString()}
                   .join('|');
    }
    for (const PlannedFile *f : l.current())
        out << QStringList{"current", f->section, f->target, f->digest}.join('|');
    for (const DeleteEntry &d : l.deletes)
        out << QStringList{"delete", d.path, d.recursive ? "recursive" : "single"}.join('|');
    for (const InstallCommand &c : l.preInstall)
        out << QStringList{"pre", c.command, c.args.join(','), c.required ? "required" : "optional"}.join('|');
    for (const InstallCommand &c : l.postInstall)
        out << QStringList{"post", c.command, c.args.join(','), c.required ? "required" : "optional"}.join('|');
    return out;
}

// Global because a Qt message handler is a plain function and cannot carry state of its own. The
// test that reads it clears it first.
QStringList s_Debug;
void recordDebug(QtMsgType, const QMessageLogContext &, const QString &text)
{
    // Qt calls the handler on whichever thread logs, and files may be hashed on several at once,
    // so appending to the shared list needs the lock.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    s_Debug << text;
}
} // namespace

class TestMakeDownloadReplaceList : public QObject
{
    Q_OBJECT

    struct Run
    {
        TestEnv env;
        Configuration config;
        productini::UpdatePlan lists;
        QStringList messages;
        bool ok = false;
        // No progress report leaves -1, which cannot be mistaken for the 0.05 a successful run has
        // to reach.
        qreal lastProgress = -1;

        QString installDir() const { return env.root() + "/install"; }
        QString tempDir() const { return env.root() + "/session"; }

        // Prepares an empty installation and session under the environment's root. The mode goes
        // straight into m_ClientUpdate, which also decides the ini name in iniPath().
        Run(int mode)
        {
            config.m_ClientUpdate = mode;
            config.m_InstallDir = installDir();
            config.m_TempDir = tempDir();
            QDir().mkpath(installDir());
            QDir().mkpath(tempDir());
            // Left from before: only a successful computation replaces it.
            lists.deletes.append(DeleteEntry{"stale", false});
        }
        // The ini must be written to this path before execute(). Mode 1 selects the client name,
        // any other value the updater name.
        QString iniPath() const
        {
            return tempDir() + (config.m_ClientUpdate == 1 ? "/hrw_client_linux_x86.ini" : "/update_linux_x86.ini");
        }
        void execute()
        {
            // The task works on this Run's config and lists and is destroyed when the function
            // returns, while the lists stay for the test to examine. The last argument is the
            // progress value that lists() expects at the end of a successful run.
            MakeDownloadReplaceListTaskSpecification task(&config, &lists, nullptr, 0.05);
            // The spies and the progress connection are made before the task starts, since a
            // signal sent from within execute() would otherwise be lost.
            QSignalSpy finished(&task, &TaskSpecification::finished);
            QSignalSpy canceled(&task, &TaskSpecification::canceled);
            QSignalSpy messageSpy(&task, &TaskSpecification::message);
            connect(&task, &TaskSpecification::updateProgress, [this](qreal p) { lastProgress = p; });
            task.execute();
            // Runs the event loop until the task ends either way, for at most 20 seconds. On a
            // timeout the macro returns from this function, so ok stays false and messages stays
            // empty.
            QTRY_VERIFY_WITH_TIMEOUT(finished.count() + canceled.count() > 0, 20000);
            // Exactly one finished signal counts as success; a canceled task, or one that finished
            // twice, does not.
            ok = finished.count() == 1;
            messages = texts(messageSpy);
        }
    };

private slots:
    // Runs before the first test. Registering the pointer type lets QSignalSpy store it as a
    // signal argument.
    void initTestCase() { qRegisterMetaType<TaskSpecification *>(); }

    void lists_data()
    {
        QTest::addColumn<int>("mode");         // 1 client stage, 0 updater stage
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("session");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("lists");
        QTest::addColumn<QStringList>("warnings"); // sections named in invalid-line warnings
        QTest::addColumn<QStringList>("sessionAfter");

        const QString packed = "[client]\nlib.so._lzma2_={sha:packed}::9::{sha:NEW}::3::lib.so\n";
        const QString patch = "lib.so_patch_={sha:patch}::5::{sha:OLD}::3::lib.so\n";
        const QString packedReplace = "replace|client|lib.so._lzma2_|{sha:NEW}|3|lib.so|";

        QTest::newRow("missing file")
            << 1 << "[client]\nbin/a.bin={sha:A}::1\n" << QStringList() << QStringList() << true
            << QStringList{"download|client|bin/a.bin|{sha:A}|1", "replace|client|bin/a.bin||0||"} << QStringList()
            << QStringList();
        QTest::newRow("outdated file")
            << 1 << "[client]\nbin/a.bin={sha:A}::1\n" << QStringList{"bin/a.bin=old"} << QStringList() << true
            << QStringList{"download|client|bin/a.bin|{sha:A}|1", "replace|client|bin/a.bin||0||"} << QStringList()
            << QStringList();
        QTest::newRow("up to date, client stage")
            << 1 << "[client]\nbin/a.bin={sha:A}::1\n" << QStringList{"bin/a.bin=A"} << QStringList() << true
            << QStringList() << QStringList() << QStringList();
        // Listed for the step that puts the new updater together; nothing is copied yet.
        QTest::newRow("up to date, updater stage lists it")
            << 0 << "[update]\nbin/a.bin={sha:A}::1\n" << QStringList{"bin/a.bin=A"} << QStringList() << true
            << QStringList{"current|update|bin/a.bin|{sha:A}"} << QStringList() << QStringList{"bin/a.bin="};
        QTest::newRow("packed and up to date, updater stage lists it with its installed digest")
            << 0 << packed << QStringList{"lib.so=NEW"} << QStringList() << true
            << QStringList{"current|client|lib.so|{sha:NEW}"} << QStringList() << QStringList();
        QTest::newRow("digest in upper case")
            << 1 << "[client]\na.bin=" + sha("A").toUpper() + "::1\n" << QStringList{"a.bin=A"} << QStringList()
            << true << QStringList() << QStringList() << QStringList();
        QTest::newRow("packed file up to date")
            << 1 << packed << QStringList{"lib.so=NEW"} << QStringList() << true << QStringList() << QStringList()
            << QStringList();
        QTest::newRow("packed file, no patch for the installed one")
            << 1 << packed << QStringList{"lib.so=OTHER"} << QStringList() << true
            << QStringList{"download|client|lib.so._lzma2_|{sha:packed}|9", packedReplace} << QStringList()
            << QStringList();
        QTest::newRow("patch base matches")
            << 1 << packed + patch << QStringList{"lib.so=OLD"} << QStringList() << true
            << QStringList{"download|client|lib.so_patch_|{sha:patch}|5", packedReplace + "lib.so_patch_"}
            << QStringList() << QStringList();
        QTest::newRow("of two patches the matching one")
            << 1 << packed + patch + "lib.so_v1_patch_={sha:patch1}::4::{sha:OLDER}::2::lib.so\n"
            << QStringList{"lib.so=OLDER"} << QStringList() << true
            << QStringList{"download|client|lib.so_v1_patch_|{sha:patch1}|4", packedReplace + "lib.so_v1_patch_"}
            << QStringList() << QStringList();
        QTest::newRow("patch in another section ignored")
            << 1 << packed + "[other]\n" + patch << QStringList{"lib.so=OLD"} << QStringList() << true
            << QStringList{"download|client|lib.so._lzma2_|{sha:packed}|9", packedReplace} << QStringList()
            << QStringList();
        QTest::newRow("patch for a missing file")
            << 1 << packed + patch << QStringList() << QStringList() << true
            << QStringList{"download|client|lib.so._lzma2_|{sha:packed}|9", packedReplace} << QStringList()
            << QStringList();
        QTest::newRow("download already in the session")
            << 1 << "[client]\nbin/a.bin={sha:A}::1\n" << QStringList() << QStringList{"bin/a.bin=A"} << true
            << QStringList{"replace|client|bin/a.bin||0||"} << QStringList() << QStringList{"bin/a.bin=A"};
        QTest::newRow("damaged download in the session")
            << 1 << "[client]\nbin/a.bin={sha:A}::1\n" << QStringList() << QStringList{"bin/a.bin=X"} << true
            << QStringList{"download|client|bin/a.bin|{sha:A}|1", "replace|client|bin/a.bin||0||"} << QStringList()
            << QStringList{"bin/a.bin=X"};
        QTest::newRow("patch already in the session")
            << 1 << packed + patch << QStringList{"lib.so=OLD"} << QStringList{"lib.so_patch_=patch"} << true
            << QStringList{packedReplace + "lib.so_patch_"} << QStringList() << QStringList{"lib.so_patch_=patch"};
        // Both would install f.bin: the second replacement would move the first one's file aside.
        QTest::newRow("two sections installing one file fail the parse")
            << 1 << "[a]\nf.bin={sha:F}::1\n[b]\nf.bin={sha:F}::1\n" << QStringList() << QStringList{"f.bin=F"}
            << false << QStringList{"delete|stale|single"}
            << QStringList{"Product ini refused at line 4: it installs f.bin, as line 2 does"} << QStringList{"f.bin=F"};
        // Read loosely, the size would be 1 and the line would install f.bin.
        QTest::newRow("a malformed size fails the parse")
            << 1 << "[a]\nf.bin={sha:F}::1x\n" << QStringList() << QStringList{"f.bin=F"} << false
            << QStringList{"delete|stale|single"}
            << QStringList{"Product ini refused at line 2: its size \"1x\" is not a byte count"} << QStringList{"f.bin=F"};
        QTest::newRow("an unknown delete mode fails the parse")
            << 1 << "[a]\nf.bin={sha:F}::1\n[delete]\nold=20\n" << QStringList{"old=1"} << QStringList() << false
            << QStringList{"delete|stale|single"}
            << QStringList{"Product ini refused at line 4: its mode \"20\" is not one of the delete section's (0 to 13)"}
            << QStringList();
        QTest::newRow("invalid patch line fails the parse")
            << 1 << "[client]\na.bin={sha:A}::1\n[other]\nx_patch_=1::2::3::4\n" << QStringList() << QStringList()
            << false << QStringList{"delete|stale|single"} << QStringList{"other"} << QStringList();
        QTest::newRow("invalid file line only warns")
            << 1 << "[client]\nbad=1::2::3::4\nc.bin={sha:C}::1\n" << QStringList() << QStringList() << true
            << QStringList{"download|client|c.bin|{sha:C}|1", "replace|client|c.bin||0||"}
            << QStringList{"client"} << QStringList();
        QTest::newRow("delete values and a missing path")
            << 1 << "[delete]\nd10=10\nd12=12\nd13=13\nd2=2\nf1=1\ngone=1\n"
            << QStringList{"d10/", "d12/", "d13/", "d2/x=1", "f1=1"} << QStringList() << true
            << QStringList{"delete|d12|single", "delete|d2|recursive", "delete|f1|single"} << QStringList()
            << QStringList();
        // A program runs from the session directory only: it is fetched, or its copy there
        // checked, also when the installed one is current (a session resumed after its commit).
        QTest::newRow("command program installed and current")
            << 1 << "[client]\nhrw_install/2/p.sh={sha:P}::1\n[postinstall]\nhrw_install/2/p.sh=linux32\n"
            << QStringList{"hrw_install/2/p.sh=P"} << QStringList() << true
            << QStringList{"download|client|hrw_install/2/p.sh|{sha:P}|1", "post|hrw_install/2/p.sh||required"}
            << QStringList() << QStringList();
        QTest::newRow("command program current, its session copy intact")
            << 1 << "[client]\nhrw_install/2/p.sh={sha:P}::1\n[postinstall]\nhrw_install/2/p.sh=linux32\n"
            << QStringList{"hrw_install/2/p.sh=P"} << QStringList{"hrw_install/2/p.sh=P"} << true
            << QStringList{"post|hrw_install/2/p.sh||required"} << QStringList() << QStringList{"hrw_install/2/p.sh=P"};
        QTest::newRow("command program current, its session copy damaged")
            << 1 << "[client]\nhrw_install/2/p.sh={sha:P}::1\n[postinstall]\nhrw_install/2/p.sh=linux32\n"
            << QStringList{"hrw_install/2/p.sh=P"} << QStringList{"hrw_install/2/p.sh=X"} << true
            << QStringList{"download|client|hrw_install/2/p.sh|{sha:P}|1", "post|hrw_install/2/p.sh||required"}
            << QStringList() << QStringList();
        // A deletion never takes what the release installs: the directory gives way to what
        // else it holds.
        QTest::newRow("deleted directory spares the release's files")
            << 1 << "[client]\nhrw_install/2/p.sh={sha:P}::1\nkeep/a.bin={sha:A}::1\n[delete]\nhrw_install=2\nkeep=1\n"
            << QStringList{"hrw_install/1/old.sh=O", "hrw_install/2/p.sh=P", "hrw_install/2/stale=S",
                           "hrw_install/2/sub/deep=D", "keep/a.bin=A", "keep/b.bin=B"}
            << QStringList() << true
            << QStringList{"delete|hrw_install/1|recursive", "delete|hrw_install/2/stale|single",
                           "delete|hrw_install/2/sub|recursive"}
            << QStringList() << QStringList();
        QTest::newRow("install commands")
            << 1
            << "[postinstall]\nrun.sh=linux32::linux64, --a::__HRW_DIR__/x, optional\n"
               "[preinstall]\nother.sh=win32::mac, a\ntwice.sh=LINUX32::linux32\nempty=\n"
            << QStringList() << QStringList() << true
            << QStringList{"pre|twice.sh||required", "pre|twice.sh||required",
                           "post|run.sh|--a,{install}/x|optional"}
            << QStringList() << QStringList();
        QTest::newRow("unsafe paths refused")
            << 1
            << "[client]\n../evil={sha:E}::1\nx._lzma2_={sha:X}::1::{sha:Y}::1::/etc/passwd\n"
               "y._lzma2_={sha:X}::1::{sha:Y}::1::\nz._lzma2_={sha:X}::1::{sha:Y}::1::sub/../../z\nok.bin={sha:O}::1\n"
               "[../up]\na.bin={sha:A}::1\n"
               "[delete]\n../outside=2\n.=2\nsub/..=2\n"
               "[postinstall]\n../run.sh=linux32\n"
            << QStringList{"sub/"} << QStringList() << true
            << QStringList{"download|client|ok.bin|{sha:O}|1", "replace|client|ok.bin||0||"}
            << QStringList{"..", "client", "client", "client", "client", "delete", "delete", "delete", "postinstall"}
            << QStringList();
        QTest::newRow("the installation's journal is no file of a release")
            << 1 << "[client]\nupdate.journal={sha:J}::1\nx._lzma2_={sha:X}::1::{sha:J}::1::update.journal\n"
            << QStringList() << QStringList() << true << QStringList() << QStringList{"client", "client"}
            << QStringList();
        QTest::newRow("unsafe patch fails the parse")
            << 1 << "[client]\na.bin={sha:A}::1\n../p_patch_=1::2::3::4::a.bin\n" << QStringList() << QStringList()
            << false << QStringList{"delete|stale|single"} << QStringList{"client"} << QStringList();
        QTest::newRow("patch for an unsafe installed name fails the parse")
            << 1 << "[client]\na.bin={sha:A}::1\np_patch_=1::2::3::4::/etc/passwd\n" << QStringList()
            << QStringList() << false << QStringList{"delete|stale|single"} << QStringList{"client"} << QStringList();
    }

    void lists()
    {
        QFETCH(int, mode);
        QFETCH(QString, ini);
        QFETCH(QStringList, installed);
        QFETCH(QStringList, session);
        QFETCH(bool, ok);
        QFETCH(QStringList, lists);
        QFETCH(QStringList, warnings);
        QFETCH(QStringList, sessionAfter);

        Run run(mode);
        QVERIFY(writeFiles(run.installDir(), installed));
        QVERIFY(writeFiles(run.tempDir(), session));
        QVERIFY(writeFile(run.iniPath(), expand(ini, run.installDir()).toUtf8()));
        QVERIFY(writeFile(run.env.root() + "/etc/passwd", "outside"));
        run.execute();

        QCOMPARE(run.ok, ok);
        QCOMPARE(show(run.lists), expand(lists, run.installDir()));
        QStringList expectedMessages{mode ? "Compiling download and replace list for client"
                                          : "Compiling download and replace list for updater"};
        // A section's warning, or a refusal as it stands.
        for (const QString &section : warnings)
            expectedMessages << (section.startsWith("Product ini ")
                                     ? section
                                     : "Warning: product ini contains invalid line in section " + section);
        QCOMPARE(run.messages, expectedMessages);
        for (const QString &f : sessionAfter) {
            const int eq = f.indexOf('=');
            QCOMPARE(readFile(run.tempDir() + "/" + f.left(eq)), f.mid(eq + 1).toUtf8());
        }
        // Nothing of the installation was touched, nothing written outside the two directories.
        QCOMPARE(readFile(run.env.root() + "/etc/passwd"), QByteArray("outside"));
        QVERIFY(!QFileInfo::exists(run.env.root() + "/evil"));
        if (ok)
            QCOMPARE(run.lastProgress, 0.05);
    }

    void noFilesFails()
    {
        Run run(1);
        // The ini exists but holds just a comment, which separates the case of no files from that
        // of an unreadable ini.
        QVERIFY(writeFile(run.iniPath(), "; nothing\n"));
        run.execute();
        QVERIFY(!run.ok);
        QCOMPARE(run.messages, (QStringList{"Compiling download and replace list for client", "No files in product ini"}));
        QCOMPARE(show(run.lists), QStringList{"delete|stale|single"});
    }

    // A section QSettings would read as no section at all ("[/root]": every key of the file)
    // makes the ini unreadable; the message says where.
    void unreadableIniFails()
    {
        Run run(1);
        // The bad section name stands on the third line, the number the message must give. The
        // valid client entry before it must not reach the lists.
        QVERIFY(writeFile(run.iniPath(), "[client]\nb.bin=00::1\n[/root]\na.bin=00::1\n"));
        run.execute();
        QVERIFY(!run.ok);
        QCOMPARE(run.messages, (QStringList{"Compiling download and replace list for client",
                                            "Product ini unreadable at line 3: an unreadable section name"}));
        QCOMPARE(show(run.lists), QStringList{"delete|stale|single"});
    }

    // However many patches name an installed file, beside its own line, it is read and hashed once.
    void eachInstalledFileHashedOnce()
    {
        Run run(1);
        QVERIFY(writeFile(run.installDir() + "/lib.so", "OLD"));
        QString ini = "[client]\nlib.so._lzma2_={sha:packed}::9::{sha:NEW}::3::lib.so\n";
        for (int i = 0; i < 4; ++i)
            ini += QStringLiteral("lib.so_v%1_patch_={sha:p%1}::4::{sha:base%1}::2::lib.so\n").arg(i);
        QVERIFY(writeFile(run.iniPath(), expand(ini, run.installDir()).toUtf8()));
        s_Debug.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordDebug);
        run.execute();
        qInstallMessageHandler(previous);
        QVERIFY(run.ok);
        QCOMPARE(run.lists.toInstall().size(), 1);
        const QStringList hashed = s_Debug.filter(QRegularExpression("^SHA512 of \"" + run.installDir() + "/lib.so\""));
        QCOMPARE(hashed.size(), 1);
    }

    // Many files hashed side by side give the same lists, in the order of the product ini.
    void manyFilesKeepTheirOrder()
    {
        Run run(1);
        QString ini = "[client]\n";
        QStringList expected;
        for (int i = 0; i < 60; ++i) {
            // Two digits keep alphabetical and numerical order the same; without the padding
            // f10.bin would sort before f2.bin.
            const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            // Lengths run from 1 to 6001 bytes, so hashes started together need not end in the
            // order they began. For i = 8 the content is 1001 times the letter "i".
            const QByteArray content = QByteArray(1000 * (i % 7) + 1, char('a' + i % 26));
            // Every third file, 20 of the 60, is outdated and must be listed; the other 40 are
            // current and must not appear.
            QVERIFY(writeFile(run.installDir() + "/" + name, i % 3 ? content : "old"));
            ini += name + "=" + sha(content) + "::" + QString::number(content.size()) + "\n";
            if (i % 3 == 0)
                expected << "download|client|" + name + "|" + sha(content) + "|" + QString::number(content.size());
        }
        // A second loop is needed because show() prints all downloads before the first replace
        // entry. It visits the same files, f00.bin to f57.bin.
        for (int i = 0; i < 60; i += 3)
            expected << QStringLiteral("replace|client|f%1.bin||0||").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(writeFile(run.iniPath(), ini.toUtf8()));
        run.execute();
        QVERIFY(run.ok);
        QCOMPARE(show(run.lists), expected);
    }
};

// The tests need an event loop for the waiting in execute(), but no display, so a core application
// is enough. The moc output is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestMakeDownloadReplaceList)
#include "tst_makedownloadreplacelisttaskspecification.moc"
