// The share of the update the window shows: during the downloads it follows the bytes
// received against the bytes to fetch (what an earlier run of the session fetched counts as
// done), it never goes back, and it is full only once the update has ended. And the rate
// beside it, taken over the last seconds.
#include "acquisition/downloadfilelisttaskspecification.h"
#include "acquisition/downloadtaskspecification.h"
#include "settings/configuration.h"
#include "settings/updateinidata.h"
#include "shell/transferrate.h"
#include "shell/updateengine.h"
#include "tasks/composedtaskspecification.h"

#include "httpserver.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>

Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
QByteArray content(int size, char seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 7) % 61);
    return data;
}

QString sha(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// A step after the downloads, ended by the test: the update is not over when they are.
class Tail : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); }
    void finish() { reportFinished(); }
};

// A session's root: the download list, then the tail, weighing what they weigh in the main
// task (0.4 and 0.1). Like the main task it ends at the sum of its steps' weights.
class SessionRoot : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    SessionRoot(QNetworkAccessManager *nam, Configuration *config, productini::UpdatePlan *list, const qint64 *fetched,
                QObject *parent)
        : ComposedTaskSpecification(1, 1.0, parent)
        , m_Nam(nam)
        , m_Config(config)
        , m_List(list)
        , m_Fetched(fetched)
    {
    }
    void execute() override
    {
        downloads = new DownloadFileListTaskSpecification(m_List, m_Nam, m_Config, this, 0.4);
        downloads->countAsFetched(m_Fetched);
        addSubTask(downloads);
        tail = new Tail(this, 0.1);
        addSubTask(tail);
        emit created();
        startSubtasks();
    }
    void subtasksDone() override
    {
        if (combinedState() == TASK_FINISHED)
            reportFinished(subtaskWeight());
        else
            ComposedTaskSpecification::subtasksDone();
    }
    DownloadFileListTaskSpecification *downloads = nullptr;
    Tail *tail = nullptr;

signals:
    void created();

private:
    QNetworkAccessManager *m_Nam;
    Configuration *m_Config;
    productini::UpdatePlan *m_List;
    const qint64 *m_Fetched;
};
} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<TaskSpecification *>(); }

    void followsTheBytes_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("streams");
        QTest::addColumn<qint64>("fetched"); // bytes an earlier run of the session fetched
        QTest::addColumn<int>("faulty");     // the file whose first reply misbehaves; -1: none
        QTest::addColumn<HttpTestServer::Fault>("fault");
        using F = HttpTestServer::Fault;
        const QList<int> sizes{240000, 24000, 2400, 120000};
        QTest::newRow("one at a time") << sizes << 1 << qint64(0) << -1 << F();
        QTest::newRow("all at once") << sizes << 4 << qint64(0) << -1 << F();
        QTest::newRow("continued session") << sizes << 2 << qint64(300000) << -1 << F();
        // The transfer starts again where it was cut; the bar waits for it to pass the point.
        QTest::newRow("cut once, continued") << sizes << 2 << qint64(0) << 0 << F::cut(100000, 1);
        // Wrong bytes are fetched again from zero: the share of that file goes back, the bar not.
        QTest::newRow("wrong bytes once") << sizes << 2 << qint64(0) << 0 << F::corrupted(1);
        QTest::newRow("one empty file") << QList<int>{0, 50000} << 1 << qint64(0) << -1 << F();
    }

    void followsTheBytes()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, streams);
        QFETCH(qint64, fetched);
        QFETCH(int, faulty);
        QFETCH(HttpTestServer::Fault, fault);

        TestEnv env;
        QFile::remove(UpdateIniData::updateIniPath());
        HttpTestServer server;
        Configuration config;
        config.m_Version = 7;
        config.m_ClientType = Configuration::defaultClientType(false);
        config.m_BaseUrl = server.baseUrl() + "base/";
        config.m_Ready = true;
        productini::UpdatePlan list;
        qint64 total = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            const QByteArray data = content(sizes[i], char('a' + i));
            productini::PlannedFile f;
            f.section = "client";
            f.source.name = QString("f%1.bin").arg(i);
            f.source.serverPath = "client/" + f.source.name;
            f.source.digest = sha(data);
            f.source.size = data.size();
            f.target = f.source.name;
            list.files.push_back(f);
            total += f.source.size;
            const QString path = "/base/7/" + f.source.serverPath;
            server.setContent(path, data);
            // Slow enough for many progress points, quick enough for a test.
            server.setFault(path, i == faulty ? fault : HttpTestServer::Fault::slow(8192, 2));
        }

        UpdateEngine engine(&config, nullptr);
        config.m_Streams = streams;
        QPointer<SessionRoot> root;
        // At each progress of the download list: its share, and what its bytes say it is.
        QList<QPair<qreal, qreal>> listShares;
        engine.setRootTaskFactory([&](QNetworkAccessManager *nam, Configuration *cfg, QObject *parent) {
            // The session directory is known once the engine has begun the session.
            for (productini::PlannedFile &f : list.files)
                f.source.sessionPath = cfg->m_TempDir + "/" + f.source.name;
            root = new SessionRoot(nam, cfg, &list, &fetched, parent);
            connect(root.data(), &SessionRoot::created, [&] {
                connect(root->downloads, &TaskSpecification::updateProgress, [&](qreal doneFrac) {
                    qint64 received = 0;
                    for (TaskSpecification *file : qAsConst(root->downloads->m_SubTasks)) {
                        auto *composed = qobject_cast<ComposedTaskSpecification *>(file);
                        if (!composed || composed->m_SubTasks.isEmpty())
                            continue;
                        auto *download = qobject_cast<DownloadTaskSpecification *>(composed->m_SubTasks.first());
                        QVERIFY(download);
                        received += qMin(download->m_BytesReceived, download->m_ExpectedSize);
                    }
                    listShares << qMakePair(doneFrac / root->downloads->m_Weight,
                                            qreal(fetched + received) / qreal(fetched + total));
                });
            });
            return root.data();
        });
        QList<double> shown;
        QList<int> states; // the engine's, as each share came
        bool ended = false;
        connect(&engine, &UpdateEngine::updateProgress, [&](double share) {
            shown << share;
            states << engine.state();
        });
        connect(&engine, &UpdateEngine::updateFinished, [&] { ended = true; });

        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());
        QVERIFY(root);
        QTRY_VERIFY_WITH_TIMEOUT(root->downloads->hasEnded(), 30000);
        QCOMPARE(root->downloads->taskState(), int(TaskSpecification::TASK_FINISHED));
        // The downloads are done, the update is not: 0.4 of the 0.5 the steps weigh.
        QVERIFY(!shown.isEmpty());
        QVERIFY2(std::fabs(shown.last() - 0.8) < 1e-9, qPrintable(QString::number(shown.last())));
        root->tail->finish();
        QTRY_VERIFY(ended);

        // What an earlier run fetched is done from the first moment on.
        QVERIFY(listShares.size() > sizes.size());
        QVERIFY2(std::fabs(shown.first() - 0.8 * qreal(fetched) / qreal(fetched + total)) < 1e-9 || fetched == 0,
                 qPrintable(QString::number(shown.first())));
        // The list's share is its bytes at every step.
        for (const auto &share : qAsConst(listShares))
            QVERIFY2(std::fabs(share.first - share.second) < 1e-9,
                     qPrintable(QString("%1, bytes say %2").arg(share.first).arg(share.second)));
        // Never back, full only at the end.
        for (int i = 0; i < shown.size(); ++i) {
            QVERIFY2(i == 0 || shown[i] > shown[i - 1], qPrintable(QString("%1 after %2").arg(shown[i]).arg(shown[i - 1])));
            if (i + 1 < shown.size())
                QVERIFY2(shown[i] < 1.0, qPrintable(QString::number(shown[i])));
        }
        QCOMPARE(shown.last(), 1.0);
        QCOMPARE(states.last(), int(UpdateEngine::FINISHED));
        QFile::remove(UpdateIniData::updateIniPath());
    }

    void rateOverTheLastSeconds_data()
    {
        QTest::addColumn<QList<qint64>>("times");  // ms, when each poll ended
        QTest::addColumn<QList<qint64>>("bytes");  // what arrived in it
        QTest::addColumn<double>("rate");          // bytes per second, over the last 5 s
        QTest::newRow("nothing yet") << QList<qint64>() << QList<qint64>() << 0.0;
        // A first poll covers a poll's time.
        QTest::newRow("first poll") << QList<qint64>{500} << QList<qint64>{3000} << 3000.0;
        QTest::newRow("steady") << QList<qint64>{1000, 2000, 3000, 4000} << QList<qint64>{1000, 1000, 1000, 1000}
                                << 1000.0;
        // Ten seconds at 1 MB/s, then two without a byte: 3 s of 1 MB in the last 5, where
        // since the start it would be 10 of 12.
        QList<qint64> t, b;
        for (int i = 1; i <= 12; ++i) {
            t << i * 1000;
            b << (i <= 10 ? 1000000 : 0);
        }
        QTest::newRow("slowing down") << t << b << 600000.0;
        // Polls late under load: each covers the time since the one before.
        QTest::newRow("late polls") << QList<qint64>{1000, 3000, 3500} << QList<qint64>{1000, 4000, 1000}
                                    << 6000.0 / 3.5;
    }

    void rateOverTheLastSeconds()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, bytes);
        QFETCH(double, rate);
        TransferRate r(5000);
        for (int i = 0; i < times.size(); ++i)
            r.add(times[i], quint64(bytes[i]));
        QVERIFY2(std::fabs(r.bytesPerSecond() - rate) < 1e-6, qPrintable(QString::number(r.bytesPerSecond())));
        r.clear();
        QCOMPARE(r.bytesPerSecond(), 0.0);
    }
};

QTEST_MAIN(TestProgress)
#include "tst_progress.moc"
