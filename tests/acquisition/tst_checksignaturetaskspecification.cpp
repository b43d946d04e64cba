#include "acquisition/checksignaturetaskspecification.h"
#include "signing/crypt.h"

#include "signaltexts.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {
const QString sigs = QStringLiteral(HRW_SIGNATURE_FIXTURES);

struct Outcome
{
    QStringList order; // "finished", "canceled"
    QStringList messages;
    int state = 0;
    QString reason;
};

// Runs one check to its end and records what it told, and in which order.
Outcome runCheck(const QString &file, const QString &digest)
{
    Outcome out;
    CheckSignatureTaskSpecification task(file, digest, nullptr, 0.2);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QObject::connect(&task, &TaskSpecification::finished, [&] { out.order << "finished"; });
    QObject::connect(&task, &TaskSpecification::canceled, [&] { out.order << "canceled"; });
    task.execute();
    if (!QTest::qWaitFor([&] { return out.order.contains("finished") || out.order.contains("canceled"); }, 5000))
        out.order << "timed out";
    QTest::qWait(20);
    out.messages = texts(messages);
    out.state = task.taskState();
    out.reason = task.reason();
    return out;
}
} // namespace

class TestCheckSignatureTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // QSignalSpy keeps signal arguments as QVariants, so pointer types among them must be
        // known to the meta-type system before the first spy is made.
        qRegisterMetaType<TaskSpecification *>();
        initCrypto();
    }

    void rsa_data()
    {
        QTest::addColumn<QString>("sigFile"); // fixture copied to <file>.sig; empty: none
        QTest::addColumn<int>("fileFlip");    // byte of the file to change; -1 none
        QTest::addColumn<int>("sigLength");   // -1 whole signature
        QTest::addColumn<bool>("pass");
        QTest::addColumn<QString>("readerMessage"); // %1 = the file's path
        QTest::newRow("valid") << "signed.txt.sig" << -1 << -1 << true << QString();
        QTest::newRow("other salt length") << "signed.txt.salt20.sig" << -1 << -1 << false << QString();
        QTest::newRow("other hash") << "signed.txt.sha256.sig" << -1 << -1 << false << QString();
        QTest::newRow("other key") << "signed.txt.other.sig" << -1 << -1 << false << QString();
        QTest::newRow("changed byte in file") << "signed.txt.sig" << 10 << -1 << false << QString();
        QTest::newRow("truncated .sig") << "signed.txt.sig" << -1 << 100 << false << QString();
        QTest::newRow("missing .sig") << QString() << -1 << -1 << false
                                      << QStringLiteral("Could not open file %1.sig for reading");
    }

    void rsa()
    {
        QFETCH(QString, sigFile);
        QFETCH(int, fileFlip);
        QFETCH(int, sigLength);
        QFETCH(bool, pass);
        QFETCH(QString, readerMessage);
        // The RSA check uses the key built into the program; the fixtures are signed with the test key.
        const QByteArray testKey = readFile(QStringLiteral(HRW_KEY_FIXTURES "/test-update-public.der"));
        if (QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) != testKey)
            QSKIP("built with a maker's key: signatures made by the test key cannot pass");

        TestEnv env;
        const QString file = env.tempDir() + "/product.ini";
        QByteArray data = readFile(sigs + "/signed.txt");
        if (fileFlip >= 0)
            data[fileFlip] = char(data[fileFlip] ^ 0x20);
        QVERIFY(writeFile(file, data));
        if (!sigFile.isEmpty()) {
            QByteArray sig = readFile(sigs + "/" + sigFile);
            if (sigLength >= 0)
                sig.truncate(sigLength);
            QVERIFY(writeFile(file + ".sig", sig));
        } else {
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^RSA check failed, could not read \".*\\.sig\"$"));
        }

        const Outcome out = runCheck(file, QString());
        QCOMPARE(out.order, QStringList{pass ? "finished" : "canceled"});
        QCOMPARE(out.state, int(pass ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        // A failed check says once what it found, and that is the task's reason.
        QStringList messages;
        if (!readerMessage.isEmpty())
            messages << readerMessage.arg(file);
        else if (!pass)
            messages << "The release's signature " + file + ".sig does not match this updater's key";
        QCOMPARE(out.messages, messages);
        QCOMPARE(out.reason, pass ? QString() : messages.last());
    }

    void sha512_data()
    {
        QTest::addColumn<int>("digestKind"); // 0 lower case, 1 upper case, 2 another file's, 3 file missing
        QTest::addColumn<bool>("pass");
        QTest::newRow("lower case") << 0 << true;
        QTest::newRow("upper case") << 1 << true;
        QTest::newRow("mismatch") << 2 << false;
        QTest::newRow("file missing") << 3 << false;
    }

    void sha512()
    {
        QFETCH(int, digestKind);
        QFETCH(bool, pass);
        TestEnv env;
        const QString file = env.tempDir() + "/lib/libexample.so";
        const QByteArray data("some installed file\n");
        if (digestKind != 3)
            QVERIFY(writeFile(file, data));
        QString digest = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
        if (digestKind == 1)
            digest = digest.toUpper();
        else if (digestKind == 2)
            digest = QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Sha512).toHex());
        // No ".sig" exists: a given digest must not fall back to the signature check.
        const Outcome out = runCheck(file, digest);
        QCOMPARE(out.order, QStringList{pass ? "finished" : "canceled"});
        QCOMPARE(out.state, int(pass ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED));
        QStringList messages;
        if (digestKind == 3)
            messages << "Could not open file " + file + " for reading";
        else if (!pass)
            messages << file + " does not match the release's digest";
        QCOMPARE(out.messages, messages);
        QCOMPARE(out.reason, pass ? QString() : messages.last());
    }

    // A result that arrives after the task has ended changes nothing.
    void lateResultIgnored()
    {
        CheckSignatureTaskSpecification task("/nonexistent", QString(), nullptr, 0.2);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.runDone(false);
        QCOMPARE(messages.count(), 0);
        QCOMPARE(canceled.count(), 0);
        QCOMPARE(task.taskState(), int(TaskSpecification::TASK_IDLE));
    }
};

QTEST_GUILESS_MAIN(TestCheckSignatureTaskSpecification)
#include "tst_checksignaturetaskspecification.moc"
