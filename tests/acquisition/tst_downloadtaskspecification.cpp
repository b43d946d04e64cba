#include "acquisition/downloadtaskspecification.h"
#include "settings/testhooks.h"
#include "tasks/composedtaskspecification.h"

#include "filewatch.h"
#include "httpserver.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <algorithm>

// Lets a Fault be a column type in the data tables.
Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
const int version = 1234;
const QString remote = QStringLiteral("dir/file.bin");
const QString serverPath = QStringLiteral("/base/1234/dir/file.bin");

// A field of the process's status in KiB: VmHWM, its peak resident size since that was last
// reset through clear_refs, or VmRSS, its resident size now.
qint64 statusKiB(const QByteArray &field)
{
    for (const QByteArray &line : readFile("/proc/self/status").split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds up to 256 MiB of freed memory back, and the shadow of what it holds.
const qint64 sanitizerKiB = 384 * 1024;
#else
const qint64 sanitizerKiB = 0;
#endif

// Each byte depends only on its position, so content(5000) is the first half of content(10000),
// which the resume tests rely on. The division breaks the 256-byte period: byte 0 is 0, but byte
// 256 is 1793 & 0xff, that is 1. A piece written at a wrong offset therefore shows.
QByteArray content(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// Deletes its file behind the task's back the first time a transfer completes.
class VanishingDownload : public DownloadTaskSpecification
{
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;
    // The file is removed before the base class looks at the finished transfer, which then finds
    // it missing and counts a failed attempt. remove() returns true only if it deleted something,
    // so the flag is set by a real removal and the second attempt is left alone.
    void downloadFinished() override
    {
        if (!m_Deleted)
            m_Deleted = QFile::remove(m_Target);
        DownloadTaskSpecification::downloadFinished();
    }
    // Read by the test as proof that the file really was taken away.
    bool m_Deleted = false;
};
} // namespace

// Runs the downloads it is given side by side, as the file download list does.
class ParallelDownloads : public ComposedTaskSpecification
{
public:
    // Two subtasks at a time, enough for both downloads of the test to run together.
    ParallelDownloads() : ComposedTaskSpecification(2, 1.0, nullptr) {}
    void execute() override { startSubtasks(); }
};

class TestDownloadTaskSpecification : public QObject
{
    Q_OBJECT

    // One download against a fresh server; the spies are made before execute().
    struct Fixture
    {
        // The file is written below the server's root at the path the task will ask for, and the
        // session directory is made because the task fails at once when it cannot create its
        // partial file. An expected size of -1 means none is known.
        explicit Fixture(qint64 expectedSize = -1, const QByteArray &data = content(10000))
            : server(env.root() + "/www")
            , localPath(env.tempDir() + "/session/file.bin")
        {
            writeFile(env.root() + "/www" + serverPath, data);
            QDir().mkpath(env.tempDir() + "/session");
            nam.setProxy(QNetworkProxy::NoProxy);
            task = new DownloadTaskSpecification(&nam, base(), remote, version, localPath, expectedSize, nullptr,
                                                 0.5);
            spy();
        }
        // Deleted before the members go, so a transfer still running is dropped while its network
        // manager and the server exist.
        ~Fixture() { delete task; }
        // The file server's base URL: files are served below /base/<version>/.
        QString base() const { return server.baseUrl() + "base/"; }
        // Takes ownership of the new task. Spies watch one object only, so they are made anew and
        // their counts start from zero.
        void replaceTask(DownloadTaskSpecification *t)
        {
            delete task;
            task = t;
            spy();
        }
        void spy()
        {
            finished.reset(new QSignalSpy(task, &TaskSpecification::finished));
            canceled.reset(new QSignalSpy(task, &TaskSpecification::canceled));
            messages.reset(new QSignalSpy(task, &TaskSpecification::message));
            errors.reset(new QSignalSpy(task, &TaskSpecification::error));
            progress.reset(new QSignalSpy(task, &TaskSpecification::updateProgress));
        }
        bool ended() const { return finished->count() + canceled->count() > 0; }

        // The order matters: the server and localPath are initialised from env, so it has to come
        // first, and being destroyed in reverse, the server is gone before the environment it
        // serves from.
        TestEnv env;
        HttpTestServer server;
        QString localPath;
        QNetworkAccessManager nam;
        DownloadTaskSpecification *task = nullptr;
        QScopedPointer<QSignalSpy> finished, canceled, messages, errors, progress;
    };

    // Belongs to the test class and not to a Fixture, because the hooks are started once and the
    // same event file serves all tests.
    QTemporaryDir m_EventDir;
    QString eventFile() const { return m_EventDir.path() + "/events"; }
    // The "downloaded" events since the file was last emptied, each as "downloaded PATH".
    QStringList downloadedEvents() const
    {
        QStringList out;
        // The first two fields of a line are dropped and the third is the event's name. "A B
        // downloaded /base/x /tmp/y" becomes "downloaded /base/x /tmp/y"; lines with fewer than
        // three fields or with another event are skipped.
        for (const QString &line : QString::fromUtf8(readFile(eventFile())).split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(' ');
            if (fields.size() >= 3 && fields[2] == "downloaded")
                out << QStringList(fields.mid(2)).join(' ');
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<TaskSpecification *>();
        QVERIFY(m_EventDir.isValid());
        // Set before the hooks are started, so that the path is in place whenever they read it.
        qputenv("HRW_TEST_EVENTS", QFile::encodeName(eventFile()));
        TestHooks::start(0, nullptr);
    }

    void completes_data()
    {
        // The total reported in the middle of a transfer is the expected size if one was given,
        // else the server's length, else 0. The last row expects 4000 for a file of 10000 bytes to
        // show that the server's length does not replace a given size, nor does the difference
        // fail the task.
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<bool>("sendLength");
        QTest::addColumn<qint64>("reportedTotal");
        QTest::newRow("length from server") << qint64(-1) << true << qint64(10000);
        QTest::newRow("no length anywhere") << qint64(-1) << false << qint64(0);
        QTest::newRow("expected size") << qint64(10000) << false << qint64(10000);
        QTest::newRow("expected size kept over server's") << qint64(4000) << true << qint64(4000);
    }

    void completes()
    {
        QFETCH(qint64, expectedSize);
        QFETCH(bool, sendLength);
        QFETCH(qint64, reportedTotal);
        Fixture f(expectedSize);
        // Slow at first, so that Qt reports the server's length, then held at a known point.
        HttpTestServer::Fault held = HttpTestServer::Fault::slow(500, 40);
        // With 500 bytes every 40 ms the stall at 6000 comes after twelve pieces, roughly half a
        // second into the transfer. The server then holds the connection until resumeStalled().
        held.stallAfter = 6000;
        held.noContentLength = !sendLength;
        f.server.setFault(serverPath, held);

        f.task->execute();
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_RUNNING));
        QTRY_COMPARE(f.task->m_BytesReceived, qint64(6000));
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        f.task->getDownloadProgress(done, total, speed, downloading);
        QCOMPARE(done, quint64(6000));
        // Speed is what arrived since the previous poll. This is the first poll, so it equals
        // everything received so far.
        QCOMPARE(speed, done);
        QCOMPARE(total, quint64(reportedTotal));
        QVERIFY(downloading);
        // Without a known total no fraction can be computed, so no progress signal may have been
        // sent yet.
        QCOMPARE(f.progress->isEmpty(), reportedTotal == 0);
        // With a total of 10000 the value is 0.5 times 0.6, that is 0.3. With 4000 the fraction
        // would be 1.5 and is capped at 1, so the full weight 0.5 is already reached.
        if (reportedTotal)
            QCOMPARE(f.progress->last().first().toReal(), 0.5 * qMin(1.0, 6000.0 / reportedTotal));
        f.server.resumeStalled();
        QVERIFY(downloading);

        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.canceled->count(), 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(readFile(f.localPath), content(10000));
        // A single request shows that the held transfer went on in the same response and was not
        // started again.
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.server.requests().first().path, serverPath);
        QCOMPARE(texts(*f.messages), (QStringList{"Downloading dir/file.bin", "Downloading dir/file.bin finished"}));
        QCOMPARE(f.errors->count(), 0);
        f.task->getDownloadProgress(done, total, speed, downloading);
        QCOMPARE(done, quint64(10000));
        QVERIFY(!downloading);
        if (expectedSize > 0)
            QCOMPARE(total, quint64(expectedSize));

        // Fractions during the transfer only with a known size, never above the weight; the
        // last value is always the full weight.
        QCOMPARE(f.progress->last().first().toReal(), 0.5);
        // The last value is left out here because it was compared above. When the size is unknown
        // it is the only one, and the loop does not run.
        for (int i = 0; i + 1 < f.progress->count(); ++i) {
            const qreal p = f.progress->at(i).first().toReal();
            QVERIFY(p > 0 && p <= 0.5);
        }
        QCOMPARE(f.progress->count() > 1, reportedTotal > 0);
    }

    // Names may hold what a URL treats specially: each part of the path is encoded on its
    // own, and the base URL is used as configured.
    void pathPartsAreEncoded_data()
    {
        // The targets are compared as sent, so they show what is escaped: in "pct%41" the percent
        // sign itself becomes %25, giving "pct%2541"; were it left alone, the server would decode
        // the name to "pctA". Slashes separate the parts and stay as they are.
        QTest::addColumn<QString>("base"); // below the server's root
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QByteArray>("target"); // the request target as sent
        QTest::newRow("#") << "base/" << "client/data/#hash" << QByteArray("/base/1234/client/data/%23hash");
        QTest::newRow("%") << "base/" << "client/data/pct%41" << QByteArray("/base/1234/client/data/pct%2541");
        QTest::newRow("?") << "base/" << "client/data/what?x" << QByteArray("/base/1234/client/data/what%3Fx");
        QTest::newRow("space") << "base/" << "client/data/spa ce" << QByteArray("/base/1234/client/data/spa%20ce");
        QTest::newRow("in directory names") << "base/" << "client/a?b #1/c%d"
                                            << QByteArray("/base/1234/client/a%3Fb%20%231/c%25d");
        QTest::newRow("beyond ASCII") << "base/" << QString::fromUtf8("client/Grüße.txt")
                                      << QByteArray("/base/1234/client/Gr%C3%BC%C3%9Fe.txt");
        QTest::newRow("sub-delimiters") << "base/" << "client/a;b=c&d+e,f'g"
                                        << QByteArray("/base/1234/client/a%3Bb%3Dc%26d%2Be%2Cf%27g");
        QTest::newRow("encoded base kept as it is") << "up%20dates/" << "client/plain.txt"
                                                    << QByteArray("/up%20dates/1234/client/plain.txt");
    }

    void pathPartsAreEncoded()
    {
        QFETCH(QString, base);
        QFETCH(QString, remote);
        QFETCH(QByteArray, target);
        TestEnv env;
        HttpTestServer server(env.root() + "/www");
        const QByteArray data = content(3000);
        // The file's name on disk is the target decoded once, as the server will look it up:
        // "%2541" gives "%41" and not "A".
        QVERIFY(writeFile(env.root() + "/www" + QUrl::fromPercentEncoding(target), data));
        const QString local = env.tempDir() + "/session/file.bin";
        QVERIFY(QDir().mkpath(env.tempDir() + "/session"));
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        DownloadTaskSpecification task(&nam, server.baseUrl() + base, remote, version, local, -1, nullptr, 1.0);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);

        task.execute();
        QTRY_VERIFY(finished.count() + canceled.count() > 0);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(readFile(local), data);
        QCOMPARE(server.requests().size(), 1);
        // The raw target is compared, since a decoded path would look the same for several
        // different encodings.
        QCOMPARE(server.requests().first().target, target);
    }

    void failingStatus_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<int>("status");
        QTest::newRow("404") << HttpTestServer::Fault::withStatus(404) << 404;
        QTest::newRow("500") << HttpTestServer::Fault::withStatus(500) << 500;
        // Redirects are listed as failures like 404 and 500: the task reports the status and tries
        // the same address again.
        QTest::newRow("301") << HttpTestServer::Fault::redirect(301, "/moved.bin") << 301;
        QTest::newRow("302") << HttpTestServer::Fault::redirect(302, "/moved.bin") << 302;
    }

    void failingStatus()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(int, status);
        Fixture f;
        f.server.setContent("/moved.bin", "redirect target");
        f.server.setFault(serverPath, fault);

        f.task->execute();
        QTRY_VERIFY(f.ended());
        QTest::qWait(50);
        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.finished->count(), 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.server.requestCount(serverPath), 5);
        QCOMPARE(f.server.requestCount("/moved.bin"), 0);
        QStringList expected{"Downloading dir/file.bin"};
        for (int i = 0; i < 5; ++i)
            expected << QStringLiteral("dir/file.bin returned %1").arg(status);
        // The last names the file and why, as the user reads it: the status and the whole URL.
        expected << QStringLiteral("Could not download dir/file.bin: the server answered %1 for %2%3")
                        .arg(status)
                        .arg(f.server.baseUrl().chopped(1), serverPath);
        QCOMPARE(texts(*f.messages), expected);
        QCOMPARE(f.task->reason(), expected.last());
        QCOMPARE(f.errors->count(), 0);
        QVERIFY(!QFileInfo::exists(f.localPath));
    }

    // A file a server of before may not have: its 404 is the answer, taken at once, and leaves
    // nothing under the name; any other failure is still one, after its retries.
    void mayBeAbsent_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<bool>("copyBefore"); // the local name holds other bytes from before
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("outcome"); // "absent", "downloaded" or "failed"
        QTest::addColumn<QString>("reason");  // in each failed attempt's message, or the last message
        using F = HttpTestServer::Fault;
        QTest::newRow("404") << F::withStatus(404) << false << 1 << "absent" << "dir/file.bin is not on the server";
        QTest::newRow("404, a copy from before") << F::withStatus(404) << true << 1 << "absent"
                                                 << "dir/file.bin is not on the server";
        QTest::newRow("served") << F() << true << 1 << "downloaded" << "Downloading dir/file.bin finished";
        QTest::newRow("410") << F::withStatus(410) << false << 5 << "failed" << "dir/file.bin returned 410";
        QTest::newRow("500") << F::withStatus(500) << true << 5 << "failed" << "dir/file.bin returned 500";
        QTest::newRow("302 to a 404") << F::redirect(302, "/missing.bin") << false << 5 << "failed"
                                      << "dir/file.bin returned 302";
        QTest::newRow("cut short") << F::cut(5000) << false << 5 << "failed" << "dir/file.bin - transfer closed with 5000 bytes remaining";
    }

    void mayBeAbsent()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(bool, copyBefore);
        QFETCH(int, requests);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        Fixture f;
        f.server.setFault(serverPath, fault);
        if (copyBefore)
            QVERIFY(writeFile(f.localPath, "from an earlier run"));
        f.task->setMayBeAbsent();

        f.task->execute();
        QTRY_VERIFY(f.ended());
        QTest::qWait(50);
        const QStringList messages = texts(*f.messages);
        const int served = f.server.requestCount(serverPath);
        // A cut connection may be sent again by the transport itself (see retries()).
        QVERIFY2(served == requests || (fault.cutAfter >= 0 && served == requests + 1), qPrintable(QString::number(served)));
        QCOMPARE(f.errors->count(), 0);
        QCOMPARE(f.task->absent(), outcome == "absent");
        if (outcome == "failed") {
            QCOMPARE(f.canceled->count(), 1);
            QCOMPARE(f.finished->count(), 0);
            QCOMPARE(int(std::count_if(messages.cbegin(), messages.cend(),
                                       [&](const QString &m) { return m.contains(reason); })),
                     5);
            QVERIFY2(messages.last().startsWith("Could not download dir/file.bin: "), qPrintable(messages.last()));
            // Not taken for the server's file: what was there stays as it was.
            if (copyBefore)
                QCOMPARE(readFile(f.localPath), QByteArray("from an earlier run"));
            else
                QVERIFY(!QFileInfo::exists(f.localPath));
            return;
        }
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.canceled->count(), 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(messages, QStringList({"Downloading dir/file.bin", reason}));
        if (outcome == "absent")
            QVERIFY(!QFileInfo::exists(f.localPath));
        else
            QCOMPARE(readFile(f.localPath), content(10000));
        QVERIFY(!QFileInfo::exists(DownloadTaskSpecification::partialPath(f.localPath)));
    }

    void retries_data()
    {
        // A count in the fault limits how many requests it affects. Four times 404 leaves exactly
        // the fifth and last attempt to succeed; the cut without a count uses up all five.
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("cut once") << HttpTestServer::Fault::cut(5000, 1) << 2 << true;
        QTest::newRow("404 four times") << HttpTestServer::Fault::withStatus(404, 4) << 5 << true;
        QTest::newRow("cut always") << HttpTestServer::Fault::cut(5000) << 5 << false;
    }

    void retries()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(int, requests);
        QFETCH(bool, succeeds);
        Fixture f;
        f.server.setFault(serverPath, fault);

        f.task->execute();
        QTRY_VERIFY(f.ended());
        // A cut connection may be one Qt had already chosen for the next attempt; Qt then sends
        // that GET again by itself. The task's own attempts are counted by its messages below.
        const int served = f.server.requestCount(serverPath);
        QVERIFY2(served == requests || (QByteArray(QTest::currentDataTag()).startsWith("cut") && served == requests + 1),
                 qPrintable(QString::number(served)));
        QCOMPARE(f.finished->count(), succeeds ? 1 : 0);
        QCOMPARE(f.task->taskState(), int(succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        // One reason per failed attempt between the first and the last line.
        const QStringList messages = texts(*f.messages);
        QCOMPARE(messages.size(), 1 + (succeeds ? requests - 1 : requests) + 1);
        if (succeeds)
            QCOMPARE(messages.last(), QString("Downloading dir/file.bin finished"));
        else
            QVERIFY2(messages.last().startsWith("Could not download dir/file.bin: "), qPrintable(messages.last()));
        if (succeeds)
            QCOMPARE(readFile(f.localPath), content(10000));
        else
            QVERIFY(!QFileInfo::exists(f.localPath));
    }

    void stallRestartsFromEmptyFile()
    {
        Fixture f(10000);
        // The count 1 confines the stall to the first request, so the retry can complete.
        f.server.setFault(serverPath, HttpTestServer::Fault::stall(3000, 1));
        f.task->execute();
        QTRY_COMPARE(f.task->m_BytesReceived, qint64(3000));

        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        // A stall is measured in polls, not in time, so the test can go through it without
        // waiting. Fifteen polls in a row leave the attempt running with unchanged figures; only
        // the first shows a speed, because the 3000 bytes arrived before it and nothing came
        // between the others.
        for (int poll = 1; poll <= 15; ++poll) {
            f.task->getDownloadProgress(done, total, speed, downloading);
            QVERIFY(downloading);
            QCOMPARE(done, quint64(3000));
            QCOMPARE(total, quint64(10000));
            QCOMPARE(speed, quint64(poll == 1 ? 3000 : 0));
        }
        QCOMPARE(f.server.requestCount(serverPath), 1);
        // Emptied so that the last value below can only come from the timeout.
        f.progress->clear();

        // The sixteenth poll gives the attempt up from within the call: it already returns with
        // downloading false, the message is out, the progress is back to 0 and the partial file
        // holds nothing.
        f.task->getDownloadProgress(done, total, speed, downloading);
        QVERIFY(!downloading);
        QCOMPARE(texts(*f.messages).last(), QString("file dir/file.bin timed out"));
        QCOMPARE(f.progress->last().first().toReal(), 0.0);
        QCOMPARE(QFileInfo(DownloadTaskSpecification::partialPath(f.localPath)).size(), qint64(0));
        QVERIFY(!QFileInfo::exists(f.localPath));
        f.task->getDownloadProgress(done, total, speed, downloading);
        QCOMPARE(done, quint64(0));
        // A timed-out attempt does not end the task, which stays in the running state until the
        // retry has completed.
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_RUNNING));

        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.server.requestCount(serverPath), 2);
        QCOMPARE(readFile(f.localPath), content(10000));
    }

    // A transfer that keeps delivering a little, too often to count as stalled, but less than
    // the minimum over the window is a failed attempt, retried like any other; a slow one that
    // delivers enough is left alone. Polled as the engine does, only faster.
    void minimumRate_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("tooSlow"); // attempts that ended as too slow
        QTest::addColumn<bool>("succeeds");
        // Ten bytes a second, a byte every 100 ms: never 16 polls without data.
        QTest::newRow("trickle once, then healthy") << HttpTestServer::Fault::slow(1, 100, 1) << 10000 << 2 << 1
                                                    << true;
        // A byte every 100 ms makes about five bytes per 500 ms window, far below the 256
        // demanded, so each of the five attempts ends as too slow.
        QTest::newRow("trickle every time") << HttpTestServer::Fault::slow(1, 100) << 10000 << 5 << 5 << false;
        // 2000 bytes a second for two seconds: four windows, each with enough.
        QTest::newRow("slow, enough") << HttpTestServer::Fault::slow(100, 50) << 4000 << 1 << 0 << true;
    }

    void minimumRate()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(int, size);
        QFETCH(int, requests);
        QFETCH(int, tooSlow);
        QFETCH(bool, succeeds);
        Fixture f(-1, content(size));
        f.server.setFault(serverPath, fault);
        f.task->setMinimumRate(MinimumRate{256, 500});
        QTimer poll;
        connect(&poll, &QTimer::timeout, f.task, [&f] {
            quint64 done, total, speed;
            bool downloading;
            f.task->getDownloadProgress(done, total, speed, downloading);
        });
        poll.start(50);

        f.task->execute();
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        poll.stop();
        QCOMPARE(f.server.requestCount(serverPath), requests);
        QCOMPARE(f.task->taskState(), int(succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        const QStringList messages = texts(*f.messages);
        QCOMPARE(messages.count("file dir/file.bin is too slow: less than 256 bytes in 0.5 s"), tooSlow);
        QVERIFY(!messages.contains("file dir/file.bin timed out"));
        if (succeeds) {
            QCOMPARE(readFile(f.localPath), content(size));
        } else {
            QCOMPARE(messages.last(), QString("Could not download dir/file.bin: less than 256 bytes arrived in 0.5 s"));
            QVERIFY(!QFileInfo::exists(f.localPath));
        }
    }

    void stopsAtOnce_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancel") << true;
        QTest::newRow("abort") << false;
    }

    void stopsAtOnce()
    {
        QFETCH(bool, cancel);
        Fixture f;
        f.server.setFault(serverPath, HttpTestServer::Fault::stall(2000));
        f.task->execute();
        QTRY_COMPARE(f.task->m_BytesReceived, qint64(2000));
        const QString partial = DownloadTaskSpecification::partialPath(f.localPath);
        QVERIFY(QFileInfo::exists(partial));

        DownloadTaskSpecification other(&f.nam, f.base(), remote, version, f.env.tempDir() + "/other", -1, nullptr,
                                        0.5);
        if (cancel)
            f.task->cancel();
        else
            f.task->abort(&other);
        // Ended synchronously, without waiting for the network.
        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.task->taskState(), int(cancel ? TaskSpecification::TASK_CANCELED : TaskSpecification::TASK_FAILED));
        QVERIFY(!QFileInfo::exists(f.localPath));
        QVERIFY(!QFileInfo::exists(partial));
        QCOMPARE(texts(*f.messages).last(), cancel ? QString("Downloading dir/file.bin") : QString("Abort downloading dir/file.bin"));
        // The connection goes at once too: the transfer's wait is woken, not left to time out.
        QElapsedTimer closing;
        closing.start();
        QTRY_VERIFY_WITH_TIMEOUT(f.server.connections().value(0).peerClosed, 2000);
        QVERIFY2(closing.elapsed() < 500, qPrintable(QString::number(closing.elapsed())));
        QTest::qWait(100);
        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.finished->count(), 0);
        QCOMPARE(f.server.requestCount(serverPath), 1);
    }

    // Inside a composed task: its figures add up, a failing download aborts its running
    // sibling, and a cancel stops both at once.
    void inComposedTask_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("sibling fails") << false;
        QTest::newRow("cancel") << true;
    }

    void inComposedTask()
    {
        QFETCH(bool, cancel);
        Fixture f;
        writeFile(f.env.root() + "/www/base/1234/b.bin", content(10000));
        // Different stall points, 1000 and 2000, make the sum 3000 tell that both downloads were
        // counted, each once.
        f.server.setFault(serverPath, HttpTestServer::Fault::stall(1000));
        f.server.setFault("/base/1234/b.bin", HttpTestServer::Fault::stall(2000));
        ParallelDownloads composed;
        // Both downloads get the composed task as their parent and half of its weight;
        // addSubTask() below puts them on its list.
        auto *a =
            new DownloadTaskSpecification(&f.nam, f.base(), remote, version, f.localPath, 10000, &composed, 0.5);
        const QString bPath = f.env.tempDir() + "/session/b.bin";
        auto *b = new DownloadTaskSpecification(&f.nam, f.base(), "b.bin", version, bPath, 10000, &composed, 0.5);
        composed.addSubTask(a);
        composed.addSubTask(b);
        // Connected to the composed task itself, so it counts the end of the whole and not that of
        // a part.
        QSignalSpy ended(&composed, &TaskSpecification::canceled);
        QSignalSpy messages(&composed, &TaskSpecification::message);
        composed.execute();
        QTRY_VERIFY(a->m_BytesReceived == 1000 && b->m_BytesReceived == 2000);

        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        composed.getDownloadProgress(done, total, speed, downloading);
        // Bytes, totals and speeds are each summed over the parts: 1000 + 2000, 10000 + 10000,
        // and, on this first poll, a speed equal to all bytes so far.
        QCOMPARE(done, quint64(3000));
        QCOMPARE(total, quint64(20000));
        QCOMPARE(speed, quint64(3000));
        QVERIFY(downloading);

        if (cancel) {
            composed.cancel();
            QCOMPARE(ended.count(), 1);
        } else {
            // The stalled first download runs out of attempts: 16 polls per attempt, five attempts.
            f.server.clearFault(serverPath);
            // Affects the attempts after the stalled one, which fail by themselves without more
            // polling. One stalled request and four answered with 404 make the five counted below.
            f.server.setFault(serverPath, HttpTestServer::Fault::withStatus(404));
            // Only the first download is polled, so the second does not reach its own stall limit
            // and has to be ended by the failure of its sibling.
            for (int poll = 0; poll < 16; ++poll)
                a->getDownloadProgress(done, total, speed, downloading);
            QTRY_COMPARE(ended.count(), 1);
            QCOMPARE(f.server.requestCount(serverPath), 5);
            QVERIFY(texts(messages).contains("Abort downloading b.bin"));
        }
        const int state = cancel ? TaskSpecification::TASK_CANCELED : TaskSpecification::TASK_FAILED;
        QCOMPARE(a->taskState(), state);
        QVERIFY(b->taskState() != TaskSpecification::TASK_RUNNING);
        // The sibling ends in the same state as the task that caused the end: failed after an
        // abort, canceled after a cancel.
        QCOMPARE(b->taskState(), state);
        QCOMPARE(composed.taskState(), state);
        QVERIFY(!QFileInfo::exists(f.localPath));
        QVERIFY(!QFileInfo::exists(bPath));
        // The second download was stopped and not retried, so its first request stays the only
        // one.
        QCOMPARE(f.server.requestCount("/base/1234/b.bin"), 1);
    }

    void unwritableLocalPathFailsAtOnce()
    {
        Fixture f;
        f.localPath = f.env.root() + "/no/such/dir/file.bin";
        f.replaceTask(
            new DownloadTaskSpecification(&f.nam, f.base(), remote, version, f.localPath, -1, nullptr, 0.5));
        f.task->execute();
        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        // Said once, as the step's reason: the failure box shows it, no box of its own.
        const QString said = "Unable to create file " + DownloadTaskSpecification::partialPath(f.localPath) + " for saving";
        QCOMPARE(f.task->reason(), said);
        QCOMPARE(int(texts(*f.messages).count(said)), 1);
        QCOMPARE(f.errors->count(), 0);
        QTest::qWait(50);
        QCOMPARE(f.server.requests().size(), 0);
    }

    // A full disk, shown by a link to /dev/full in place of the partial file: the failed attempt
    // removes the link and the retry writes a plain file. A small file fails only when the last
    // bytes are flushed.
    void writeErrorRetries_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("fails while writing") << 100000;
        QTest::newRow("fails on the final flush") << 100;
    }

    void writeErrorRetries()
    {
        QFETCH(int, size);
        // The device is not present on every system; without it a full disk cannot be imitated and
        // the rows are skipped.
        if (!QFileInfo(QStringLiteral("/dev/full")).isWritable())
            QSKIP("no /dev/full");
        Fixture f(-1, content(size));
        const QString partial = DownloadTaskSpecification::partialPath(f.localPath);
        // Opening the partial file follows the link, so every write goes to the device and fails
        // with the error for a full disk.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), partial));
        f.task->execute();
        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.server.requestCount(serverPath), 2);
        const QStringList messages = texts(*f.messages);
        // The start, the one failed attempt and the successful end; the middle line must carry the
        // system's own error text.
        QCOMPARE(messages.size(), 3);
        QVERIFY2(messages[1].contains(QStringLiteral("No space left on device")), qPrintable(messages[1]));
        QVERIFY(!QFileInfo(f.localPath).isSymLink());
        QVERIFY(!QFileInfo::exists(partial));
        QCOMPARE(readFile(f.localPath), content(size));
        // Cleaning up after the failed attempt must remove the link only and never what it points
        // to.
        QVERIFY(QFileInfo(QStringLiteral("/dev/full")).exists());
    }

    void fileGoneAtFinishRetries()
    {
        Fixture f;
        auto *task = new VanishingDownload(&f.nam, f.base(), remote, version, f.localPath, -1, nullptr, 0.5);
        // The Fixture takes ownership and deletes the task; the local pointer is kept to read
        // m_Deleted later.
        f.replaceTask(task);
        f.task->execute();
        QTRY_VERIFY(f.ended());
        QVERIFY(task->m_Deleted);
        QCOMPARE(f.finished->count(), 1);
        QCOMPARE(f.server.requestCount(serverPath), 2);
        // Index 1 is the line between the start and the end, which is the reason of the first
        // attempt's failure.
        QCOMPARE(texts(*f.messages).at(1), "Downloaded file " + f.localPath + " is missing");
        QCOMPARE(readFile(f.localPath), content(10000));
    }

    // With a digest, wrong bytes are one more failed attempt; with a limit, so is a body
    // longer than it. Without either the task keeps what it got.
    void checksWhatArrives_data()
    {
        QTest::addColumn<bool>("withDigest");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("reason"); // %1 the local path
        using F = HttpTestServer::Fault;
        QTest::newRow("digest, right bytes") << true << qint64(-1) << F() << 1 << true << QString();
        QTest::newRow("digest, wrong bytes once") << true << qint64(-1) << F::corrupted(1) << 2 << true << "Signature check failed for %1";
        QTest::newRow("digest, wrong bytes always") << true << qint64(-1) << F::corrupted() << 5 << false << "Signature check failed for %1";
        QTest::newRow("no digest, wrong bytes") << false << qint64(-1) << F::corrupted() << 1 << true << QString();
        // The limit is inclusive: 10000 allows a file of 10000 bytes, while 9999 fails each
        // attempt. An endless body has to be stopped by the limit, because it would never end by
        // itself.
        QTest::newRow("limit, exact size") << false << qint64(10000) << F() << 1 << true << QString();
        QTest::newRow("limit, one byte more") << false << qint64(9999) << F() << 5 << false << "dir/file.bin is larger than 9999 bytes";
        QTest::newRow("limit, endless") << false << qint64(10000) << F::endlessBody() << 5 << false << "dir/file.bin is larger than 10000 bytes";
        QTest::newRow("no limit, expected size only") << false << qint64(-1) << F() << 1 << true << QString();
    }

    void checksWhatArrives()
    {
        QFETCH(bool, withDigest);
        QFETCH(qint64, limit);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(int, requests);
        QFETCH(bool, succeeds);
        QFETCH(QString, reason);
        // The expected size 4000 is wrong on purpose. The rows without a limit still succeed with
        // 10000 bytes, so the expected size serves the progress only and does not judge the body.
        Fixture f(4000);
        // The digest is given in upper case to show that its case does not matter. It has to be
        // set before execute().
        if (withDigest)
            f.task->setDigest(QString::fromLatin1(QCryptographicHash::hash(content(10000), QCryptographicHash::Sha512).toHex()).toUpper());
        f.task->setSizeLimit(limit);
        f.server.setFault(serverPath, fault);
        f.task->execute();
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        // A cut connection may be one Qt had already chosen for the next attempt; Qt then sends
        // that GET again by itself. The task's own attempts are counted by its messages below.
        const int served = f.server.requestCount(serverPath);
        QVERIFY2(served == requests || (QByteArray(QTest::currentDataTag()).startsWith("cut") && served == requests + 1),
                 qPrintable(QString::number(served)));
        QCOMPARE(f.finished->count(), succeeds ? 1 : 0);
        const QStringList messages = texts(*f.messages);
        // Failed attempts are the requests less the successful last one: 2 - 1 for wrong bytes
        // once, 5 - 0 for a lasting fault.
        if (!reason.isEmpty())
            QCOMPARE(messages.count(QString(reason).replace("%1", f.localPath)), requests - (succeeds ? 1 : 0));
        QCOMPARE(messages.size(), 1 + requests - (succeeds ? 1 : 0) + 1);
        if (succeeds) {
            // A corrupted body differs from the original in its last byte, here changed in the
            // same way. Without a digest nobody notices, and the task must keep exactly these
            // bytes.
            QByteArray expected = content(10000);
            if (fault.corrupt && !withDigest)
                expected[9999] = char(expected[9999] ^ 0x5a);
            QCOMPARE(readFile(f.localPath), expected);
        } else {
            QVERIFY(!QFileInfo::exists(f.localPath));
        }
    }

    // A hostile file server: whatever it sends, a download stays bounded in memory, disk and
    // time. Every attempt ends at the broken limit with its connection closed by the client
    // (the server sees it go and can send nothing more), the process's peak stays far below
    // what the server offered, and all five attempts are over within seconds.
    void hostileServer_data()
    {
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QByteArray>("deadlineMs"); // HRW_TEST_DEADLINE_MS, empty: the computed one
        QTest::addColumn<QString>("reason");         // in each failed attempt's message
        using F = HttpTestServer::Fault;
        const qint64 mib = 1 << 20;
        QTest::newRow("endless chunked body, listed size") << F::endlessChunks() << content(10000) << qint64(10000)
                                                           << qint64(10000) << QByteArray()
                                                           << "dir/file.bin is larger than 10000 bytes";
        QTest::newRow("endless chunked body, 64 MiB cap") << F::endlessChunks() << content(10000) << qint64(-1)
                                                          << 64 * mib << QByteArray()
                                                          << "dir/file.bin is larger than 67108864 bytes";
        // A gigabyte of zeros in each megabyte sent, sent for ever.
        const QByteArray bomb = HttpTestServer::gzipOfZeros(qint64(1) << 30);
        QTest::newRow("gzip bomb as Content-Encoding") << F::endlessEncoded("gzip") << bomb << qint64(-1) << 64 * mib
                                                       << QByteArray() << "content-encoding gzip: nothing is decoded";
        QTest::newRow("gzip bomb as Transfer-Encoding")
            << F::endlessTransferEncoded("gzip, chunked") << bomb << qint64(-1) << 64 * mib << QByteArray()
            << "transfer-encoding gzip, chunked: nothing is decoded";
        QTest::newRow("endless header lines") << F::headerLinesForEver() << content(10000) << qint64(10000)
                                              << qint64(10000) << QByteArray() << "reply headers larger than 65536 bytes";
        QTest::newRow("one endless header line") << F::headerLineForEver() << content(10000) << qint64(10000)
                                                 << qint64(10000) << QByteArray() << "Error transferring";
        QTest::newRow("trickle, huge length, listed size")
            << F::trickle(25, 1000, "999999999999") << content(1 << 20) << qint64(1 << 20) << qint64(1 << 20)
            << QByteArray() << "dir/file.bin is larger than 1048576 bytes";
        QTest::newRow("trickle, huge length, size not known")
            << F::trickle(25, 1000, "62914560") << content(1 << 20) << qint64(-1) << 64 * mib
            << QByteArray("1500") << "file dir/file.bin took longer than 1.5 s";
    }

    void hostileServer()
    {
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(QByteArray, body);
        QFETCH(qint64, expectedSize);
        QFETCH(qint64, limit);
        QFETCH(QByteArray, deadlineMs);
        QFETCH(QString, reason);
        Fixture f(expectedSize, body);
        const QByteArray oldDeadline = qgetenv("HRW_TEST_DEADLINE_MS");
        qputenv("HRW_TEST_DEADLINE_MS", deadlineMs);
        f.task->setSizeLimit(limit);
        f.server.setFault(serverPath, fault);
        // The peak from here on, over what is resident now.
        QVERIFY(writeFile("/proc/self/clear_refs", "5"));
        const qint64 resident = statusKiB("VmRSS");
        QElapsedTimer clock;
        clock.start();
        f.task->execute();
        // The engine's polls drive the stall and rate checks; the deadlines need none.
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            quint64 done, total, speed;
            bool downloading;
            f.task->getDownloadProgress(done, total, speed, downloading);
        });
        poll.start(1000);
        const bool ended = QTest::qWaitFor([&] { return f.ended(); }, 60000);
        const qint64 took = clock.elapsed();
        const qint64 growth = statusKiB("VmHWM") - resident;
        restoreEnvironment("HRW_TEST_DEADLINE_MS", oldDeadline);
        qInfo("%s: peak %lld KiB above the %lld KiB resident before, %lld ms", QTest::currentDataTag(), growth, resident, took);
        QVERIFY(ended);
        QVERIFY2(took < 30000, qPrintable(QString::number(took)));
        // The server offered gigabytes; a transfer holds a buffer of 256 KiB.
        QVERIFY2(growth >= 0 && growth < 64 * 1024 + sanitizerKiB, qPrintable(QString::number(growth)));

        QCOMPARE(f.canceled->count(), 1);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.server.requestCount(serverPath), 5);
        const QStringList messages = texts(*f.messages);
        QCOMPARE(messages.size(), 1 + 5 + 1);
        for (int i = 1; i <= 5; ++i)
            QVERIFY2(reason.isEmpty() || messages[i].contains(reason), qPrintable(messages[i]));
        QVERIFY2(messages.last().startsWith("Could not download dir/file.bin: "), qPrintable(messages.last()));
        QVERIFY(!QFileInfo::exists(f.localPath));
        QVERIFY(!QFileInfo::exists(DownloadTaskSpecification::partialPath(f.localPath)));

        // Each connection was closed by the client, and the server could send no more.
        QList<HttpTestServer::ConnectionLog> before;
        QVERIFY(QTest::qWaitFor([&] {
            before = f.server.connections();
            for (const auto &c : before) {
                if (!c.peerClosed)
                    return false;
            }
            return before.size() == 5;
        }, 5000));
        QTest::qWait(300);
        const QList<HttpTestServer::ConnectionLog> after = f.server.connections();
        QCOMPARE(after.size(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(after[i].bytesSent, before[i].bytesSent);
            // What the limit allows, plus what the two ends' socket buffers hold.
            QVERIFY2(after[i].bytesSent < qMax<qint64>(limit, 0) + 16 * (1 << 20), qPrintable(QString::number(after[i].bytesSent)));
        }
    }

    // A resumable download keeps what a cut-off transfer delivered and asks for the rest; the
    // whole file is checked against its digest however it was put together.
    void resumes_data()
    {
        // The rows differ in what lies in the partial file at the start and in how the server
        // answers a range. An empty text in the last column stands for a request from zero, so the
        // lists show when kept bytes are used and when they are dropped.
        QTest::addColumn<int>("kept");           // bytes of the file already in the partial file
        QTest::addColumn<QByteArray>("garbage"); // or these bytes there instead
        QTest::addColumn<bool>("rangesHonoured");
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<QStringList>("ranges"); // the Range header of each request, "" for none
        using F = HttpTestServer::Fault;
        F elsewhere;
        // The reply claims to start at 0 although 5000 was asked for. Appending it would give a
        // wrong file, so the task must drop the kept bytes and begin again; limited to one use,
        // the fault leaves that second request alone.
        elsewhere.contentRange = "bytes 0-4999/10000";
        elsewhere.times = 1;
        QTest::newRow("cut at half, continued") << 0 << QByteArray() << true << F::cut(5000, 1)
                                                << QStringList{"", "bytes=5000-"};
        QTest::newRow("cut at half, server ignores ranges") << 0 << QByteArray() << false << F::cut(5000, 1)
                                                            << QStringList{"", "bytes=5000-"};
        // The offsets add up: 3000 bytes arrive, then 3000 more from there, and the third request
        // asks for the remaining 4000 from 6000 on.
        QTest::newRow("cut twice") << 0 << QByteArray() << true << F::cut(3000, 2)
                                   << QStringList{"", "bytes=3000-", "bytes=6000-"};
        QTest::newRow("kept by an earlier run") << 5000 << QByteArray() << true << F() << QStringList{"bytes=5000-"};
        QTest::newRow("kept, server ignores ranges") << 5000 << QByteArray() << false << F()
                                                     << QStringList{"bytes=5000-"};
        // The length is plausible, so the transfer is continued and only the digest of the whole
        // file shows the error. The second request then starts from zero, since no one can tell
        // which part was wrong.
        QTest::newRow("kept, wrong bytes") << 0 << QByteArray(5000, 'x') << true << F()
                                           << QStringList{"bytes=5000-", ""};
        // A partial file of 10001 bytes cannot be the beginning of a file of 10000, so it is
        // dropped without asking the server for a range. A complete one is fetched afresh too, as
        // no bytes are left to request.
        QTest::newRow("kept, longer than listed") << 0 << content(10001) << true << F() << QStringList{""};
        QTest::newRow("kept, all of it") << 10000 << QByteArray() << true << F() << QStringList{""};
        QTest::newRow("kept, 206 from elsewhere") << 5000 << QByteArray() << true << elsewhere
                                                  << QStringList{"bytes=5000-", ""};
        // The status 416 says that the range cannot be served; the kept bytes are given up and the
        // next request has no range.
        QTest::newRow("kept, range refused") << 5000 << QByteArray() << true << F::withStatus(416, 1)
                                             << QStringList{"bytes=5000-", ""};
    }

    void resumes()
    {
        QFETCH(int, kept);
        QFETCH(QByteArray, garbage);
        QFETCH(bool, rangesHonoured);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(QStringList, ranges);
        Fixture f(10000);
        const QString partial = DownloadTaskSpecification::partialPath(f.localPath);
        // A continued file may consist of pieces from several transfers, so the digest over the
        // whole of it decides whether the pieces fit.
        f.task->setDigest(QString::fromLatin1(QCryptographicHash::hash(content(10000), QCryptographicHash::Sha512).toHex()));
        f.task->setSizeLimit(10000);
        f.task->setResumable();
        // The kept bytes must be in place before execute(), which chooses between a range and a
        // request from zero.
        if (kept > 0)
            writeFile(partial, content(10000).left(kept));
        if (!garbage.isEmpty())
            writeFile(partial, garbage);
        f.server.setRangesHonoured(rangesHonoured);
        f.server.setFault(serverPath, fault);

        f.task->execute();
        QTRY_VERIFY(f.ended());
        QCOMPARE(f.finished->count(), 1);
        // Qt may send a request again by itself when its connection closes early: one
        // attempt, however many times it went out.
        QStringList sent;
        for (const HttpTestServer::Request &r : f.server.requests()) {
            // A request without the header gives an empty text. The isEmpty() test lets such a
            // text in as the first entry, where there is no earlier one to compare with.
            const QString range = QString::fromLatin1(r.headers.value("range"));
            if (sent.isEmpty() || sent.last() != range)
                sent << range;
        }
        QCOMPARE(sent, ranges);
        QCOMPARE(readFile(f.localPath), content(10000));
        QVERIFY(!QFileInfo::exists(partial));
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        f.task->getDownloadProgress(done, total, speed, downloading);
        // The figure covers the whole file, with the bytes kept from before included, even if the
        // last transfer brought only the second half.
        QCOMPARE(done, quint64(10000));
    }

    // Whatever stops a resumable transfer keeps the bytes that arrived, never the file itself.
    void resumableKeepsWhatArrived_data()
    {
        QTest::addColumn<int>("how"); // 0 cancel, 1 abort, 2 every attempt cut
        QTest::newRow("cancel") << 0;
        QTest::newRow("abort") << 1;
        QTest::newRow("cut five times") << 2;
    }

    void resumableKeepsWhatArrived()
    {
        QFETCH(int, how);
        Fixture f(10000);
        const QString partial = DownloadTaskSpecification::partialPath(f.localPath);
        f.task->setResumable();
        f.server.setFault(serverPath, how == 2 ? HttpTestServer::Fault::cut(1000) : HttpTestServer::Fault::stall(2000));
        f.task->execute();
        if (how == 2) {
            QTRY_VERIFY(f.ended());
            // Five attempts of 1000 bytes each, every one appended where the last ended.
            QCOMPARE(readFile(partial), content(5000));
            QVERIFY2(texts(*f.messages).last().startsWith("Could not download dir/file.bin: the connection closed"),
                     qPrintable(texts(*f.messages).last()));
        } else {
            QTRY_COMPARE(f.task->m_BytesReceived, qint64(2000));
            DownloadTaskSpecification other(&f.nam, f.base(), remote, version, f.env.tempDir() + "/other", -1, nullptr, 0.5);
            if (how == 0)
                f.task->cancel();
            else
                f.task->abort(&other);
            QCOMPARE(readFile(partial), content(2000));
        }
        QCOMPARE(f.canceled->count(), 1);
        QVERIFY(!QFileInfo::exists(f.localPath));
    }

    // The file's name shows either what it held before or the whole new file, at every moment:
    // the bytes go to the partial file, which a failed or cancelled attempt keeps only when the
    // download is resumable. The "downloaded" event marks the moment the name changes hands.
    void finalNameOnlyWhenComplete_data()
    {
        QTest::addColumn<bool>("resumable");
        QTest::addColumn<QString>("how");       // "complete", "cut" (every attempt), "cancel" (while stalled),
                                                // "digest" (wrong bytes every time), "limit" (a byte too many)
        QTest::addColumn<QByteArray>("before"); // the file already under the name, empty for none
        QTest::addColumn<QByteArray>("partial"); // what the partial file holds afterwards, empty for none
        const QByteArray older("an older file of the same name");
        // Two kinds, with or without an older file, times five endings make twenty rows. The
        // lambda adds one of them and builds its name from the loop variables.
        for (const bool resumable : {false, true}) {
            const char *kind = resumable ? "resumable" : "whole";
            for (const QByteArray &before : {QByteArray(), older}) {
                const char *was = before.isEmpty() ? "" : ", replacing";
                const auto row = [&](const char *how, const QByteArray &partial) {
                    QTest::addRow("%s, %s%s", kind, how, was) << resumable << QString(how) << before << partial;
                };
                row("complete", QByteArray());
                // Five attempts are each cut after 1000 bytes; a resumable download appends them
                // to 5000, any other keeps nothing.
                row("cut", resumable ? content(5000) : QByteArray());
                row("cancel", resumable ? content(3000) : QByteArray());
                // Wrong bytes and a body that is too long leave nothing even when the download is
                // resumable, because continuing from them could not give the right file.
                row("digest", QByteArray());
                row("limit", QByteArray());
            }
        }
    }

    void finalNameOnlyWhenComplete()
    {
        QFETCH(bool, resumable);
        QFETCH(QString, how);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, partial);
        Fixture f(10000);
        const QString partialPath = DownloadTaskSpecification::partialPath(f.localPath);
        if (!before.isEmpty())
            QVERIFY(writeFile(f.localPath, before));
        f.task->setDigest(QString::fromLatin1(QCryptographicHash::hash(content(10000), QCryptographicHash::Sha512).toHex()));
        // Only the limit is changed for this case: the server still sends the right 10000 bytes,
        // one more than allowed.
        f.task->setSizeLimit(how == "limit" ? 9999 : 10000);
        if (resumable)
            f.task->setResumable();
        // Slow enough for the watch to look at every stage of each attempt.
        HttpTestServer::Fault fault = HttpTestServer::Fault::slow(500, 10);
        if (how == "cut")
            fault.cutAfter = 1000;
        else if (how == "cancel")
            fault.stallAfter = 3000;
        else if (how == "digest")
            fault.corrupt = true;
        f.server.setFault(serverPath, fault);
        // The file is shared by all rows and tests, so events of earlier downloads would otherwise
        // be counted here.
        QVERIFY(writeFile(eventFile(), QByteArray()));
        // The contents the watch may find under the final name: the complete new file and, if
        // there was one, the older file. Anything else, such as a half-written file, counts as
        // unexpected.
        QList<QByteArray> accepted{content(10000)};
        if (!before.isEmpty())
            accepted << before;
        // Created before execute(), so that the first moments of the transfer are observed too.
        FileWatch watch(f.localPath, accepted);

        f.task->execute();
        if (how == "cancel") {
            // Waits for the stall at 3000, so that the cancel falls in the middle of the transfer.
            // Until then the bytes must be in the partial file and the final name unchanged.
            QTRY_COMPARE(f.task->m_BytesReceived, qint64(3000));
            QVERIFY(QFileInfo::exists(partialPath));
            if (before.isEmpty())
                QVERIFY(!QFileInfo::exists(f.localPath));
            else
                QCOMPARE(readFile(f.localPath), before);
            f.task->cancel();
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.ended(), 20000);
        QTest::qWait(20);

        QVERIFY2(watch.unexpected().isEmpty(), qPrintable(watch.unexpected().join("; ")));
        // An empty list of unexpected contents proves little if the watch hardly looked, so more
        // than three looks are demanded.
        QVERIFY2(watch.polls() > 3, qPrintable(QString::number(watch.polls())));
        const bool complete = how == "complete";
        QCOMPARE(f.finished->count(), complete ? 1 : 0);
        // All four incomplete endings use the canceled signal; the state checked next tells the
        // user's cancel from a failure.
        QCOMPARE(f.canceled->count(), complete ? 0 : 1);
        QCOMPARE(f.task->taskState(), int(complete ? TaskSpecification::TASK_FINISHED
                                          : how == "cancel" ? TaskSpecification::TASK_CANCELED
                                                            : TaskSpecification::TASK_FAILED));
        if (complete)
            QCOMPARE(readFile(f.localPath), content(10000));
        else if (before.isEmpty())
            QVERIFY(!QFileInfo::exists(f.localPath));
        else
            QCOMPARE(readFile(f.localPath), before);
        // Checked apart from the final name: a failed resumable download leaves its bytes here, a
        // completed one leaves no partial file behind.
        if (partial.isEmpty())
            QVERIFY(!QFileInfo::exists(partialPath));
        else
            QCOMPARE(readFile(partialPath), partial);
        // One event for a completed download, naming the path on the server and the local file,
        // and none for any other ending, even after several attempts.
        QCOMPARE(downloadedEvents(), complete ? QStringList{"downloaded /base/1234/dir/file.bin " + f.localPath} : QStringList());
        QCOMPARE(f.errors->count(), 0);
    }

    void resetAllowsAnotherRun()
    {
        Fixture f;
        f.server.setFault(serverPath, HttpTestServer::Fault::withStatus(404));
        f.task->execute();
        QTRY_VERIFY(f.ended());
        // Shows that all attempts are used up; a second run that started from this count would
        // have none left.
        QCOMPARE(f.task->m_Attempts, 5);
        // The server is healthy again before the second run, so only state left in the task could
        // make it fail.
        f.server.clearFault(serverPath);
        f.task->reset();
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_IDLE));
        QCOMPARE(f.task->m_Attempts, 0);
        f.task->execute();
        // Waits for the finished signal itself: the spies still hold the canceled signal of the
        // first run, so ended() would be true at once.
        QTRY_COMPARE(f.finished->count(), 1);
        QCOMPARE(readFile(f.localPath), content(10000));
    }
};

QTEST_GUILESS_MAIN(TestDownloadTaskSpecification)
#include "tst_downloadtaskspecification.moc"
