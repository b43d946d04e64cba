#include "signing/crypt.h"
#include "acquisition/downloadtaskspecification.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"
#include "delta/common/streams.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/lzma2encoder.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "settings/configuration.h"
#include "settings/updatestate.h"

#include "filewatch.h"
#include "httpserver.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
const QString fixtures = QStringLiteral(HRW_SIGNATURE_FIXTURES);
const int version = 3;

QByteArray bytesOf(const delta::ByteSink &sink)
{
    return QByteArray(reinterpret_cast<const char *>(sink.data()), int(sink.length()));
}

// Containers of a stored file of 'size' zero bytes with its true checksum, made from one
// LZMA2 block of the zeros: directive 1 holds it as its body; directive 2 holds one empty
// program and a block diff (three LZMA2 blocks) whose extra bytes are that block. Both are
// a few kilobytes, whatever the size.
struct ZeroContainers
{
    QByteArray plain;
    QByteArray executables;
};

ZeroContainers zeroContainers(quint32 size)
{
    const std::vector<uint8_t> zeros(size, 0);
    const uint32_t checksum = delta::Checksum(zeros.data(), zeros.size());
    delta::ByteSink zerosBlock;
    if (!delta::WriteLzma2Block(zeros.data(), zeros.size(), &zerosBlock))
        return {};

    const auto header = [checksum](uint32_t directive) {
        delta::ByteSink sink;
        sink.WriteVarint(delta::kPackedFileMagic);
        sink.WriteVarint(checksum);
        sink.WriteVarint(directive);
        return bytesOf(sink);
    };
    ZeroContainers out;
    out.plain = header(delta::PACKED_PLAIN) + bytesOf(zerosBlock);

    delta::ByteSink control, controlBlock, diffBlock, diff;
    control.WriteSignedVarint(0);
    control.WriteSignedVarint(int32_t(size));
    control.WriteSignedVarint(0);
    delta::WriteLzma2Block(control.data(), control.length(), &controlBlock);
    delta::WriteLzma2Block(nullptr, 0, &diffBlock);
    diff.WriteByte(1); // three LZMA2 blocks
    diff.WriteVarint(size);
    diff.Append(&controlBlock);
    diff.Append(&diffBlock);
    diff.Write(zerosBlock.data(), zerosBlock.length());

    delta::ByteSinkSet program;
    if (!delta::StoreEncodedProgram(delta::EncodedProgram(), &program))
        return {};
    delta::ByteSinkSet set;
    set.set_count(2);
    if (!program.Serialize(set.stream(0)) || !set.stream(1)->Append(&diff))
        return {};
    delta::ByteSink body, bodyBlock;
    if (!set.Serialize(&body) || !delta::WriteLzma2Block(body.data(), body.length(), &bodyBlock))
        return {};
    out.executables = header(delta::PACKED_EXECUTABLES) + bytesOf(bodyBlock);
    return out;
}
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
            config.m_InstallDir = env.root() + "/install";
            QDir().mkpath(config.m_InstallDir);
            nam.setProxy(QNetworkProxy::NoProxy);
        }
        QString ini() const { return IniDownloadTaskSpecification::iniName(config.m_ClientUpdate); }
        QString packed() const { return IniDownloadTaskSpecification::packedName(config.m_ClientUpdate); }
        QString signature() const { return IniDownloadTaskSpecification::signatureName(config.m_ClientUpdate); }
        QString signature256() const { return IniDownloadTaskSpecification::signature256Name(config.m_ClientUpdate); }
        QString local(const QString &name) const { return config.m_TempDir + "/" + name; }
        QString remote(const QString &name) const { return QStringLiteral("/base/%1/").arg(version) + name; }
        void serve(const QByteArray &packedBytes, const QByteArray &signatureBytes, const QByteArray &signature256Bytes)
        {
            server.setContent(remote(packed()), packedBytes);
            server.setContent(remote(signature()), signatureBytes);
            server.setContent(remote(signature256()), signature256Bytes);
        }
        // What either stage fetches, in order.
        QStringList fetched() const { return {remote(packed()), remote(signature()), remote(signature256())}; }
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

    // A product ini of the client's version 3 signed by the test key (both signatures), and
    // the same packed.
    QByteArray m_Ini;
    QByteArray m_Signature;
    QByteArray m_Signature256;
    QByteArray m_Packed;
    QByteArray m_NewIni;    // the release the maker put in its place, signed by the same key
    QByteArray m_NewSignature;
    QByteArray m_NewSignature256;
    QByteArray m_NewPacked;
    QByteArray m_UpdaterIni; // the updater's version 3, likewise
    QByteArray m_UpdaterSignature;
    QByteArray m_UpdaterSignature256;
    QByteArray m_UpdaterPacked;

    // Signs `ini` with hrw-tool sign (".sig" and ".sig256") and packs it.
    static bool signAndPack(const QByteArray &ini, QByteArray *signature, QByteArray *signature256, QByteArray *packedIni)
    {
        TestEnv env;
        const QString path = env.root() + "/product.ini";
        if (!writeFile(path, ini))
            return false;
        QProcess sign;
        sign.start(QStringLiteral(HRW_TOOL_PATH), {"sign", QStringLiteral(HRW_KEY_FIXTURES "/TEST-ONLY-update-private.pem"),
                                                  path, path + ".sig"});
        if (!sign.waitForFinished(30000) || sign.exitCode() != 0)
            return false;
        *signature = readFile(path + ".sig");
        *signature256 = readFile(path + ".sig256");
        *packedIni = packed(path);
        return !signature->isEmpty() && !signature256->isEmpty() && !packedIni->isEmpty();
    }
    ZeroContainers m_TooLarge; // unpack to one byte more than the product ini may have

    static QByteArray packed(const QString &in)
    {
        TestEnv env;
        QProcess pack;
        pack.start(QStringLiteral(HRW_TOOL_PATH), {"pack", in, env.root() + "/packed"});
        if (!pack.waitForFinished(30000) || pack.exitCode() != 0)
            return QByteArray();
        return readFile(env.root() + "/packed");
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<TaskSpecification *>();
        initCrypto();
        const QByteArray testKey = readFile(QStringLiteral(HRW_KEY_FIXTURES "/test-update-public.der"));
        if (QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) != testKey)
            QSKIP("built with a maker's key: signatures made by the test key cannot pass");
        const QByteArray text = readFile(fixtures + "/signed.txt");
        QVERIFY(!text.isEmpty());
        m_Ini = text + "\n[release]\nproduct=client_linux_x86\nversion=3\n";
        QVERIFY(signAndPack(m_Ini, &m_Signature, &m_Signature256, &m_Packed));
        QVERIFY(m_Packed != m_Ini);
        m_NewIni = m_Ini + "[files]\nreadme.txt=fixed\n";
        QVERIFY(signAndPack(m_NewIni, &m_NewSignature, &m_NewSignature256, &m_NewPacked));
        m_UpdaterIni = text + "\n[release]\nproduct=update_linux_x86\nversion=3\n";
        QVERIFY(signAndPack(m_UpdaterIni, &m_UpdaterSignature, &m_UpdaterSignature256, &m_UpdaterPacked));

        m_TooLarge = zeroContainers(IniDownloadTaskSpecification::iniLimit + 1);
        QVERIFY(!m_TooLarge.plain.isEmpty() && !m_TooLarge.executables.isEmpty());
        QVERIFY(m_TooLarge.plain.size() < 64 * 1024 && m_TooLarge.executables.size() < 64 * 1024);
        // Sound containers: without the limit they unpack, checksum and all.
        for (const QByteArray &container : {m_TooLarge.plain, m_TooLarge.executables}) {
            delta::ByteSink unpacked;
            QVERIFY(delta::UnpackPackedBytes(reinterpret_cast<const uint8_t *>(container.constData()),
                                             size_t(container.size()), &unpacked));
            QCOMPARE(unpacked.length(), IniDownloadTaskSpecification::iniLimit + 1);
        }
    }

    void fetchesAndChecks_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("iniName");
        QTest::newRow("client stage") << 1 << "hrw_client_linux_x86.ini";
        QTest::newRow("updater stage") << 0 << "update_linux_x86.ini";
    }

    void fetchesAndChecks()
    {
        QFETCH(int, mode);
        QFETCH(QString, iniName);
        Fixture f(mode);
        QCOMPARE(f.ini(), iniName);
        const QByteArray ini = mode == 1 ? m_Ini : m_UpdaterIni;
        const QByteArray packedIni = mode == 1 ? m_Packed : m_UpdaterPacked;
        const QByteArray signature = mode == 1 ? m_Signature : m_UpdaterSignature;
        const QByteArray signature256 = mode == 1 ? m_Signature256 : m_UpdaterSignature256;
        f.serve(packedIni, signature, signature256);
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.canceled, 0);
        const QStringList fetched{"/base/3/" + iniName + "._lzma2_", "/base/3/" + iniName + ".sig",
                                  "/base/3/" + iniName + ".sig256"};
        QCOMPARE(f.requested(), fetched);
        QCOMPARE(readFile(f.local(iniName + "._lzma2_")), packedIni);
        QCOMPARE(readFile(f.local(iniName)), ini);
        QCOMPARE(readFile(f.local(iniName + ".sig")), signature);
        QCOMPARE(readFile(f.local(iniName + ".sig256")), signature256);
        QCOMPARE(f.messages.first(), QString("Download / check product ini"));
        QVERIFY(f.messages.contains("Downloading " + iniName + "._lzma2_ finished"));
        QVERIFY(f.messages.contains("Downloading " + iniName + ".sig finished"));
    }

    // Whatever the session directory holds from an earlier run (verified then, damaged since,
    // or cut short), the packed ini and the signature are fetched again and the fresh pair is
    // what gets checked and used. The same sub-tasks and weights every time.
    void fetchesEveryRun_data()
    {
        QTest::addColumn<QByteArray>("ini");       // in the session directory; "-" for none
        QTest::addColumn<QByteArray>("signature"); // the same
        QTest::addColumn<bool>("partialLeft");     // the signature's partial file holds its first bytes
        const QByteArray none("-");
        QByteArray tampered = m_Ini;
        tampered[5] = char(tampered[5] ^ 0x20);
        QTest::newRow("nothing present") << none << none << false;
        QTest::newRow("only the signature") << none << m_Signature << false;
        QTest::newRow("only the ini") << m_Ini << none << false;
        QTest::newRow("both, verified before") << m_Ini << m_Signature << false;
        QTest::newRow("truncated signature") << m_Ini << m_Signature.left(100) << false;
        QTest::newRow("signature by another key") << m_Ini << readFile(fixtures + "/signed.txt.other.sig") << false;
        QTest::newRow("tampered ini") << tampered << m_Signature << false;
        QTest::newRow("truncated ini") << m_Ini.left(m_Ini.size() / 2) << m_Signature << false;
        QTest::newRow("partial signature left") << m_Ini << none << true;
    }

    void fetchesEveryRun()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, signature);
        QFETCH(bool, partialLeft);
        Fixture f(1);
        f.serve(m_Packed, m_Signature, m_Signature256);
        if (ini != "-")
            QVERIFY(writeFile(f.local(f.ini()), ini));
        if (signature != "-")
            QVERIFY(writeFile(f.local(f.signature()), signature));
        if (partialLeft)
            QVERIFY(writeFile(DownloadTaskSpecification::partialPath(f.local(f.signature())), m_Signature.left(100)));
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.canceled, 0);
        QCOMPARE(f.errors, QStringList());
        QCOMPARE(f.requested(), f.fetched());
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
        QCOMPARE(readFile(f.local(f.signature())), m_Signature);
        QCOMPARE(readFile(f.local(f.packed())), m_Packed);
        QVERIFY(!QFileInfo::exists(DownloadTaskSpecification::partialPath(f.local(f.signature()))));
        QVERIFY(!f.messages.contains("Signature check failed for " + f.local(f.ini())));
        // A damaged copy is no other release: only a verified ini that differs is told of.
        QCOMPARE(f.messages.count("The product ini changed on the server; continuing with the new one"),
                 ini != "-" && ini != m_Ini ? 1 : 0);

        QList<qreal> weights;
        for (const TaskSpecification *t : qAsConst(f.task->m_SubTasks))
            weights << t->m_Weight;
        const QList<qreal> expected{0.25, 0.0833, 0.3333, 0, 0.3334};
        QCOMPARE(weights.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(qAbs(weights[i] - expected[i]) < 1e-9, qPrintable(QString::number(weights[i])));
        // The shares add up to one: the progress never passes the task's weight.
        QVERIFY2(f.minProgress >= 0, qPrintable(QString::number(f.minProgress)));
        QVERIFY2(f.maxProgress < 0.1 + 1e-9, qPrintable(QString::number(f.maxProgress)));
        QCOMPARE(f.lastProgress, 0.1);
    }

    // The maker replaced the release (hrw-tool release --force) after this session verified
    // its ini: the next run continues with the server's new ini, not the copy it verified.
    void releaseReplacedOnTheServer()
    {
        Fixture f(1);
        f.serve(m_Packed, m_Signature, m_Signature256);
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);

        f.serve(m_NewPacked, m_NewSignature, m_NewSignature256);
        f.server.clearRequests();
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.canceled, 0);
        QCOMPARE(f.requested(), f.fetched());
        QCOMPARE(readFile(f.local(f.ini())), m_NewIni);
        QCOMPARE(readFile(f.local(f.signature())), m_NewSignature);
        QCOMPARE(readFile(f.local(f.packed())), m_NewPacked);
        QCOMPARE(f.messages.count("The product ini changed on the server; continuing with the new one"), 1);
    }

    // The signature is never found half there: not while it arrives, not after a transfer that
    // failed or was cancelled. The next run fetches the pair again.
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
        f.serve(m_Packed, m_Signature, m_Signature256);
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
        QCOMPARE(f.task->taskState(), int(cancel ? TaskSpecification::TASK_CANCELED : TaskSpecification::TASK_FAILED));
        QCOMPARE(f.server.requestCount(f.remote(f.signature())), cancel ? 1 : 5);
        if (!cancel)
            QVERIFY2(f.messages.last().startsWith("Could not download " + f.signature() + ": the connection closed"),
                     qPrintable(f.messages.last()));
        QVERIFY(!QFileInfo::exists(f.local(f.signature())));
        QVERIFY(!QFileInfo::exists(partial));
        // What was not checked is not kept for a later run either.
        QVERIFY(!QFileInfo::exists(f.local(f.ini())));

        f.server.clearFault(f.remote(f.signature()));
        f.server.clearRequests();
        f.run();
        QCOMPARE(f.finished, 1);
        QCOMPARE(f.requested(), f.fetched());
        QCOMPARE(readFile(f.local(f.ini())), m_Ini);
        QCOMPARE(readFile(f.local(f.signature())), m_Signature);
    }

    // A fresh pair that fails ends the task, and nothing of it, nor what the session held
    // before, is left to be trusted. A packed ini that would unpack past the limit is refused
    // by the unpacking itself: no ini is written and its signature is not even asked for.
    void failures_data()
    {
        QTest::addColumn<QString>("served");   // what the server holds, see below
        QTest::addColumn<bool>("verified");    // the session holds the ini and signature it verified before
        QTest::addColumn<QString>("message");  // the last message; %1 the packed file, %2 the ini, %3 its URL
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("checksFailed");
        const QString unverified("Could not verify the product ini file. Aborting");
        const QString unpackable("Could not unpack '%1' to '%2'");
        QTest::newRow("signature by another key") << "other signature" << false << unverified << 3 << 1;
        QTest::newRow("signature by another key, verified copy in the session")
            << "other signature" << true << unverified << 3 << 1;
        QTest::newRow("new ini with the old signature, verified copy in the session")
            << "new ini, old signature" << true << unverified << 3 << 1;
        QTest::newRow("packed file damaged") << "not packed" << false << unpackable << 1 << 0;
        QTest::newRow("packed file missing")
            << "missing" << true << "Could not download hrw_client_linux_x86.ini._lzma2_: the server answered 404 for %3"
            << 5 << 0;
        QTest::newRow("unpacks past the limit") << "too large" << false << unpackable << 1 << 0;
        QTest::newRow("unpacks past the limit, preprocessed") << "too large, preprocessed" << false << unpackable
                                                               << 1 << 0;
        QTest::newRow("unpacks past the limit, verified copy in the session") << "too large" << true << unpackable
                                                                               << 1 << 0;
    }

    void failures()
    {
        QFETCH(QString, served);
        QFETCH(bool, verified);
        QFETCH(QString, message);
        QFETCH(int, requests);
        QFETCH(int, checksFailed);
        Fixture f(1);
        QByteArray packedBytes = m_Packed;
        QByteArray signatureBytes = m_Signature;
        QByteArray signature256Bytes = m_Signature256;
        if (served == "other signature")
            signatureBytes = readFile(fixtures + "/signed.txt.other.sig");
        else if (served == "new ini, old signature")
            packedBytes = m_NewPacked;
        else if (served == "not packed")
            packedBytes = m_Ini;
        else if (served == "too large")
            packedBytes = m_TooLarge.plain;
        else if (served == "too large, preprocessed")
            packedBytes = m_TooLarge.executables;
        f.serve(packedBytes, signatureBytes, signature256Bytes);
        if (served == "missing")
            f.server.setFault(f.remote(f.packed()), HttpTestServer::Fault::withStatus(404));
        if (verified) {
            QVERIFY(writeFile(f.local(f.packed()), m_Packed));
            QVERIFY(writeFile(f.local(f.ini()), m_Ini));
            QVERIFY(writeFile(f.local(f.signature()), m_Signature));
        }
        f.run();
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        QCOMPARE(f.messages.last(), message.replace("%1", f.local(f.packed()))
                                        .replace("%2", f.local(f.ini()))
                                        .replace("%3", f.server.baseUrl().chopped(1) + f.remote(f.packed())));
        QCOMPARE(f.server.requests().size(), requests);
        QCOMPARE(f.messages.count("The release's signature " + f.local(f.signature()) + " does not match this updater's key"),
                 checksFailed);
        QVERIFY(!f.messages.contains("The product ini changed on the server; continuing with the new one"));
        // Nothing unverified, and no copy a failed fetch would fall back on, is left.
        for (const QString &name : {f.ini(), f.packed(), f.signature(), f.signature256()})
            QVERIFY2(!QFileInfo::exists(f.local(name)), qPrintable(name));
        QCOMPARE(QDir(f.config.m_TempDir).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The updater's own ini: its SHA-1 signature is what installed updaters check, and a release
    // made before has no SHA-256 one. A 404 for that one (and only a 404) leaves the SHA-1 one
    // to decide; one that is there must verify, and any other failure to fetch it, past the
    // cap or the deadline, in another encoding, cut short or a server error, refuses the ini.
    void updaterSignature256_data()
    {
        QTest::addColumn<QString>("served");        // the SHA-256 signature: "good", "damaged", "sha1", "large"
        QTest::addColumn<HttpTestServer::Fault>("fault"); // on the SHA-256 signature
        QTest::addColumn<bool>("copyBefore");        // the session holds a SHA-256 signature from before
        QTest::addColumn<QByteArray>("deadlineMs");  // HRW_TEST_DEADLINE_MS; empty: the real one
        QTest::addColumn<int>("requests");           // of the SHA-256 signature
        QTest::addColumn<QString>("message");        // how the last one starts; empty: accepted
        QTest::addColumn<QString>("told");           // a message that tells why; empty: none
        using F = HttpTestServer::Fault;
        const QString unverified("Could not verify the product ini file. Aborting");
        const QString unfetched("Could not download update_linux_x86.ini.sig256: ");
        const QString sig256Path = "%1.sig256"; // %1: the ini in the session
        QTest::newRow("both present and good") << "good" << F() << false << QByteArray() << 1 << "" << "";
        QTest::newRow("sig256 404") << "good" << F::withStatus(404) << false << QByteArray() << 1 << ""
                                    << "update_linux_x86.ini.sig256 is not on the server";
        QTest::newRow("sig256 404, a damaged copy from before in the session")
            << "good" << F::withStatus(404) << true << QByteArray() << 1 << ""
            << "update_linux_x86.ini.sig256 is not on the server";
        QTest::newRow("sig256 damaged") << "damaged" << F() << false << QByteArray() << 1 << unverified
                                        << "The SHA-256 signature " + sig256Path + " does not verify";
        QTest::newRow("sig256 is the SHA-1 signature") << "sha1" << F() << false << QByteArray() << 1 << unverified
                                                       << "The SHA-256 signature " + sig256Path + " does not verify";
        QTest::newRow("sig256 500") << "good" << F::withStatus(500) << false << QByteArray() << 5 << unfetched
                                    << "update_linux_x86.ini.sig256 returned 500";
        QTest::newRow("sig256 500, a good copy from before in the session")
            << "good" << F::withStatus(500) << true << QByteArray() << 5 << unfetched
            << "update_linux_x86.ini.sig256 returned 500";
        QTest::newRow("sig256 410") << "good" << F::withStatus(410) << false << QByteArray() << 5 << unfetched
                                    << "update_linux_x86.ini.sig256 returned 410";
        QTest::newRow("sig256 past the cap") << "large" << F() << false << QByteArray() << 5 << unfetched
                                             << "update_linux_x86.ini.sig256 is larger than 65536 bytes";
        QTest::newRow("sig256 past the cap, no length") << "large" << F::withoutLength() << false << QByteArray() << 5
                                                        << unfetched
                                                        << "update_linux_x86.ini.sig256 is larger than 65536 bytes";
        QTest::newRow("sig256 past the deadline") << "good" << F::stall(100) << false << QByteArray("400") << 5
                                                  << unfetched << "file update_linux_x86.ini.sig256 took longer than 0.4 s";
        QTest::newRow("sig256 gzip-encoded") << "good" << F::encoded("gzip") << false << QByteArray() << 5 << unfetched
                                             << "content-encoding gzip: nothing is decoded";
        QTest::newRow("sig256 cut short") << "good" << F::cut(100) << false << QByteArray() << 5 << unfetched
                                          << "update_linux_x86.ini.sig256 - transfer closed with";
        // Only the SHA-256 signature may be absent.
        QTest::newRow("sig 404, sig256 good") << "good" << F() << false << QByteArray() << 0
                                              << "Could not download update_linux_x86.ini.sig: the server answered 404" << "";
    }

    void updaterSignature256()
    {
        QFETCH(QString, served);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(bool, copyBefore);
        QFETCH(QByteArray, deadlineMs);
        QFETCH(int, requests);
        QFETCH(QString, message);
        QFETCH(QString, told);
        Fixture f(0);
        QByteArray sig256 = m_UpdaterSignature256;
        if (served == "damaged")
            sig256[sig256.size() / 2] = char(sig256[sig256.size() / 2] ^ 1);
        else if (served == "sha1")
            sig256 = m_UpdaterSignature;
        else if (served == "large")
            sig256 = QByteArray(int(IniDownloadTaskSpecification::signatureLimit) + 1, 's');
        if (fault.contentEncoding == "gzip")
            sig256 = HttpTestServer::gzip(sig256);
        f.serve(m_UpdaterPacked, m_UpdaterSignature, sig256);
        const bool sigMissing = QByteArray(QTest::currentDataTag()).startsWith("sig 404");
        if (sigMissing)
            f.server.setFault(f.remote(f.signature()), HttpTestServer::Fault::withStatus(404));
        else
            f.server.setFault(f.remote(f.signature256()), fault);
        if (copyBefore) {
            QByteArray before = m_UpdaterSignature256;
            if (fault.status == 404)
                before[7] = char(before[7] ^ 1);
            QVERIFY(writeFile(f.local(f.signature256()), before));
        }
        const QByteArray oldDeadline = qgetenv("HRW_TEST_DEADLINE_MS");
        qputenv("HRW_TEST_DEADLINE_MS", deadlineMs);
        f.run();
        if (oldDeadline.isNull())
            qunsetenv("HRW_TEST_DEADLINE_MS");
        else
            qputenv("HRW_TEST_DEADLINE_MS", oldDeadline);

        QCOMPARE(f.server.requestCount(f.remote(f.signature256())), requests);
        if (!told.isEmpty()) {
            const QString reason = told.arg(f.local(f.ini()));
            const bool tells = std::any_of(f.messages.cbegin(), f.messages.cend(),
                                           [&](const QString &m) { return m.contains(reason); });
            QVERIFY2(tells, qPrintable(f.messages.join("\n")));
        }
        if (message.isEmpty()) {
            QCOMPARE(f.finished, 1);
            QCOMPARE(f.canceled, 0);
            QCOMPARE(f.errors, QStringList());
            QCOMPARE(f.requested(), f.fetched());
            QCOMPARE(readFile(f.local(f.ini())), m_UpdaterIni);
            QCOMPARE(readFile(f.local(f.signature())), m_UpdaterSignature);
            // The SHA-256 signature in the session is the server's, or none when it has none.
            if (fault.status == 404)
                QVERIFY(!QFileInfo::exists(f.local(f.signature256())));
            else
                QCOMPARE(readFile(f.local(f.signature256())), m_UpdaterSignature256);
            return;
        }
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        QVERIFY2(f.messages.last().startsWith(message), qPrintable(f.messages.last()));
        // Nothing of the refused ini is left to be trusted by a later run.
        for (const QString &name : {f.ini(), f.packed(), f.signature(), f.signature256()})
            QVERIFY2(!QFileInfo::exists(f.local(name)), qPrintable(name));
        QCOMPARE(QDir(f.config.m_TempDir).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A verified ini that is not the release asked for, or goes below the installed version
    // without leave, and a client ini whose SHA-256 signature is missing or wrong: refused
    // with the reason (as a message and as the error the user sees), nothing kept.
    void releaseChecks_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("release");  // the release section's lines; "-" for none
        QTest::addColumn<int>("installed");       // the installed version on record; 0 none
        QTest::addColumn<QString>("signature256"); // "good", "missing" or "damaged"
        QTest::addColumn<QString>("refusal");      // empty: accepted
        const QString unverified("Could not verify the product ini file. Aborting");
        QTest::newRow("client, as asked") << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 0 << "good" << "";
        QTest::newRow("updater, as asked") << 0 << QByteArray("product=update_linux_x86\nversion=3\n") << 0 << "missing" << "";
        QTest::newRow("an older release under this version's path")
            << 1 << QByteArray("product=client_linux_x86\nversion=2\n") << 0 << "good"
            << "The release description is for client_linux_x86 2, not client_linux_x86 3";
        QTest::newRow("the client's ini as the updater's")
            << 0 << QByteArray("product=client_linux_x86\nversion=3\n") << 0 << "missing"
            << "The release description is for client_linux_x86 3, not update_linux_x86 3";
        QTest::newRow("the updater's ini as the client's")
            << 1 << QByteArray("product=update_linux_x86\nversion=3\n") << 0 << "good"
            << "The release description is for update_linux_x86 3, not client_linux_x86 3";
        QTest::newRow("no release section") << 1 << QByteArray("-") << 0 << "good"
                                            << "The release description names no product and version";
        QTest::newRow("below the installed version")
            << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 5 << "good"
            << "Version 3 of client_linux_x86 is older than the installed version 5, and its release description "
               "does not permit going down from it";
        QTest::newRow("below, permitted from another version")
            << 0 << QByteArray("product=update_linux_x86\nversion=3\nallow_downgrade_from=4\n") << 5 << "missing"
            << "Version 3 of update_linux_x86 is older than the installed version 5, and its release description "
               "does not permit going down from it";
        QTest::newRow("below, permitted from the installed one")
            << 1 << QByteArray("product=client_linux_x86\nversion=3\nallow_downgrade_from=5\n") << 5 << "good" << "";
        QTest::newRow("above the installed version") << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 2
                                                     << "good" << "";
        QTest::newRow("client without SHA-256 signature")
            << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 0 << "missing"
            << "Could not download hrw_client_linux_x86.ini.sig256: the server answered 404 for %3";
        QTest::newRow("client with a damaged SHA-256 signature")
            << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 0 << "damaged" << unverified;
        QTest::newRow("client with the SHA-1 signature as the SHA-256 one")
            << 1 << QByteArray("product=client_linux_x86\nversion=3\n") << 0 << "sha1" << unverified;
    }

    void releaseChecks()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, release);
        QFETCH(int, installed);
        QFETCH(QString, signature256);
        QFETCH(QString, refusal);
        Fixture f(mode);
        const QByteArray ini = readFile(fixtures + "/signed.txt") + (release == "-" ? QByteArray() : "\n[release]\n" + release);
        QByteArray signature, sig256, packedIni;
        QVERIFY(signAndPack(ini, &signature, &sig256, &packedIni));
        if (signature256 == "damaged")
            sig256[10] = char(sig256[10] ^ 1);
        else if (signature256 == "sha1")
            sig256 = signature;
        f.serve(packedIni, signature, sig256);
        if (signature256 == "missing")
            f.server.setFault(f.remote(f.signature256()), HttpTestServer::Fault::withStatus(404));
        if (installed) {
            UpdateState::State state;
            state.installedVersion = installed;
            QVERIFY(UpdateState::write(f.config.m_InstallDir, state));
        }
        f.run();
        if (refusal.isEmpty()) {
            QCOMPARE(f.finished, 1);
            QCOMPARE(f.errors, QStringList());
            QCOMPARE(readFile(f.local(f.ini())), ini);
            return;
        }
        QCOMPARE(f.canceled, 1);
        QCOMPARE(f.finished, 0);
        QCOMPARE(f.task->taskState(), int(TaskSpecification::TASK_FAILED));
        refusal.replace("%3", f.server.baseUrl().chopped(1) + f.remote(f.signature256()));
        QCOMPARE(f.messages.last(), refusal);
        // The first reason is what the step fails with, for the box at the end; what the
        // release says is that reason, told once and not in a box of its own.
        QVERIFY(!f.task->reason().isEmpty());
        if (refusal.startsWith("The release") || refusal.startsWith("Version"))
            QCOMPARE(f.task->reason(), refusal);
        QCOMPARE(f.errors, QStringList());
        for (const QString &name : {f.ini(), f.packed(), f.signature(), f.signature256()})
            QVERIFY2(!QFileInfo::exists(f.local(name)), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestIniDownload)
#include "tst_inidownloadtaskspecification.moc"
