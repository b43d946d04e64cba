// The single-instance guard, in process and with the real executable.
#include "shell/singleinstancechecker.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// CRC-16 of ISO 3309 (X.25), written out here so that the name is checked against
// something other than the code under test.
quint16 crc16x25(const QByteArray &data)
{
    // The register starts with all bits set and is complemented at the end, so empty data gives 0.
    quint16 crc = 0xFFFF;
    for (char c : data) {
        // The cast keeps a byte such as 0xE9 from being sign-extended where char is signed, which
        // would also flip the upper eight bits of the register.
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    // The complement is computed as an int; the cast brings it back to 16 bits.
    return quint16(~crc);
}

// Works out the name the guard must listen under. Only the executable path is lower-cased, the
// home directory keeps its case: "/Opt/Update" with "/home/Ann" gives the key "optupdatehomeAnn",
// whose checksum in hex ends the name.
QString expectedName(const QString &exe, const QString &home)
{
    QString key = exe.toLower() + home;
    key.remove('/').remove(':');
    return "HRWClientUpdate" + QString::number(crc16x25(key.toUtf8()), 16);
}

// Leaves a socket file under `name` that nobody listens on, as a crashed instance does.
bool leaveStaleSocket(const QString &name)
{
    // Qt puts a local server with a plain name into the temporary directory on Unix, so the file
    // must be made there to stand in the guard's way.
    const QByteArray path = QFile::encodeName(QDir::tempPath() + "/" + name);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, because one byte must stay for the terminating
    // zero that the cleared structure supplies.
    if (size_t(path.size()) >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() creates the socket file and close() does not remove it. As listen() is never called,
    // a later connection attempt is refused.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound && QFileInfo::exists(QString::fromLocal8Bit(path));
}
} // namespace

// Tests the guard at two levels. The first tests create checkers, servers and clients within this
// process and let the QTRY macros run the event loop they share. The last two start copies of the
// real updater in a sandboxed home and temporary directory, and recognise a guarding instance by
// its socket file.
class TestSingleInstance : public QObject
{
    Q_OBJECT

    // A copy of the updater in `dir`, which holds an update.ini whose file server is a
    // closed loopback port, so that nothing it starts leaves the machine.
    static QString install(const TestEnv &env, const QString &dir)
    {
        QDir().mkpath(dir);
        const QString exe = dir + "/update";
        QFile::copy(HRW_UPDATE_EXE, exe);
        // The owner needs the execute bit to start the copy, and the write bit lets the copy be
        // replaced or removed.
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(env.configDir() + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/\n");
        return exe;
    }

    static void start(QProcess &process, const TestEnv &env, const QString &exe, const QString &home)
    {
        // The home directory is part of the server name, so passing another one here makes the
        // process act as another user's instance.
        process.setProcessEnvironment(env.processEnvironment(home));
        process.setWorkingDirectory(QFileInfo(exe).absolutePath());
        process.start(exe, {"client_linux_x86", "7"});
        QVERIFY(process.waitForStarted(5000));
    }

    // Waits up to 15 seconds for the socket file of the given executable and home. The file is
    // looked up under the independently computed name, so a process that listens under another
    // name counts as not ready.
    static bool waitForSocket(const TestEnv &env, const QString &exe, const QString &home)
    {
        const QString path = env.tempDir() + "/" + expectedName(exe, home);
        QElapsedTimer timer;
        timer.start();
        while (!QFileInfo::exists(path) && timer.elapsed() < 15000)
            QTest::qWait(20);
        return QFileInfo::exists(path);
    }

    // Waits after the kill so that the process is gone before its QProcess object and the sandbox
    // are torn down.
    static void stop(QProcess &process)
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

private slots:
    void serverNameFollowsPathAndHome()
    {
        TestEnv env;
        QCOMPARE(crc16x25("123456789"), quint16(0x906E)); // the standard check value
        const QString name = SingleInstanceChecker::serverName();
        QCOMPARE(name, expectedName(QCoreApplication::applicationFilePath(), env.homeDir()));
        // The number is written without leading zeros, so one to four digits follow the prefix:
        // 0x0a3f would appear as "a3f".
        QVERIFY2(QRegularExpression("^HRWClientUpdate[1-9a-f][0-9a-f]{0,3}$").match(name).hasMatch(),
                 qPrintable(name));

        // The colon and the slash in this home check that both are dropped from the key. The name
        // must follow HOME at the time of the call, not a value kept from the first one.
        qputenv("HOME", QFile::encodeName(env.root() + "/other:home"));
        QCOMPARE(SingleInstanceChecker::serverName(),
                 expectedName(QCoreApplication::applicationFilePath(), env.root() + "/other:home"));
        QVERIFY(SingleInstanceChecker::serverName() != name);
    }

    void nobodyListening()
    {
        TestEnv env;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!SingleInstanceChecker::isOtherInstanceRunning("#"));
        // With nobody listening the answer must come quickly, since an ordinary first start goes
        // through this question too.
        QVERIFY(timer.elapsed() < 1500);
    }

    void messagesReachTheRunningInstance_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("received");
        QTest::newRow("raise") << QByteArray("#") << "#";
        QTest::newRow("other text") << QByteArray("hello") << "hello";
        // The explicit length of 5 is needed: built from the bare literal, the array would already
        // end at the zero byte and the row would test nothing.
        QTest::newRow("stops at a zero byte") << QByteArray("ab\0cd", 5) << "ab";
        // The single byte 0xE9 is not valid UTF-8, so the expected text comes out only if the
        // receiver reads the bytes as Latin-1.
        QTest::newRow("latin-1") << QByteArray("caf\xe9") << QString::fromUtf8("café");
    }

    void messagesReachTheRunningInstance()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, received);
        TestEnv env;
        SingleInstanceChecker checker(nullptr);
        QVERIFY(checker.isListening());
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);

        QLocalSocket client;
        client.connectToServer(SingleInstanceChecker::serverName());
        QVERIFY(client.waitForConnected(1000));
        client.write(sent);
        QVERIFY(client.waitForBytesWritten(1000));
        // The checker lives in this thread, so it can accept and read only while the event loop
        // runs, which this macro sees to.
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), received);

        // Only what arrived first counts: the connection is dropped after it.
        QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
    }

    void isOtherInstanceRunningDelivers()
    {
        TestEnv env;
        SingleInstanceChecker checker(nullptr);
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        QVERIFY(SingleInstanceChecker::isOtherInstanceRunning("#"));
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("#"));
    }

    void newerClientReplacesSilentOne()
    {
        TestEnv env;
        SingleInstanceChecker checker(nullptr);
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);

        QLocalSocket silent;
        silent.connectToServer(SingleInstanceChecker::serverName());
        QVERIFY(silent.waitForConnected(1000));
        // Waits until the checker has taken the first connection and holds its socket. Without
        // this both clients could still be queued when the second one connects, and the order of
        // replacement would not be tested.
        QTRY_VERIFY(checker.findChildren<QLocalSocket *>().size() == 1);

        QLocalSocket talker;
        talker.connectToServer(SingleInstanceChecker::serverName());
        QVERIFY(talker.waitForConnected(1000));
        // The first connection is dropped as soon as the second is taken.
        QTRY_COMPARE(silent.state(), QLocalSocket::UnconnectedState);
        talker.write("second");
        QVERIFY(talker.waitForBytesWritten(1000));
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("second"));
    }

    void staleSocketFileIsTakenOver()
    {
        TestEnv env;
        QVERIFY(leaveStaleSocket(SingleInstanceChecker::serverName()));
        // A socket file alone must not count as a running instance; the connection to it has to
        // succeed.
        QVERIFY(!SingleInstanceChecker::isOtherInstanceRunning("#"));

        SingleInstanceChecker checker(nullptr);
        // Listening on a name whose file exists fails on Unix until that file is removed, so this
        // holds only if the checker clears the stale one.
        QVERIFY(checker.isListening());
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        QVERIFY(SingleInstanceChecker::isOtherInstanceRunning("#"));
        QTRY_COMPARE(spy.count(), 1);
    }

    void liveHolderOfTheNameIsLeftAlone()
    {
        TestEnv env;
        QLocalServer holder;
        QVERIFY(holder.listen(SingleInstanceChecker::serverName()));

        SingleInstanceChecker checker(nullptr);
        QVERIFY(!checker.isListening());
        // This shows only that the holder object still thinks it listens, which would be so even
        // if its socket file had been deleted. The connection made next shows that the name still
        // leads to it.
        QVERIFY(holder.isListening());
        // The holder never reads or answers, so a true result cannot depend on a reply.
        QVERIFY(SingleInstanceChecker::isOtherInstanceRunning("#"));
        QTRY_VERIFY(holder.hasPendingConnections());
    }

    // Anyone can listen under the predictable name in a shared temporary directory; only a
    // listener of the same user counts as a running instance.
    void onlyTheSameUserIsTrusted_data()
    {
        QTest::addColumn<int>("uidOffset");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("same user") << 0 << true;
        QTest::newRow("another user") << 1 << false;
        QTest::newRow("yet another user") << 1000 << false;
    }

    void onlyTheSameUserIsTrusted()
    {
        QFETCH(int, uidOffset);
        QFETCH(bool, trusted);
        ucred peer = {};
        // A process id other than our own shows that the decision does not need the peer to be
        // this process.
        peer.pid = ::getpid() + 1;
        // The offset counts from the effective user id: for user 1000 the rows stand for users
        // 1000, 1001 and 2000.
        peer.uid = ::geteuid() + uid_t(uidOffset);
        peer.gid = ::getegid();
        QCOMPARE(SingleInstanceChecker::isTrustedPeer(peer), trusted);
    }

    void peerCredentialsOfARealListener()
    {
        TestEnv env;
        QLocalServer listener;
        QVERIFY(listener.listen(SingleInstanceChecker::serverName()));
        QLocalSocket client;
        client.connectToServer(SingleInstanceChecker::serverName());
        QVERIFY(client.waitForConnected(1000));
        ucred peer = {};
        QVERIFY(SingleInstanceChecker::peerCredentials(client, &peer));
        // Listener and client are both in this process, so the credentials read from the socket
        // must be our own.
        QCOMPARE(peer.pid, ::getpid());
        QCOMPARE(peer.uid, ::geteuid());
        QVERIFY(SingleInstanceChecker::isTrustedPeer(peer));
        // The whole path: the same user's listener is taken as a running instance.
        QVERIFY(SingleInstanceChecker::isOtherInstanceRunning("#"));
        QTRY_VERIFY(listener.hasPendingConnections());

        QLocalSocket unconnected;
        // A socket without a connection has no peer, which must come back as false.
        QVERIFY(!SingleInstanceChecker::peerCredentials(unconnected, &peer));
    }

    // The real program: a second start by the same user ends at once and the first
    // instance hears about it.
    void secondStartEnds_data()
    {
        QTest::addColumn<QString>("secondDir");
        QTest::newRow("same executable") << "install";
        // On a case-sensitive file system these are two directories with two copies, yet both give
        // the same server name because the path is lower-cased.
        QTest::newRow("path differs in letter case") << "INSTALL";
    }

    void secondStartEnds()
    {
        QFETCH(QString, secondDir);
        TestEnv env;
        // This marker file turns logging on; the messages looked for below are written only when
        // it exists.
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        const QString first = install(env, env.root() + "/install");
        const QString second = secondDir == "install" ? first : install(env, env.root() + "/" + secondDir);

        QProcess running;
        start(running, env, first, env.homeDir());
        // The second start must not come before the first instance listens, or it could become the
        // guard itself.
        QVERIFY(waitForSocket(env, first, env.homeDir()));
        // Log files are named by the second they start in; keep the two runs apart.
        const qint64 firstSecond = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > firstSecond);

        QProcess later;
        QElapsedTimer timer;
        timer.start();
        start(later, env, second, env.homeDir());
        // The wait is longer than the 5 seconds allowed below, so that a slow end is still
        // measured and logged.
        QVERIFY(later.waitForFinished(10000));
        qInfo() << "second instance ended after" << timer.elapsed() << "ms";
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(running.state(), QProcess::Running);

        const QDir logs(env.tempDir() + "/harrowdin_update_log");
        QString all;
        // The two runs write separate logs and the first may still be writing, so each try reads
        // them all afresh. The second process has already ended, so the text from the last try
        // also serves for the check on its message.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                all.clear();
                for (const QString &f : logs.entryList(QDir::Files))
                    all += QString::fromLocal8Bit(readFile(logs.filePath(f)));
                return all.contains("otherInstanceActivate \"#\"");
            }(),
            5000);
        QVERIFY(all.contains("Detected other instance running, aborting"));
        stop(running);
    }

    void othersRunNormally_data()
    {
        QTest::addColumn<bool>("otherHome");
        QTest::addColumn<bool>("otherCopy");
        QTest::newRow("another user") << true << false;
        QTest::newRow("a copy in another directory") << false << true;
    }

    void othersRunNormally()
    {
        QFETCH(bool, otherHome);
        QFETCH(bool, otherCopy);
        TestEnv env;
        const QString first = install(env, env.root() + "/install");
        const QString second = otherCopy ? install(env, env.root() + "/elsewhere") : first;
        // The rows change one part of the name each: the home directory with the same executable,
        // or the executable path with the same home.
        const QString home = otherHome ? env.root() + "/home2" : env.homeDir();
        QDir().mkpath(home);

        QProcess running;
        start(running, env, first, env.homeDir());
        QVERIFY(waitForSocket(env, first, env.homeDir()));
        QProcess other;
        start(other, env, second, home);
        // It runs on and guards its own name.
        QVERIFY(waitForSocket(env, second, home));
        // A socket file shows that the second instance got as far as listening; the state shows
        // that neither instance ended because of the other.
        QCOMPARE(other.state(), QProcess::Running);
        QCOMPARE(running.state(), QProcess::Running);
        stop(other);
        stop(running);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
