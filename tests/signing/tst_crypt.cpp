/*
 * Checks the signing code against key and signature fixtures and against LibTomCrypt's own error
 * codes and texts. Two public keys are built into the test as byte arrays, and their bytes are
 * compared with the key files. Signature checks go through the local verify(), which turns a bool
 * or a crypt_exception into one of three outcomes. initTestCase() runs before the other tests and
 * calls initCrypto(), after which the hash and PRNG indexes must be usable.
 */
#include "signing/crypt.h"

#include "testenv.h"

#include <QtTest>

extern const unsigned char s_OtherPublicKey[];
extern const std::uint32_t s_OtherPublicKeySize;

namespace {
// Directories given by the build; each use adds a slash and a file name.
const QString keys = QStringLiteral(HRW_KEY_FIXTURES);
const QString sigs = QStringLiteral(HRW_SIGNATURE_FIXTURES);

// The pointer goes into the array's own storage, so it holds only while the array lives unchanged.
const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

// Copies the bytes. The size has to be passed because DER data may contain zero bytes, which would
// end a C string early.
QByteArray embedded(const unsigned char *data, std::uint32_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

enum Outcome { Valid, Invalid, Throws };

// Imports a DER key, verifies, frees; the outcome tells a rejected signature from an error.
Outcome verify(const QByteArray &der, const QByteArray &message, const QByteArray &sig, QString *what = nullptr)
{
    rsa_key key;
    // Outside the try on purpose: a key that fails to import escapes from verify() and fails the
    // test, instead of passing for a Throws outcome.
    importPublicKey(key, bytes(der), der.size());
    Outcome outcome;
    try {
        outcome = verifySignature(key, bytes(message), message.size(), bytes(sig), sig.size()) ? Valid : Invalid;
    } catch (const crypt_exception &e) {
        if (what)
            *what = QString::fromStdString(e.what());
        outcome = Throws;
    }
    // Reached after an exception too, since the catch above ends normally.
    rsa_free(&key);
    return outcome;
}
} // namespace

// Lets an Outcome travel through the QVariant-based test table; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Outcome)

class TestCrypt : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initCrypto();
        // LibTomCrypt's find functions return -1 for an unknown name, so without these two checks
        // the comparisons below could pass as -1 against -1.
        QVERIFY(s_HashIdx >= 0);
        QVERIFY(s_PrngIdx >= 0);
        QCOMPARE(s_HashIdx, find_hash("sha1"));
        QCOMPARE(s_PrngIdx, find_prng("sprng"));
        // A second session in the same process registers nothing new.
        initCrypto();
        QCOMPARE(s_HashIdx, find_hash("sha1"));
    }

    // A build configured with another key file must embed that file, not the default.
    void embeddedKeyIsTheConfiguredFile()
    {
        const QByteArray configured = readFile(QStringLiteral(HRW_UPDATE_PUBLIC_KEY_FILE));
        // Two empty arrays would compare equal and prove nothing.
        QVERIFY(!configured.isEmpty());
        QCOMPARE(embedded(s_UpdatePublicKey, s_UpdatePublicKeySize), configured);
        rsa_key key;
        importPublicKey(key);
        // PK_PUBLIC means the imported key carries no private part.
        QCOMPARE(key.type, int(PK_PUBLIC));
        rsa_free(&key);
    }

    void embeddingFollowsTheGivenFile()
    {
        const QByteArray other = embedded(s_OtherPublicKey, s_OtherPublicKeySize);
        QCOMPARE(other, readFile(keys + "/test-other-public.der"));
        // If both fixtures were the same key, the checks here could not show that the embedding
        // follows the file.
        QVERIFY(other != readFile(keys + "/test-update-public.der"));
        const QByteArray message = readFile(sigs + "/signed.txt");
        QCOMPARE(verify(other, message, readFile(sigs + "/signed.txt.other.sig")), Valid);
        // Opening a signature with the wrong key yields bytes that are no PSS encoding, hence an
        // error and not a false result.
        QCOMPARE(verify(readFile(keys + "/test-update-public.der"), message, readFile(sigs + "/signed.txt.other.sig")),
                 Throws);
    }

    // Anything but the one valid form is rejected, as a false result or as an error (LibTomCrypt
    // reports a malformed encoding as an error); a signature of the wrong length is always an error.
    void verifySignature_data()
    {
        QTest::addColumn<QString>("sigFile");
        QTest::addColumn<int>("messageFlip"); // byte of the message to change; -1 none
        QTest::addColumn<int>("sigFlip");     // byte of the signature to change; -1 none
        QTest::addColumn<int>("sigLength");   // -1 whole signature
        QTest::addColumn<Outcome>("outcome"); // Invalid: rejected either way
        QTest::newRow("PSS SHA-1 salt 8") << "signed.txt.sig" << -1 << -1 << -1 << Valid;
        QTest::newRow("salt 20") << "signed.txt.salt20.sig" << -1 << -1 << -1 << Invalid;
        QTest::newRow("salt 0") << "signed.txt.salt0.sig" << -1 << -1 << -1 << Invalid;
        QTest::newRow("SHA-256") << "signed.txt.sha256.sig" << -1 << -1 << -1 << Invalid;
        QTest::newRow("PKCS#1 v1.5") << "signed.txt.pkcs1v15.sig" << -1 << -1 << -1 << Invalid;
        QTest::newRow("changed message byte") << "signed.txt.sig" << 5 << -1 << -1 << Invalid;
        // Index 42 is the last byte only while signed.txt has 43 bytes; a new fixture needs a new
        // index.
        QTest::newRow("changed last message byte") << "signed.txt.sig" << 42 << -1 << -1 << Invalid;
        QTest::newRow("changed signature byte") << "signed.txt.sig" << -1 << 60 << -1 << Invalid;
        // The length must stay below the fixture's signature size, as truncate() past the end
        // changes nothing.
        QTest::newRow("truncated signature") << "signed.txt.sig" << -1 << -1 << 127 << Throws;
        QTest::newRow("empty signature") << "signed.txt.sig" << -1 << -1 << 0 << Throws;
        QTest::newRow("another key's signature") << "signed.txt.other.sig" << -1 << -1 << -1 << Throws;
    }

    void verifySignature()
    {
        QFETCH(QString, sigFile);
        QFETCH(int, messageFlip);
        QFETCH(int, sigFlip);
        QFETCH(int, sigLength);
        QFETCH(Outcome, outcome);
        QByteArray message = readFile(sigs + "/signed.txt");
        QByteArray sig = readFile(sigs + "/" + sigFile);
        // An empty message or signature would be rejected as well, so the rows that expect a
        // rejection would pass for the wrong reason.
        QVERIFY(!message.isEmpty() && !sig.isEmpty());
        if (messageFlip >= 0)
            message[messageFlip] = char(message[messageFlip] ^ 0x01);
        if (sigFlip >= 0)
            sig[sigFlip] = char(sig[sigFlip] ^ 0x80);
        if (sigLength >= 0)
            sig.truncate(sigLength);
        QString what;
        const Outcome actual = verify(readFile(keys + "/test-update-public.der"), message, sig, &what);
        // A row marked Invalid accepts a false result or an exception; Valid and Throws rows need
        // exactly that outcome.
        const bool ok = outcome == Invalid ? actual != Valid : actual == outcome;
        QVERIFY2(ok, qPrintable(QStringLiteral("outcome %1 %2").arg(actual).arg(what)));
        // The prefix shows that the error came from the verification call and not from another
        // step.
        if (actual == Throws)
            QVERIFY2(what.startsWith(QStringLiteral("rsa_verify_hash: ")), qPrintable(what));
    }

    void throwOnError_data()
    {
        QTest::addColumn<int>("err");
        // The cast matters: a value streamed into a row must have the type of its column.
        QTest::newRow("invalid packet") << int(CRYPT_INVALID_PACKET);
        QTest::newRow("invalid arg") << int(CRYPT_INVALID_ARG);
    }

    // The leading :: reaches the free function, which this slot's name hides. The CRYPT_OK call
    // stands outside the try, so an exception from it fails the test.
    void throwOnError()
    {
        QFETCH(int, err);
        ::throwOnError(CRYPT_OK, "rsa_import");
        try {
            ::throwOnError(err, "rsa_import");
            QFAIL("no exception");
        } catch (const crypt_exception &e) {
            QCOMPARE(QString(e.what()), QString("rsa_import: ") + error_to_string(err));
        }
    }

    void importRejectsGarbage()
    {
        QByteArray der = readFile(keys + "/test-update-public.der");
        // Half the file leaves the outer DER sequence announcing more bytes than follow.
        der.truncate(der.size() / 2);
        rsa_key key;
        try {
            importPublicKey(key, bytes(der), der.size());
            // Frees the key on this unwanted success, because QFAIL returns from the function.
            rsa_free(&key);
            QFAIL("no exception");
        } catch (const crypt_exception &e) {
            QVERIFY2(QString(e.what()).startsWith("rsa_import: "), e.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestCrypt)
#include "tst_crypt.moc"
