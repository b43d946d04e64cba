// The built updater against a hostile server: the product ini download and the version query
// of the real process, each against a server that sends what no limit of the old transport
// stopped. Every row measures the process's peak memory and the time until it gave up, and
// checks that the server saw the updater close its connections.
#include "httpserver.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
const int version = 5;
const QString iniPath = QStringLiteral("/base/5/update_linux_x86.ini._lzma2_");
const QString queryPath = QStringLiteral("/hrw-client-2");

// A process's peak resident size in KiB; -1 once it is gone.
qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QByteArray filler(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}

// Every log file the updater wrote, one after the other.
QString logText(const QString &tempDir)
{
    QString text;
    const QDir dir(tempDir + QStringLiteral("/harrowdin_update_log"));
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
        text += QString::fromUtf8(readFile(dir.filePath(name)));
    return text;
}
} // namespace

class TestHostileServer : public QObject
{
    Q_OBJECT
private slots:
    void hostile_data()
    {
        QTest::addColumn<QString>("target"); // "ini" or "version"
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("deadlineMs"); // HRW_TEST_DEADLINE_MS, empty: the real one
        QTest::addColumn<QString>("logged");        // in the updater's log
        QTest::addColumn<qint64>("maxSentMiB");     // the most the server may have sent per connection
        using F = HttpTestServer::Fault;
        const QByteArray bomb = HttpTestServer::gzipOfZeros(qint64(1) << 30);
        // 22 bytes a second, above the minimum of 1 KiB a minute, under a length that would take
        // weeks (the ini, below its cap of 64 MiB) or three quarters of an hour (the version
        // reply, below its 64 KiB) to arrive.
        const F iniTrickle = F::trickle(11, 500, "60000000");
        const F versionTrickle = F::trickle(11, 500, "60000");
        for (const QString target : {"ini", "version"}) {
            const bool ini = target == "ini";
            const qint64 cap = ini ? 64 : 1; // MiB the transfer may take, before socket buffers
            const QString tag = target + QStringLiteral(": ");
            QTest::newRow(qPrintable(tag + "endless chunked body"))
                << target << F::endlessChunks() << filler(4096) << QByteArray()
                << (ini ? "is larger than 67108864 bytes" : "Version reply larger than 65536 bytes") << cap + 16;
            // Each megabyte inflates to a gigabyte, and they never end.
            QTest::newRow(qPrintable(tag + "gzip bomb as Content-Encoding"))
                << target << F::endlessEncoded("gzip") << bomb << QByteArray()
                << "content-encoding gzip: nothing is decoded" << qint64(16);
            QTest::newRow(qPrintable(tag + "endless header lines"))
                << target << F::headerLinesForEver() << filler(100) << QByteArray()
                << "reply headers larger than 65536 bytes" << qint64(16);
            QTest::newRow(qPrintable(tag + "one endless header line"))
                << target << F::headerLineForEver() << filler(100) << QByteArray() << "Error transferring"
                << qint64(16);
            QTest::newRow(qPrintable(tag + "trickle under a huge length"))
                << target << (ini ? iniTrickle : versionTrickle) << filler(1 << 20) << QByteArray("3000")
                << (ini ? "took longer than 3 s" : "no complete reply within 3 s") << qint64(1);
            QTest::newRow(qPrintable(tag + "trickle under a length past the cap"))
                << target << F::trickle(11, 500, "999999999999") << filler(1 << 20) << QByteArray()
                << (ini ? "is larger than 67108864 bytes" : "Version reply larger than 65536 bytes") << qint64(1);
        }
    }

    void hostile()
    {
        QFETCH(QString, target);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, deadlineMs);
        QFETCH(QString, logged);
        QFETCH(qint64, maxSentMiB);
        const bool ini = target == "ini";
        const QString path = ini ? iniPath : queryPath;

        TestEnv env;
        QVERIFY(env.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setContent(path, body);
        server.setFault(path, fault);

        // An installation holding the built updater; logging on; the alpha channel names the
        // version, so only the ini is fetched, or no channel, so the version is asked for.
        const QString install = env.root() + "/install";
        QVERIFY(QDir().mkpath(install));
        QVERIFY(QDir().mkpath(env.tempDir()));
        QVERIFY(QDir().mkpath(env.homeDir()));
        // HRW_UPDATE runs the table against another build, an older one say.
        const QString built = qEnvironmentVariable("HRW_UPDATE", QStringLiteral(HRW_UPDATE_EXECUTABLE));
        QVERIFY(QFile::copy(built, install + "/update"));
        QVERIFY(QFile::setPermissions(install + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", QByteArray()));
        QVERIFY(writeFile(env.configDir() + "/update.ini",
                          ini ? QStringLiteral("[Channel]\nalpha=%1base/\nalphaRevno=%2\n")
                                    .arg(server.baseUrl())
                                    .arg(version)
                                    .toUtf8()
                              : QByteArray("[Channel]\nbeta=false\n")));
        const QString events = env.root() + "/events";

        QProcessEnvironment pe = env.processEnvironment();
        pe.insert("HRW_TEST_EVENTS", events);
        pe.insert("HRW_TEST_VERSION_URL", server.baseUrl() + queryPath.mid(1));
        if (!deadlineMs.isEmpty())
            pe.insert("HRW_TEST_DEADLINE_MS", QString::fromLatin1(deadlineMs));
        else
            pe.remove("HRW_TEST_DEADLINE_MS");
        pe.remove("http_proxy");
        QProcess updater;
        updater.setProcessEnvironment(pe);
        updater.setWorkingDirectory(install);
        updater.setProcessChannelMode(QProcess::MergedChannels);
        updater.setStandardOutputFile(env.root() + "/console.log");
        QElapsedTimer clock;
        clock.start();
        updater.start(install + "/update", QStringList());
        QVERIFY(updater.waitForStarted());
        const qint64 pid = updater.processId();

        // Given up: the session failed (ini) or the query's failure box is up (version).
        const auto gaveUp = [&] {
            const QByteArray text = readFile(events);
            return text.contains(" outcome ") || text.contains(" box ");
        };
        qint64 peak = 0;
        while (clock.elapsed() < 120000 && updater.state() == QProcess::Running && !gaveUp()) {
            peak = qMax(peak, peakResidentKiB(pid));
            QTest::qWait(20);
        }
        const qint64 took = clock.elapsed();
        peak = qMax(peak, peakResidentKiB(pid));
        const bool ended = gaveUp();
        // The connections must have been closed by the updater itself, before it is killed.
        QList<HttpTestServer::ConnectionLog> connections;
        const bool closed = QTest::qWaitFor([&] {
            connections = server.connections();
            for (const auto &c : connections) {
                if (!c.peerClosed)
                    return false;
            }
            return !connections.isEmpty();
        }, 3000);
        QTest::qWait(300);
        const QList<HttpTestServer::ConnectionLog> later = server.connections();
        updater.kill();
        updater.waitForFinished();
        qInfo("%s: peak %lld KiB, gave up after %lld ms, %d connections", QTest::currentDataTag(), peak, took,
              int(connections.size()));

        QVERIFY2(ended, qPrintable(readFile(events)));
        // The old transport held gigabytes, or was still at it after minutes.
        QVERIFY2(took < 60000, qPrintable(QString::number(took)));
        QVERIFY2(peak > 0 && peak < 200 * 1024, qPrintable(QString::number(peak)));
        QVERIFY(closed);
        QCOMPARE(later.size(), connections.size());
        for (int i = 0; i < later.size(); ++i) {
            QCOMPARE(later[i].path, path);
            QCOMPARE(later[i].bytesSent, connections[i].bytesSent);
            QVERIFY2(later[i].bytesSent < maxSentMiB << 20, qPrintable(QString::number(later[i].bytesSent)));
        }
        // Five attempts at the ini; one query.
        QCOMPARE(server.requestCount(path), ini ? 5 : 1);
        const QString log = logText(env.tempDir());
        QVERIFY2(log.contains(logged), qPrintable(log.right(3000)));
        if (ini)
            QVERIFY(log.contains("Could not download update_linux_x86.ini._lzma2_: "));
        else
            QVERIFY(readFile(events).contains(" box version query failed"));
    }
};

QTEST_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
