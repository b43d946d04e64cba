#include "acquisition/crypt.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "settings/configuration.h"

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
            task.reset(new IniDownloadTaskSpecification(&nam, &config, nullptr, 0.1));
            QSignalSpy finishedSpy(task.data(), &TaskSpecification::finished);
            QSignalSpy canceledSpy(task.data(), &TaskSpecification::canceled);
            QSignalSpy messageSpy(task.data(), &TaskSpecification::message);
            QSignalSpy progressSpy(task.data(), &TaskSpecification::updateProgress);
            task->execute();
            QTRY_VERIFY_WITH_TIMEOUT(finishedSpy.count() + canceledSpy.count() > 0, 20000);
            QTest::qWait(100);
            finished = finishedSpy.count();
            canceled = canceledSpy.count();
            messages = texts(messageSpy);
            lastProgress = progressSpy.isEmpty() ? -1 : progressSpy.last().first().toReal();
            maxProgress = -1;
            for (const QList<QVariant> &p : qAsConst(progressSpy))
                maxProgress = qMax(maxProgress, p.first().toReal());
        }

        TestEnv env;
        HttpTestServer server;
        QNetworkAccessManager nam;
        Configuration config;
        QScopedPointer<IniDownloadTaskSpecification> task;
        int finished = 0;
        int canceled = 0;
        QStringList messages;
        qreal lastProgress = -1;
        qreal maxProgress = -1;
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
        QTest::newRow("nothing present") << false << false << QList<qreal>{0.3333, 1.0, 0.3333, 0.3334} << 2;
        QTest::newRow("only the signature") << false << true << QList<qreal>{0.3333, 1.0, 0.6667} << 1;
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
        qreal sum = 0;
        for (const TaskSpecification *t : qAsConst(f.task->m_SubTasks)) {
            actual << t->m_Weight;
            sum += t->m_Weight;
        }
        QCOMPARE(actual.size(), weights.size());
        for (int i = 0; i < weights.size(); ++i)
            QVERIFY2(qAbs(actual[i] - weights[i]) < 1e-9, qPrintable(QString::number(actual[i])));
        // The unpack's weight is not a share of one: with the ini fetched the progress runs up
        // to twice the task's weight before the task ends at its weight.
        QVERIFY2(qAbs(f.maxProgress - 0.1 * sum) < 1e-9, qPrintable(QString::number(f.maxProgress)));
        QCOMPARE(f.lastProgress, 0.1);
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
    }

    // A damaged ini from an earlier run fails this run and is fetched again by the next.
    void damagedSessionRecovers()
    {
        Fixture f(1);
        f.serve(m_Packed, m_Signature);
        QByteArray tampered = m_Ini;
        tampered[5] = char(tampered[5] ^ 0x20);
        QVERIFY(writeFile(f.local(f.ini()), tampered));
        QVERIFY(writeFile(f.local(f.packed()), "left from before"));
        QVERIFY(writeFile(f.local(f.signature()), m_Signature));
        f.run();
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->m_TaskState, int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.server.requests().size(), 0);
        QVERIFY(f.messages.contains("Signature check failed for " + f.local(f.ini())));
        QCOMPARE(f.messages.last(), QString("Could not verify the product ini file. Aborting"));
        for (const QString &name : {f.ini(), f.packed(), f.signature()})
            QVERIFY2(!QFileInfo::exists(f.local(name)), qPrintable(name));

        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.requested(), (QStringList{f.remote(f.packed()), f.remote(f.signature())}));
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("served");   // "signature": another key's; "packed": not a container; "missing": 404
        QTest::addColumn<QString>("message");  // the last message; %1 the packed file, %2 the ini
        QTest::addColumn<int>("requests");
        QTest::newRow("bad signature") << "signature" << "Could not verify the product ini file. Aborting" << 2;
        QTest::newRow("packed file damaged") << "packed" << "Could not unpack '%1' to '%2'" << 1;
        QTest::newRow("packed file missing") << "missing" << "Unable to download hrw_client_linux_x86.ini._lzma2_" << 5;
    }

    void failures()
    {
        QFETCH(QString, served);
        QFETCH(QString, message);
        QFETCH(int, requests);
        Fixture f(1);
        f.serve(served == "packed" ? m_Ini : m_Packed,
                served == "signature" ? readFile(fixtures + "/signed.txt.other.sig") : m_Signature);
        if (served == "missing")
            f.server.setFault(f.remote(f.packed()), HttpTestServer::Fault::withStatus(404));
        f.run();
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->m_TaskState, int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.messages.last(), message.replace("%1", f.local(f.packed())).replace("%2", f.local(f.ini())));
        QCOMPARE(f.server.requests().size(), requests);
        // Nothing unverified is left to be trusted by a later run.
        QVERIFY(!QFileInfo::exists(f.local(f.ini())));
    }
};

QTEST_GUILESS_MAIN(TestIniDownload)
#include "tst_inidownloadtaskspecification.moc"
