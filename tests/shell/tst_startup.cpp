// Runs the real executable from a sandboxed installation directory.
#include "installation/installjournal.h"
#include "testenv.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestStartup : public QObject
{
    Q_OBJECT

    // Copies the updater into a fresh installation directory and starts it there.
    static QString install(const TestEnv &env)
    {
        const QString dir = env.root() + "/install";
        QDir().mkpath(dir);
        const QString exe = dir + "/update";
        QFile::copy(HRW_UPDATE_EXE, exe);
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    static void start(QProcess &process, const QString &dir, const TestEnv &env,
                      const QStringList &arguments = {"client_linux_x86", "5"})
    {
        // Keep every request the program might make on this machine: an alpha channel on a
        // closed local port.
        writeFile(env.configDir() + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/\nalphaRevno=5\n");
        process.setProcessEnvironment(env.processEnvironment());
        process.setWorkingDirectory(dir);
        process.start(dir + "/update", arguments);
        QVERIFY(process.waitForStarted(5000));
    }

    static void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(5000);
    }

private slots:
    void logsAndRemovesLeftovers()
    {
        TestEnv env;
        const QString dir = install(env);
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        const QStringList leftovers = {"_old_update", "_old_libQt5Core.so.5", "_old_libsqlite.so", "libQtCore.so.4",
                                       "libQtSql.so.4", "old/_old_libqgif.so", "imageformats/_old_libqjpeg.so",
                                       "sqldrivers/_old_libsqlite.so", "accessible/_old_libqtaccessiblewidgets.so"};
        for (const QString &f : leftovers)
            QVERIFY(writeFile(dir + "/" + f, "stale"));
        QVERIFY(writeFile(dir + "/libQt5Core.so.5", "current library"));
        QVERIFY(writeFile(dir + "/imageformats/libqjpeg.so", "current plugin"));

        QProcess process;
        start(process, dir, env);
        const QString logDir = env.tempDir() + "/harrowdin_update_log";
        QString log;
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(logDir).entryList(QDir::Files).isEmpty(), 10000);
        const QString logFile = logDir + "/" + QDir(logDir).entryList(QDir::Files).first();
        QTRY_VERIFY_WITH_TIMEOUT((log = QString::fromLocal8Bit(readFile(logFile))).contains("Removing old files done"),
                                 10000);
        stop(process);

        QVERIFY(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
                    .match(QFileInfo(logFile).fileName())
                    .hasMatch());
        const QString first = log.section('\n', 0, 0);
        QCOMPARE(first.mid(23), QString("\t|\tDebug\t|\tHarrowdin updater started"));
        QVERIFY(QDateTime::fromString(first.left(23), "yyyy-MM-dd hh:mm:ss:zzz").isValid());
        for (const QString &f : leftovers)
            QVERIFY2(!QFileInfo::exists(dir + "/" + f), qPrintable(f));
        QVERIFY(!QFileInfo::exists(dir + "/old")); // emptied, so removed
        QCOMPARE(readFile(dir + "/libQt5Core.so.5"), QByteArray("current library"));
        QCOMPARE(readFile(dir + "/imageformats/libqjpeg.so"), QByteArray("current plugin"));
    }

    // The files of earlier updates go only once the journal is settled, and not while another
    // updater holds the installation: one of them may be what the journal puts back.
    void leftoversStayBesideAnUnsettledJournal_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<bool>("busy"); // another process holds the installation's lock
        QTest::addColumn<bool>("removed");
        QTest::newRow("a damaged line") << QByteArray("aside update _old_update\n\x01zz\n") << false << false;
        QTest::newRow("garbage") << QByteArray("\x7f" "ELF\x02\x01\x01 garbage", 16) << false << false;
        QTest::newRow("installing") << QByteArray() << true << false;
        QTest::newRow("a torn last line only") << QByteArray("aside update _old_upd") << false << true;
    }

    void leftoversStayBesideAnUnsettledJournal()
    {
        QFETCH(QByteArray, journal);
        QFETCH(bool, busy);
        QFETCH(bool, removed);
        TestEnv env;
        const QString dir = install(env);
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        QVERIFY(writeFile(dir + "/_old_update", "the updater to go back to"));
        QVERIFY(writeFile(dir + "/_old_libsqlite.so", "stale"));
        if (!journal.isEmpty()) {
            QVERIFY(writeFile(InstallJournal::journalPath(dir), journal));
            QVERIFY(QFile::setPermissions(InstallJournal::journalPath(dir), QFile::ReadOwner | QFile::WriteOwner));
        }
        InstallLock installing;
        if (busy)
            QVERIFY(installing.tryLock(dir));

        QProcess process;
        start(process, dir, env);
        const QString logDir = env.tempDir() + "/harrowdin_update_log";
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(logDir).entryList(QDir::Files).isEmpty(), 10000);
        const QString logFile = logDir + "/" + QDir(logDir).entryList(QDir::Files).first();
        const QString said = removed ? "Removing old files done" : "Old files kept";
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromLocal8Bit(readFile(logFile)).contains(said), 15000);
        stop(process);
        QCOMPARE(QFileInfo::exists(dir + "/_old_update"), !removed);
        QCOMPARE(QFileInfo::exists(dir + "/_old_libsqlite.so"), !removed);
        if (!removed && !busy)
            QCOMPARE(readFile(InstallJournal::journalPath(dir)), journal);
    }

    // The first stage hands the version name to the second on its command line, where Qt
    // would take a name like "-reverse" for one of its options: the second stage treats such
    // a name as none, before Qt sees it.
    void versionNameIsNoQtOption_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("taken"); // the name the program goes on with
        QTest::newRow("-reverse") << "-reverse" << "#";
        QTest::newRow("--reverse") << "--reverse" << "#";
        QTest::newRow("-stylesheet") << "-stylesheet=STYLE" << "#";
        QTest::newRow("safe name") << "3.1.2" << "3.1.2";
    }

    void versionNameIsNoQtOption()
    {
        QFETCH(QString, name);
        QFETCH(QString, taken);
        TestEnv env;
        const QString dir = install(env);
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        // A style sheet that exists, as one handed in by an attacker would.
        const QString style = env.root() + "/style.qss";
        QVERIFY(writeFile(style, "* { color: red; }"));
        name.replace("STYLE", style);

        QProcess process;
        start(process, dir, env, {"--clientupdate", "client_linux_x86", "5", name});
        const QString logDir = env.tempDir() + "/harrowdin_update_log";
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(logDir).entryList(QDir::Files).isEmpty(), 10000);
        const QString logFile = logDir + "/" + QDir(logDir).entryList(QDir::Files).first();
        QString log;
        QTRY_VERIFY_WITH_TIMEOUT((log = QString::fromLocal8Bit(readFile(logFile))).contains("parseCommandLineOptions"),
                                 10000);
        stop(process);

        // QCoreApplication::arguments() lacks whatever Qt took for itself.
        const QString line = log.section("parseCommandLineOptions", 1).section('\n', 0, 0);
        QVERIFY2(line.endsWith(QString("\"--clientupdate\", \"client_linux_x86\", \"5\", \"%1\")").arg(taken)),
                 qPrintable(line));
        QCOMPARE(log.contains("Version name on the command line refused:"), taken != name);
    }

    void withoutMarkerNothingIsLogged()
    {
        TestEnv env;
        const QString dir = install(env);
        QVERIFY(writeFile(dir + "/_old_update", "stale"));
        QVERIFY(writeFile(dir + "/old/unknown.txt", "kept"));

        QProcess process;
        start(process, dir, env);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(dir + "/_old_update"), 10000);
        // Let the program get as far as its event loop before looking.
        QTest::qWait(500);
        stop(process);
        QVERIFY(!QFileInfo::exists(env.tempDir() + "/harrowdin_update_log"));
        QCOMPARE(readFile(dir + "/old/unknown.txt"), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
