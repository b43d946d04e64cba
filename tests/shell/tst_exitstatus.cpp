// The built updater's command line and exit statuses, as a user or a script meets them: what
// is answered at once and creates nothing, what is refused, no display, a failed update and a
// second instance.
#include "httpserver.h"
#include "signing/crypt.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {
// Every path below the sandbox, for "created nothing".
QStringList everything(const QString &root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next().mid(root.size());
    paths.sort();
    return paths;
}
// LeakSanitizer's note of the suppressions it used, which a sanitized build prints at exit.
QString withoutSanitizerNote(QString err)
{
    const int note = err.indexOf(QRegularExpression("-+\n(Suppressions used:)"));
    return note < 0 ? err : err.left(note);
}
} // namespace

class TestExitStatus : public QObject
{
    Q_OBJECT

private slots:
    void statuses_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // "NAME=VALUE" sets, "-NAME" unsets; "SERVER" in a value is the test server's URL.
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("server");    // "none", "missing" (answers 404), "stalled"
        QTest::addColumn<bool>("besideAnother"); // started while another updater runs
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");     // stdout holds this
        QTest::addColumn<QString>("err");     // stderr holds this ("" = stderr is empty)
        QTest::addColumn<bool>("createsNothing");

        const QStringList none;
        const QStringList noDisplay{"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY"};
        const QString usage = "Usage:\n  update ";
        QTest::newRow("--help") << QStringList{"--help"} << none << "none" << false << 0
                                << "QT_QPA_PLATFORM    offscreen" << "" << true;
        QTest::newRow("-h") << QStringList{"-h"} << none << "none" << false << 0 << usage << "" << true;
        QTest::newRow("--help without a display") << QStringList{"--help"} << noDisplay << "none" << false << 0
                                                  << "HRW_CONFIG_DIR" << "" << true;
        QTest::newRow("--version") << QStringList{"--version"} << none << "none" << false << 0 << "update 1."
                                   << "" << true;
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << none << "none" << false << 1 << ""
                                        << "update: unknown option \"--frobnicate\"\n\nUsage:" << true;
        QTest::newRow("a Qt option") << QStringList{"-platform", "offscreen"} << none << "none" << false << 1 << ""
                                     << "unknown option \"-platform\"" << true;
        QTest::newRow("--help with more") << QStringList{"--help", "now"} << none << "none" << false << 1 << ""
                                          << "unknown option \"--help\"" << true;
        QTest::newRow("option and one argument")
            << QStringList{"--nouser", "client_linux_x86"} << none << "none" << false << 1 << ""
            << "--nouser takes a client type and a version, or nothing" << true;
        QTest::newRow("too many after an option")
            << QStringList{"--clientupdate", "client_linux_x86", "5", "3.1", "extra"} << none << "none" << false << 1
            << "" << "too many arguments after --clientupdate: \"extra\"" << true;
        QTest::newRow("client type alone") << QStringList{"client_linux_x86"} << none << "none" << false << 1 << ""
                                           << "a client type needs a version after it" << true;
        QTest::newRow("three positional") << QStringList{"client_linux_x86", "5", "3.1"} << none << "none" << false
                                          << 1 << "" << "too many arguments: \"3.1\"" << true;
        QTest::newRow("version like an option")
            << QStringList{"--nouser", "client_linux_x86", "-reverse"} << none << "none" << false << 1 << ""
            << "\"-reverse\" is no version" << true;
        QTest::newRow("empty client type") << QStringList{"", "5"} << none << "none" << false << 1 << ""
                                           << "\"\" is no client type" << true;
        QTest::newRow("no display") << QStringList() << noDisplay << "none" << false << 1 << ""
                                    << "update: the window needs a display (DISPLAY is not set); to update "
                                       "without one, start it with QT_QPA_PLATFORM=offscreen\n"
                                    << true;
        QTest::newRow("a display nobody answers")
            << QStringList() << QStringList{"-QT_QPA_PLATFORM", "DISPLAY=:54321", "-WAYLAND_DISPLAY"} << "none"
            << false << 1 << "" << "(the display :54321 cannot be reached)" << true;
        QTest::newRow("no Wayland display")
            << QStringList() << QStringList{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=nobody-here"} << "none"
            << false << 1 << "" << "no Wayland display at " << true;
        QTest::newRow("none of a list") << QStringList()
                                        << QStringList{"QT_QPA_PLATFORM=wayland;xcb", "WAYLAND_DISPLAY=nobody-here",
                                                       "-DISPLAY"}
                                        << "none" << false << 1 << "" << "; DISPLAY is not set)" << true;
        // A command line of the right form whose version is no number: the configuration refuses it.
        QTest::newRow("version no number")
            << QStringList{"--clientupdate", "client_linux_x86", "abc"} << QStringList{"alphaRevno=0"} << "none" << false << 1 << ""
            << "update: Invalid version nr (abc)\n" << false;
        // Headless, a failure is told and ends the program instead of waiting in a box: the
        // box's text, which names the first reason.
        QTest::newRow("failed update") << QStringList() << QStringList{"alpha=SERVER"} << "missing" << false << 3
                                       << ""
                                       << "update: Could not download update_linux_x86.ini._lzma2_: the server "
                                          "answered 404 for http://127.0.0.1:"
                                       << false;
        QTest::newRow("another updater runs") << QStringList() << QStringList{"alpha=SERVER"} << "stalled" << true
                                              << 0 << "" << "" << false;
    }

    void statuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, server);
        QFETCH(bool, besideAnother);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(bool, createsNothing);

        TestEnv env;
        const QString dir = env.root() + "/install";
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(HRW_UPDATE_EXE, dir + "/update"));
        QVERIFY(QFile::setPermissions(dir + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir().mkpath(env.tempDir()));
        QVERIFY(QDir().mkpath(env.homeDir()));
        // The log is switched on: a run that logs leaves a file.
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));

        HttpTestServer http(env.root() + "/served");
        QVERIFY(http.isListening());
        QProcessEnvironment pe = env.processEnvironment();
        // Every request stays on this machine: an alpha channel on a closed port unless the row
        // names the server.
        QString alpha = "http://127.0.0.1:1/";
        QString revision = "5";
        for (QString e : environment) {
            e.replace("SERVER", http.baseUrl());
            if (e.startsWith("alpha="))
                alpha = e.mid(6);
            else if (e.startsWith("alphaRevno="))
                revision = e.mid(11);
            else if (e.startsWith('-'))
                pe.remove(e.mid(1));
            else
                pe.insert(e.section('=', 0, 0), e.section('=', 1));
        }
        QVERIFY(writeFile(env.configDir() + "/update.ini",
                          QString("[Channel]\nalpha=%1\nalphaRevno=%2\n").arg(alpha, revision).toUtf8()));
        if (server == "stalled") {
            http.setContent("/5/update_linux_x86.ini._lzma2_", QByteArray(4096, 'x'));
            http.setFault("/5/update_linux_x86.ini._lzma2_", HttpTestServer::Fault::stall(0));
        }

        QProcess first;
        if (besideAnother) {
            first.setProcessEnvironment(env.processEnvironment());
            first.setWorkingDirectory(dir);
            first.start(dir + "/update", QStringList());
            QVERIFY(first.waitForStarted(5000));
            // It holds the single instance once it asks for the release.
            QTRY_VERIFY_WITH_TIMEOUT(!http.requests().isEmpty(), 15000);
        }
        const QStringList before = everything(env.root());

        QProcess process;
        process.setProcessEnvironment(pe);
        process.setWorkingDirectory(dir);
        process.start(dir + "/update", arguments);
        QVERIFY(process.waitForStarted(5000));
        const bool ended = process.waitForFinished(30000);
        if (!ended)
            process.kill();
        process.waitForFinished(5000);
        const QString stdOut = QString::fromLocal8Bit(process.readAllStandardOutput());
        const QString stdErr = withoutSanitizerNote(QString::fromLocal8Bit(process.readAllStandardError()));
        if (besideAnother) {
            // The first one was not disturbed.
            QVERIFY2(first.state() == QProcess::Running,
                     qPrintable(QString::number(first.exitCode()) + first.readAllStandardError()));
            first.kill();
            first.waitForFinished(5000);
        }

        QVERIFY2(ended, qPrintable(stdErr));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == status, qPrintable(QString("status %1, stderr: %2").arg(process.exitCode()).arg(stdErr)));
        QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        if (err.isEmpty())
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
        else
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
        if (status == 1 && err.startsWith("update: the window needs"))
            QCOMPARE(stdErr.count('\n'), 1); // one line, not the usage
        if (createsNothing) {
            QCOMPARE(everything(env.root()), before);
            QCOMPARE(http.requests().size(), 0);
        }
        if (server == "missing") {
            // The session is kept for the next run to continue.
            QVERIFY(!QDir(env.tempDir()).entryList({"harrowdin_temp_*"}, QDir::Dirs).isEmpty());
            QVERIFY(readFile(dir + "/update.ini").contains("[current]"));
        }
    }

    // A whole update, headless, into an empty directory (the first installation of a client):
    // the first stage ends with 0 once it has handed over, and the second completes by itself.
    void firstInstallationEndsWithZero()
    {
        initCrypto();
        const QByteArray testKey = readFile(HRW_KEY_FIXTURES "/test-update-public.der");
        if (QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) != testKey)
            QSKIP("built with a maker's key: a release signed by the test key cannot pass");
        TestEnv env;
        const QString root = env.root();
        const QString record = root + "/client-started";
        QVERIFY(QDir().mkpath(root + "/updater"));
        QVERIFY(QFile::copy(HRW_UPDATE_EXE, root + "/updater/update"));
        QVERIFY(writeRecorder(root + "/client/hrwclient_runscript.sh", record));
        QVERIFY(writeFile(root + "/client/data/notes.txt", QByteArray(20000, 'n')));
        const QString key = HRW_KEY_FIXTURES "/TEST-ONLY-update-private.pem";
        for (const char *product : {"updater", "client"}) {
            QProcess tool;
            tool.start(HRW_TOOL_PATH, {"release", "--key", key, "--public-key", HRW_KEY_FIXTURES "/test-update-public.der",
                                       "--product", product, "--version", "5", root + "/" + product, root + "/served"});
            QVERIFY(tool.waitForFinished(60000));
            QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        }
        HttpTestServer http(root + "/served");
        QVERIFY(http.isListening());

        const QString dir = root + "/install";
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(HRW_UPDATE_EXE, dir + "/update"));
        QVERIFY(QFile::setPermissions(dir + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(env.configDir() + "/update.ini",
                          QString("[Channel]\nalpha=%1\nalphaRevno=5\n").arg(http.baseUrl()).toUtf8()));
        QProcess process;
        process.setProcessEnvironment(env.processEnvironment());
        process.setWorkingDirectory(dir);
        process.start(dir + "/update", QStringList());
        QVERIFY(process.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(process.exitCode() == 0, qPrintable(process.readAllStandardError() + out));
        QVERIFY2(out.contains("Update successfully finished"), qPrintable(out));

        // The second stage, started from the session directory, installs the client and starts it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 60000);
        QCOMPARE(recorded(record), QStringList{dir});
        QCOMPARE(readFile(dir + "/data/notes.txt"), QByteArray(20000, 'n'));
        QTRY_VERIFY_WITH_TIMEOUT(QDir(env.tempDir()).entryList({"harrowdin_temp_*"}, QDir::Dirs).isEmpty(), 10000);
        // Let it end before its directories go.
        QTest::qWait(2000);
    }

    // The display check must not refuse a display that answers: under a real X server the
    // program gets as far as its window.
    void answeringDisplayIsTaken()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("Xvfb is not installed (scripts/setup.sh installs it)");
        TestEnv env;
        QProcess x;
        // -displayfd 1: the server picks a free display and writes its number to stdout.
        x.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        QVERIFY(x.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(x.canReadLine(), 15000);
        const QString display = ":" + QString::fromLatin1(x.readLine()).trimmed();

        const QString dir = env.root() + "/install";
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(HRW_UPDATE_EXE, dir + "/update"));
        QVERIFY(QFile::setPermissions(dir + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        QVERIFY(writeFile(env.configDir() + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/\nalphaRevno=5\n"));
        QProcessEnvironment pe = env.processEnvironment();
        pe.remove("QT_QPA_PLATFORM");
        pe.remove("WAYLAND_DISPLAY");
        pe.insert("DISPLAY", display);
        QProcess process;
        process.setProcessEnvironment(pe);
        process.setWorkingDirectory(dir);
        process.start(dir + "/update", QStringList());
        QVERIFY(process.waitForStarted(5000));
        const QString logDir = env.tempDir() + "/harrowdin_update_log";
        QString log;
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(logDir).entryList(QDir::Files).isEmpty() &&
                                     (log = QString::fromLocal8Bit(readFile(
                                          logDir + "/" + QDir(logDir).entryList(QDir::Files).first())))
                                         .contains("onStartUpdate"),
                                 15000);
        // Still there: a window waits for its user, with a box about the closed port.
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        process.waitForFinished(5000);
        x.kill();
        x.waitForFinished(5000);
        QVERIFY(!QString::fromLocal8Bit(process.readAllStandardError()).contains("needs a display"));
        QVERIFY(log.contains("Harrowdin updater started"));
    }
};

QTEST_GUILESS_MAIN(TestExitStatus)
#include "tst_exitstatus.moc"
