#include "acquisition/crypt.h"
#include "acquisition/downloadtaskspecification.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "settings/configuration.h"

#include "filewatch.h"
#include "httpserver.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {
const QString fixtures = QStringLiteral(HRW_SIGNATURE_FIXTURES);
const int version = 3;
} // namespace

class TestIniDownload : public QObject
{
    Q_OBJECT

    // One session directory and file server; tasks run against them one after the other.
    struct Fixture
    {
        explicit Fixture(int mode)
        {
            config.m_ClientUpdate = mode;
            config.m_Version = version;
            config.m_TempDir = env.root() + "/session";
            QDir().mkpath(config.m_TempDir);
            config.m_BaseUrl = server.baseUrl() + "base/";
            nam.setProxy(QNetworkProxy::NoProxy);
        }
        QString ini() const { return IniDownloadTaskSpecification::iniName(config.m_ClientUpdate); }
        QString packed() const { return IniDownloadTaskSpecification::packedName(config.m_ClientUpdate); }
        QString signature() const { return IniDownloadTaskSpecification::signatureName(config.m_ClientUpdate); }
        QString local(const QString &name) const { return config.m_TempDir + "/" + name; }
        QString remote(const QString &name) const { return QStringLiteral("/base/%1/").arg(version) + name; }
        void serve(const QByteArray &packedBytes, const QByteArray &signatureBytes)
        {
            server.setContent(remote(packed()), packedBytes);
            server.setContent(remote(signature()), signatureBytes);
        }
        QStringList requested() const
        {
            QStringList out;
            for (const HttpTestServer::Request &r : server.requests())
                out << r.path;
            return out;
        }
        // Runs one task to its end; a second end would show in the counts.
        void run()
        {
            start();
            wait();
        }
        void start()
        {
            task.reset(new IniDownloadTaskSpecification(&nam, &config, nullptr, 0.1));
            finishedSpy.reset(new QSignalSpy(task.data(), &TaskSpecification::finished));
            canceledSpy.reset(new QSignalSpy(task.data(), &TaskSpecification::canceled));
            messageSpy.reset(new QSignalSpy(task.data(), &TaskSpecification::message));
            errorSpy.reset(new QSignalSpy(task.data(), &TaskSpecification::error));
            progressSpy.reset(new QSignalSpy(task.data(), &TaskSpecification::updateProgress));
            task->execute();
        }
        void wait()
        {
            QTRY_VERIFY_WITH_TIMEOUT(finishedSpy->count() + canceledSpy->count() > 0, 20000);
            QTest::qWait(100);
            finished = finishedSpy->count();
            canceled = canceledSpy->count();
            errors = texts(*errorSpy);
            messages = texts(*messageSpy);
            lastProgress = progressSpy->isEmpty() ? -1 : progressSpy->last().first().toReal();
            maxProgress = -1;
            minProgress = 2;
            for (const QList<QVariant> &p : qAsConst(*progressSpy)) {
                maxProgress = qMax(maxProgress, p.first().toReal());
                minProgress = qMin(minProgress, p.first().toReal());
            }
        }
        // The download sub-task of the running task that fetches name, or null.
        DownloadTaskSpecification *download(const QString &name) const
        {
            for (TaskSpecification *t : qAsConst(task->m_SubTasks)) {
                auto *d = qobject_cast<DownloadTaskSpecification *>(t);
                if (d && d->m_Url == name)
                    return d;
            }
            return nullptr;
        }

        TestEnv env;
        HttpTestServer server;
        QNetworkAccessManager nam;
        Configuration config;
        QScopedPointer<IniDownloadTaskSpecification> task;
        QScopedPointer<QSignalSpy> finishedSpy, canceledSpy, messageSpy, errorSpy, progressSpy;
        int finished = 0;
        int canceled = 0;
        QStringList errors;
        QStringList messages;
        qreal lastProgress = -1;
        qreal maxProgress = -1;
        qreal minProgress = 2;
    };

    QByteArray m_Ini;       // a product ini signed by the test key
    QByteArray m_Signature;
    QByteArray m_Packed;    // the same, packed

private slots:
    void initTestCase()
    {
        qRegisterMetaType<TaskSpecification *>();
        initCrypto();
        const QByteArray testKey = readFile(QStringLiteral(HRW_KEY_FIXTURES "/test-update-public.der"));
        if (QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) != testKey)
            QSKIP("built with a maker's key: signatures made by the test key cannot pass");
        m_Ini = readFile(fixtures + "/signed.txt");
        m_Signature = readFile(fixtures + "/signed.txt.sig");
        QVERIFY(!m_Ini.isEmpty() && !m_Signature.isEmpty());
        TestEnv env;
        QProcess pack;
        pack.start(QStringLiteral(HRW_TOOL_PATH), {"pack", fixtures + "/signed.txt", env.root() + "/packed"});
        QVERIFY(pack.waitForFinished(30000));
        QCOMPARE(pack.exitCode(), 0);
        m_Packed = readFile(env.root() + "/packed");
        QVERIFY(!m_Packed.isEmpty() && m_Packed != m_Ini);
    }

    void fetchesWhatIsMissing_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("iniName");
        QTest::newRow("client stage") << 1 << "hrw_client_linux_x86.ini";
        QTest::newRow("updater stage") << 0 << "update_linux_x86.ini";
    }

    void fetchesWhatIsMissing()
    {
        QFETCH(int, mode);
        QFETCH(QString, iniName);
        Fixture f(mode);
        QCOMPARE(f.ini(), iniName);
        f.serve(m_Packed, m_Signature);
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.canceled, 0);
        QCOMPARE(f.requested(), (QStringList{"/base/3/" + iniName + "._lzma2_", "/base/3/" + iniName + ".sig"}));
        QCOMPARE(readFile(f.local(iniName + "._lzma2_")), m_Packed);
        QCOMPARE(readFile(f.local(iniName)), m_Ini);
        QCOMPARE(readFile(f.local(iniName + ".sig")), m_Signature);
        QCOMPARE(f.messages.first(), QString("Download / check product ini"));
        QVERIFY(f.messages.contains("Downloading " + iniName + "._lzma2_ finished"));
        QVERIFY(f.messages.contains("Downloading " + iniName + ".sig finished"));
    }

    // Sub-tasks and their weights follow what is already there; nothing present is fetched again.
    void followsTheLocalState_data()
    {
        QTest::addColumn<bool>("iniPresent");
        QTest::addColumn<bool>("signaturePresent");
        QTest::addColumn<QList<qreal>>("weights");
        QTest::addColumn<int>("requests");
        QTest::newRow("nothing present") << false << false << QList<qreal>{0.25, 0.0833, 0.3333, 0.3334} << 2;
        QTest::newRow("only the signature") << false << true << QList<qreal>{0.25, 0.0833, 0.6667} << 1;
        QTest::newRow("only the ini") << true << false << QList<qreal>{0.3333, 0.6667} << 1;
        QTest::newRow("both present") << true << true << QList<qreal>{1.0} << 0;
    }

    void followsTheLocalState()
    {
        QFETCH(bool, iniPresent);
        QFETCH(bool, signaturePresent);
        QFETCH(QList<qreal>, weights);
        QFETCH(int, requests);
        Fixture f(1);
        f.serve(m_Packed, m_Signature);
        if (iniPresent)
            QVERIFY(writeFile(f.local(f.ini()), m_Ini));
        if (signaturePresent)
            QVERIFY(writeFile(f.local(f.signature()), m_Signature));
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.server.requests().size(), requests);
        QList<qreal> actual;
        for (const TaskSpecification *t : qAsConst(f.task->m_SubTasks))
            actual << t->m_Weight;
        QCOMPARE(actual.size(), weights.size());
        for (int i = 0; i < weights.size(); ++i)
            QVERIFY2(qAbs(actual[i] - weights[i]) < 1e-9, qPrintable(QString::number(actual[i])));
        // The shares add up to one: the progress never passes the task's weight.
        QVERIFY2(f.maxProgress < 0.1 + 1e-9, qPrintable(QString::number(f.maxProgress)));
        QCOMPARE(f.lastProgress, 0.1);
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
    }

    // What an earlier run left that fails the check (a kill or a power cut while it was being
    // written, a change on disk) is removed and fetched again in the same run, without an error
    // for the user; a half-fetched file left under its partial name is never taken for the file.
    void cachedDamageIsFetchedAgain_data()
    {
        QTest::addColumn<QByteArray>("ini");        // in the session directory; "-" for none
        QTest::addColumn<QByteArray>("signature");  // the same
        QTest::addColumn<bool>("partialLeft");     // the signature's partial file holds its first bytes
        QTest::addColumn<QStringList>("requested"); // "packed" or "signature", in order
        QTest::addColumn<bool>("refetched");
        const QByteArray none("-");
        QByteArray tampered = m_Ini;
        tampered[5] = char(tampered[5] ^ 0x20);
        const QByteArray other = readFile(fixtures + "/signed.txt.other.sig");
        const QStringList both{"packed", "signature"};
        QTest::newRow("truncated signature") << m_Ini << m_Signature.left(100) << false << both << true;
        QTest::newRow("empty signature") << m_Ini << QByteArray("") << false << both << true;
        QTest::newRow("signature by another key") << m_Ini << other << false << both << true;
        QTest::newRow("tampered ini") << tampered << m_Signature << false << both << true;
        QTest::newRow("truncated ini") << m_Ini.left(m_Ini.size() / 2) << m_Signature << false << both << true;
        QTest::newRow("tampered ini, signature fetched")
            << tampered << none << false << QStringList{"signature", "packed", "signature"} << true;
        QTest::newRow("truncated signature, ini fetched")
            << none << m_Signature.left(100) << false << QStringList{"packed", "packed", "signature"} << true;
        QTest::newRow("partial signature left") << m_Ini << none << true << QStringList{"signature"} << false;
    }

    void cachedDamageIsFetchedAgain()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, signature);
        QFETCH(bool, partialLeft);
        QFETCH(QStringList, requested);
        QFETCH(bool, refetched);
        Fixture f(1);
        f.serve(m_Packed, m_Signature);
        if (ini != "-")
            QVERIFY(writeFile(f.local(f.ini()), ini));
        if (signature != "-")
            QVERIFY(writeFile(f.local(f.signature()), signature));
        if (partialLeft)
            QVERIFY(writeFile(DownloadTaskSpecification::partialPath(f.local(f.signature())), m_Signature.left(100)));
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.canceled, 0);
        QCOMPARE(f.task->m_TaskState, int(TaskSpecification::TASK_FINISHED));
        QCOMPARE(f.errors, QStringList());
        QStringList expected;
        for (const QString &name : requested)
            expected << f.remote(name == "packed" ? f.packed() : f.signature());
        QCOMPARE(f.requested(), expected);
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
        QCOMPARE(readFile(f.local(f.signature())), m_Signature);
        if (requested.contains("packed"))
            QCOMPARE(readFile(f.local(f.packed())), m_Packed);
        QVERIFY(!QFileInfo::exists(DownloadTaskSpecification::partialPath(f.local(f.signature()))));
        QCOMPARE(f.messages.count("Fetching the product ini again"), refetched ? 1 : 0);
        QCOMPARE(f.messages.count("Signature check failed for " + f.local(f.ini())), refetched ? 1 : 0);
        QVERIFY(!f.messages.contains("Could not verify the product ini file. Aborting"));
        // Back to zero for the second round at most, never below it or past the weight.
        QVERIFY2(f.minProgress >= 0, qPrintable(QString::number(f.minProgress)));
        QVERIFY2(f.maxProgress < 0.1 + 1e-9, qPrintable(QString::number(f.maxProgress)));
        QCOMPARE(f.lastProgress, 0.1);
    }

    // The signature is never found half there: not while it arrives, not after a transfer that
    // failed or was cancelled. The next run fetches it and nothing else.
    void interruptedSignatureIsFetchedAgain_data()
    {
        QTest::addColumn<bool>("cancel"); // cancelled while stalled; otherwise every attempt is cut
        QTest::newRow("cut every time") << false;
        QTest::newRow("cancelled") << true;
    }

    void interruptedSignatureIsFetchedAgain()
    {
        QFETCH(bool, cancel);
        Fixture f(1);
        f.serve(m_Packed, m_Signature);
        QVERIFY(writeFile(f.local(f.ini()), m_Ini));
        HttpTestServer::Fault fault = HttpTestServer::Fault::slow(8, 10);
        if (cancel)
            fault.stallAfter = 64;
        else
            fault.cutAfter = 64;
        f.server.setFault(f.remote(f.signature()), fault);
        const QString partial = DownloadTaskSpecification::partialPath(f.local(f.signature()));
        QScopedPointer<FileWatch> watch(new FileWatch(f.local(f.signature()), {}));

        f.start();
        if (cancel) {
            QTRY_VERIFY(f.download(f.signature()) && f.download(f.signature())->m_BytesReceived == 64);
            f.task->cancel();
        }
        f.wait();
        QVERIFY2(watch->unexpected().isEmpty(), qPrintable(watch->unexpected().join("; ")));
        QVERIFY2(watch->polls() > 3, qPrintable(QString::number(watch->polls())));
        watch.reset();
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->m_TaskState, int(cancel ? TaskSpecification::TASK_CANCELED : TaskSpecification::TASK_FAILED));
        QCOMPARE(f.server.requestCount(f.remote(f.signature())), cancel ? 1 : 5);
        if (!cancel)
            QCOMPARE(f.messages.last(), "Unable to download " + f.signature());
        QVERIFY(!QFileInfo::exists(f.local(f.signature())));
        QVERIFY(!QFileInfo::exists(partial));
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);

        f.server.clearFault(f.remote(f.signature()));
        f.server.clearRequests();
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.requested(), QStringList{f.remote(f.signature())});
        QCOMPARE(readFile(f.local(f.signature())), m_Signature);
    }

    // Files fetched in this run that fail end the task, after one fetch again at most.
    void failures_data()
    {
        QTest::addColumn<QString>("served");   // "signature": another key's; "packed": not a container; "missing": 404
        QTest::addColumn<bool>("cached");      // the session directory holds the ini and a truncated signature
        QTest::addColumn<QString>("message");  // the last message; %1 the packed file, %2 the ini
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("checksFailed");
        const QString unverified("Could not verify the product ini file. Aborting");
        QTest::newRow("bad signature") << "signature" << false << unverified << 2 << 1;
        QTest::newRow("bad signature, fetched again") << "signature" << true << unverified << 2 << 2;
        QTest::newRow("packed file damaged") << "packed" << false << "Could not unpack '%1' to '%2'" << 1 << 0;
        QTest::newRow("packed file missing")
            << "missing" << false << "Unable to download hrw_client_linux_x86.ini._lzma2_" << 5 << 0;
    }

    void failures()
    {
        QFETCH(QString, served);
        QFETCH(bool, cached);
        QFETCH(QString, message);
        QFETCH(int, requests);
        QFETCH(int, checksFailed);
        Fixture f(1);
        f.serve(served == "packed" ? m_Ini : m_Packed,
                served == "signature" ? readFile(fixtures + "/signed.txt.other.sig") : m_Signature);
        if (served == "missing")
            f.server.setFault(f.remote(f.packed()), HttpTestServer::Fault::withStatus(404));
        if (cached) {
            QVERIFY(writeFile(f.local(f.ini()), m_Ini));
            QVERIFY(writeFile(f.local(f.signature()), m_Signature.left(100)));
        }
        f.run();
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->m_TaskState, int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.messages.last(), message.replace("%1", f.local(f.packed())).replace("%2", f.local(f.ini())));
        QCOMPARE(f.server.requests().size(), requests);
        QCOMPARE(f.messages.count("Signature check failed for " + f.local(f.ini())), checksFailed);
        QCOMPARE(f.messages.count("Fetching the product ini again"), cached ? 1 : 0);
        // Nothing unverified is left to be trusted by a later run.
        QVERIFY(!QFileInfo::exists(f.local(f.ini())));
        QVERIFY(!QFileInfo::exists(f.local(f.signature())) || served != "signature");
    }
};

QTEST_GUILESS_MAIN(TestIniDownload)
#include "tst_inidownloadtaskspecification.moc"
