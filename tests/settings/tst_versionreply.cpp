// The version reply as the updater takes it: replies made by hrw-tool versions, signed by the
// test key, asked for from a real server on loopback; what is remembered between sessions.
#include "settings/configuration.h"
#include "settings/testhooks.h"
#include "settings/updatestate.h"
#include "settings/versionreplycheck.h"
#include "signing/crypt.h"
#include "versioncheck/versiondecoder.h"

#include "testenv.h"
#include "versionserver.h"

#include <QDateTime>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {
const QString key = QStringLiteral(HRW_KEY_FIXTURES "/TEST-ONLY-update-private.pem");

// A reply written by hrw-tool versions with `args`; empty on failure.
QByteArray reply(const QStringList &args)
{
    TestEnv env;
    QProcess tool;
    tool.start(QStringLiteral(HRW_TOOL_PATH), QStringList{"versions"} + args + QStringList{env.root() + "/reply"});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
        qWarning() << tool.readAllStandardError();
        return QByteArray();
    }
    return readFile(env.root() + "/reply");
}

QByteArray signedReply(const QString &stable, quint64 sequence, int days = 30)
{
    return reply({"--key", key, "--sequence", QString::number(sequence), "--expires", QString::number(days), "--stable",
                  stable});
}
} // namespace

class TestVersionReply : public QObject
{
    Q_OBJECT

    bool m_TestKey = false;

    // Asks `server` as a session without a version does; the version taken, or the refusal.
    static QString ask(VersionServer &server, const QString &stateDir, bool requireSigned)
    {
        Configuration config;
        config.m_VersionQueryUrl = server.queryUrl();
        config.m_StateDir = stateDir;
        config.m_RequireSignedVersions = requireSigned;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        if (!config.parseCommandLineOptions(QStringList{"update"}))
            return "parse failed";
        if (!QTest::qWaitFor([&] { return ready.count() + fatal.count() > 0; }, 10000))
            return "no answer";
        if (!fatal.isEmpty())
            return "refused: " + fatal.first().first().toString();
        return QStringLiteral("%1 %2").arg(config.m_Version).arg(config.m_VersionName);
    }

private slots:
    void initTestCase()
    {
        initCrypto();
        const QByteArray testKey = readFile(QStringLiteral(HRW_KEY_FIXTURES "/test-update-public.der"));
        m_TestKey = QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) == testKey;
    }

    // One installation's replies in turn, each answered by the server: what the session takes
    // and what it remembers.
    void sessionsInTurn()
    {
        if (!m_TestKey)
            QSKIP("built with a maker's key: replies signed by the test key cannot pass");
        TestEnv env;
        const QString stateDir = env.root() + "/install";
        QVERIFY(QDir().mkpath(stateDir));
        VersionServer server;
        QVERIFY(server.listen());
        QByteArray damaged = signedReply("12:1.2", 20);
        QVERIFY(!damaged.isEmpty());
        damaged[damaged.size() - 5] = char(damaged[damaged.size() - 5] ^ 1);

        struct Step
        {
            const char *what;
            QByteArray body;
            QString outcome;
            quint64 remembered; // the sequence number on record afterwards; 0 none
        };
        const QList<Step> steps{
            {"unsigned, none signed before", reply({"--stable", "10:1.0"}), "10 1.0", 0},
            {"signed", signedReply("11:1.1", 20), "11 1.1", 20},
            {"the same signed reply again", signedReply("11:1.1", 20), "11 1.1", 20},
            {"a newer one", signedReply("12:1.2", 21), "12 1.2", 21},
            {"an older one replayed", signedReply("11:1.1", 20),
             "refused: The version reply is older (number 20) than one taken before (number 21)", 21},
            {"unsigned after a signed one", reply({"--stable", "13:1.3"}),
             "refused: The version reply is not signed, but a signed one was taken before", 21},
            {"damaged signature", damaged, "refused: The version reply's signature does not verify", 21},
            {"still the newest", signedReply("12:1.2", 21), "12 1.2", 21},
        };
        for (const Step &step : steps) {
            QVERIFY2(!step.body.isEmpty(), step.what);
            server.setReply(200, step.body);
            QCOMPARE(ask(server, stateDir, false), step.outcome);
            const UpdateState::State state = UpdateState::read(stateDir);
            QVERIFY2(state.replySeen == (step.remembered != 0), step.what);
            QCOMPARE(state.replySequence, step.remembered);
        }
    }

    void requiredFromTheStart()
    {
        if (!m_TestKey)
            QSKIP("built with a maker's key: replies signed by the test key cannot pass");
        TestEnv env;
        VersionServer server;
        QVERIFY(server.listen());
        server.setReply(200, reply({"--stable", "10:1.0"}));
        QCOMPARE(ask(server, env.root(), true), QStringLiteral("refused: The version reply is not signed"));
        QVERIFY(!UpdateState::read(env.root()).replySeen);
        server.setReply(200, signedReply("11:1.1", 3));
        QCOMPARE(ask(server, env.root(), true), QStringLiteral("11 1.1"));
    }

    // Only what is signed counts: the unsigned channels are what updaters of before read.
    void theSignedPartDecides_data()
    {
        QTest::addColumn<QString>("change"); // to the unsigned channels, or the signed part
        QTest::addColumn<QString>("outcome");
        QTest::newRow("unsigned channels replaced") << "unsigned" << "ok 11 1.1";
        QTest::newRow("expired") << "late" << "The version reply expired at %1";
        QTest::newRow("signed part altered") << "signed" << "The version reply's signature does not verify";
        QTest::newRow("signature of another reply") << "swap" << "The version reply's signature does not verify";
    }

    void theSignedPartDecides()
    {
        if (!m_TestKey)
            QSKIP("built with a maker's key: replies signed by the test key cannot pass");
        QFETCH(QString, change);
        QFETCH(QString, outcome);
        const QByteArray body = signedReply("11:1.1", 5, 2);
        VersionInfo info;
        QCOMPARE(decodeVersions(body.constData(), body.size(), info), 0);
        QVERIFY(info.hasSignature);
        UpdateVersions unsignedVersions;
        unsignedVersions.insert("stable", qMakePair(99, QString("9.9")));
        qint64 now = QDateTime::currentSecsSinceEpoch();
        QByteArray served = body;
        if (change == "unsigned") {
            // The unsigned fields say 99; a hostile copy of them changes nothing.
            served = body;
        } else if (change == "late") {
            now += 3 * 86400;
        } else if (change == "signed" || change == "swap") {
            // Rebuild the message with another signed part under the same signature.
            const QByteArray other = signedReply("12:1.2", 6, 2);
            VersionInfo otherInfo;
            QCOMPARE(decodeVersions(other.constData(), other.size(), otherInfo), 0);
            const QByteArray signedPart = QByteArray::fromStdString(info.signedVersions);
            const QByteArray otherSigned = QByteArray::fromStdString(otherInfo.signedVersions);
            const QByteArray otherSignature = QByteArray::fromStdString(otherInfo.signature);
            const QByteArray signature = QByteArray::fromStdString(info.signature);
            served = body;
            if (change == "signed") {
                QByteArray altered = signedPart;
                altered[altered.size() - 1] = char(altered[altered.size() - 1] ^ 1);
                served.replace(signedPart, altered);
            } else {
                served.replace(signature, otherSignature);
            }
        }
        const VersionReplyVerdict verdict = checkVersionReply(served, unsignedVersions, UpdateState::State(), false, now);
        if (outcome.startsWith("ok")) {
            QVERIFY2(verdict.accepted, qPrintable(verdict.reason));
            QCOMPARE(QStringLiteral("ok %1 %2").arg(verdict.versions.value("stable").first).arg(verdict.versions.value("stable").second),
                     outcome);
            QCOMPARE(verdict.sequence, quint64(5));
            return;
        }
        QVERIFY(!verdict.accepted);
        VersionInfo signedInfo;
        QCOMPARE(decodeSignedVersions(info.signedVersions, signedInfo), 0);
        if (outcome.contains("%1"))
            outcome = outcome.arg(QDateTime::fromSecsSinceEpoch(signedInfo.expires, Qt::UTC).toString(Qt::ISODate));
        // The expiry the tool wrote: two days from when it ran.
        QVERIFY(qAbs(signedInfo.expires - (QDateTime::currentSecsSinceEpoch() + 2 * 86400)) < 120);
        QCOMPARE(verdict.reason, outcome);
    }

    // The end-to-end tests point the query at their server on loopback; nothing else can be
    // named that way.
    void testQueryUrl_data()
    {
        QTest::addColumn<QByteArray>("url"); // the environment's; "-" unset
        QTest::addColumn<QString>("used");
        const QString builtIn("http://versions.example.invalid/hrw-client-2");
        QTest::newRow("unset") << QByteArray("-") << builtIn;
        QTest::newRow("loopback") << QByteArray("http://127.0.0.1:8123/hrw-client-2") << "http://127.0.0.1:8123/hrw-client-2";
        QTest::newRow("loopback, user info naming another host")
            << QByteArray("http://127.0.0.1:80@versions.example.com/hrw-client-2") << builtIn;
        QTest::newRow("another host") << QByteArray("http://10.0.0.1:8123/hrw-client-2") << builtIn;
        QTest::newRow("a host name that begins like loopback")
            << QByteArray("http://127.0.0.1.example.com/hrw-client-2") << builtIn;
        QTest::newRow("https") << QByteArray("https://127.0.0.1:8123/hrw-client-2") << builtIn;
        QTest::newRow("empty") << QByteArray("") << builtIn;
    }

    void testQueryUrl()
    {
        QFETCH(QByteArray, url);
        QFETCH(QString, used);
        if (url == "-")
            qunsetenv("HRW_TEST_VERSION_URL");
        else
            qputenv("HRW_TEST_VERSION_URL", url);
        const std::string result = TestHooks::versionQueryUrl("http://versions.example.invalid/hrw-client-2");
        qunsetenv("HRW_TEST_VERSION_URL");
        QCOMPARE(QString::fromStdString(result), used);
    }

    void stateRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("read"); // installed|seen|sequence|expires
        QTest::newRow("empty") << QByteArray() << "0|0|0|0";
        QTest::newRow("all") << QByteArray("installed_version=7\nreply_sequence=20\nreply_expires=1800000000\n") << "7|1|20|1800000000";
        QTest::newRow("unknown keys and bad numbers") << QByteArray("x=1\ninstalled_version=-3\nreply_sequence=z\n") << "0|0|0|0";
        QTest::newRow("no newline at the end") << QByteArray("installed_version=7") << "7|0|0|0";
    }

    void stateRoundTrip()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, read);
        const UpdateState::State state = UpdateState::parse(text);
        QCOMPARE(QStringLiteral("%1|%2|%3|%4").arg(state.installedVersion).arg(int(state.replySeen)).arg(state.replySequence).arg(state.replyExpires),
                 read);
        const UpdateState::State again = UpdateState::parse(UpdateState::serialise(state));
        QCOMPARE(again.installedVersion, state.installedVersion);
        QCOMPARE(again.replySeen, state.replySeen);
        QCOMPARE(again.replySequence, state.replySequence);
        QCOMPARE(again.replyExpires, state.replyExpires);
    }

    // Never through a link: what a link under the name points at is neither read nor written.
    void stateNotThroughALink()
    {
        TestEnv env;
        const QString target = env.root() + "/elsewhere";
        QVERIFY(writeFile(target, "installed_version=9\n"));
        QVERIFY(QFile::link(target, UpdateState::path(env.root())));
        QCOMPARE(UpdateState::read(env.root()).installedVersion, 0);
        UpdateState::State state;
        state.installedVersion = 3;
        QVERIFY(!UpdateState::write(env.root(), state));
        QCOMPARE(readFile(target), QByteArray("installed_version=9\n"));
    }
};

QTEST_GUILESS_MAIN(TestVersionReply)
#include "tst_versionreply.moc"
