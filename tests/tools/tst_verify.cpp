// hrw-tool verify over a release made by hrw-tool release: a good one passes every check, and
// each kind of fault a published release can have is found and named.

#include "testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

namespace {

const QString tool = QStringLiteral(HRW_TOOL_PATH);
const QString keys = QStringLiteral(HRW_KEY_FIXTURES);
const QString clientIni = QStringLiteral("hrw_client_linux_x86.ini");
const QString updaterIni = QStringLiteral("update_linux_x86.ini");

struct ToolRun
{
    int status = -1;
    QString out;
    QString err;
};

ToolRun runTool(const QStringList &args)
{
    QProcess process;
    process.start(tool, args);
    ToolRun run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

QByteArray text(int lines, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "line " + QByteArray::number(i) + ": value " + QByteArray::number(generator.bounded(100000)) + "\n";
    return out;
}

QByteArray random(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = char(generator.generate());
    return bytes;
}

QString sha(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (it.hasNext()) {
        it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(it.filePath(), target))
            return false;
    }
    return true;
}

// The release's one file whose name ends so.
QString releaseFile(const QString &dir, const QString &suffix)
{
    for (const QString &name : QDir(dir).entryList(QDir::Files))
        if (name.endsWith(suffix))
            return dir + "/" + name;
    return QString();
}

// The product ini of `version` rewritten by `edit`, packed and signed again with the test key,
// as a maker's hand edit would be.
bool resign(const QString &versionDir, const QString &ini, const std::function<void(QString &)> &edit)
{
    const QString plain = versionDir + "/" + ini;
    if (runTool({"unpack", plain + "._lzma2_", plain}).status != 0)
        return false;
    QString content = QString::fromUtf8(readFile(plain));
    edit(content);
    return writeFile(plain, content.toUtf8()) && runTool({"pack", plain, plain + "._lzma2_"}).status == 0 &&
           runTool({"sign", keys + "/TEST-ONLY-update-private.pem", plain, plain + ".sig"}).status == 0 &&
           QFile::remove(plain);
}

// Replaces the first two fields (download digest and size) of the ini line of `key`.
void setDownload(QString &ini, const QString &key, const QByteArray &bytes)
{
    const QRegularExpression line("^(" + QRegularExpression::escape(key) + "=)[0-9a-f]+::\\d+",
                                  QRegularExpression::MultilineOption);
    ini.replace(line, "\\1" + sha(bytes) + "::" + QString::number(bytes.size()));
}

} // namespace

class TestVerify : public QObject
{
    Q_OBJECT

    TestEnv m_Env;
    QString m_Good; // the release directory, VERSION 2 in it
    QString m_Old;  // the installed version 1

private slots:
    void initTestCase()
    {
        const QString root = m_Env.root();
        m_Old = root + "/old";
        QVERIFY(writeFile(m_Old + "/a.txt", text(3000, 1)));
        QVERIFY(writeFile(m_Old + "/data/c.bin", random(5000, 1)));
        QVERIFY(writeFile(m_Old + "/update", "the old updater"));
        QVERIFY(writeFile(root + "/new/a.txt", text(3000, 1) + "one more line\n"));
        QVERIFY(writeFile(root + "/new/data/c.bin", random(5000, 2)));
        QVERIFY(writeFile(root + "/new/notes", "n"));
        QVERIFY(writeFile(root + "/updater/update", text(500, 3)));
        m_Good = root + "/served";
        const QString key = keys + "/TEST-ONLY-update-private.pem";
        ToolRun run = runTool({"release", "--key", key, "--product", "client", "--version", "2", "--from", m_Old,
                               root + "/new", m_Good});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        run = runTool({"release", "--key", key, "--product", "updater", "--version", "2", "--from", m_Old,
                       root + "/updater", m_Good});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // What the rows below rely on.
        QVERIFY(QFileInfo::exists(m_Good + "/2/client/a.txt._lzma2_"));
        QVERIFY(!releaseFile(m_Good + "/2/client", "_patch_").isEmpty());
    }

    void goodRelease()
    {
        const ToolRun run = runTool({"verify", m_Good, "2", "--public-key", keys + "/test-update-public.der",
                                     "--from", m_Old});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        // The updater's ini first, as the updater stage reads it, then the client's.
        QCOMPARE(lines.value(0), "signature " + m_Good + "/2/" + updaterIni + ".sig: good, by " + keys +
                                     "/test-update-public.der");
        QCOMPARE(lines.value(1), "signature " + m_Good + "/2/" + updaterIni + ".sig256: good, by " + keys +
                                     "/test-update-public.der");
        QVERIFY2(lines.value(2).startsWith(updaterIni + ": 1 file (1 packed) and 1 patch, "), qPrintable(run.out));
        QCOMPARE(lines.value(4), "signature " + m_Good + "/2/" + clientIni + ".sig: good, by " + keys +
                                     "/test-update-public.der");
        QCOMPARE(lines.value(5), "signature " + m_Good + "/2/" + clientIni + ".sig256: good, by " + keys +
                                     "/test-update-public.der");
        QVERIFY2(lines.value(6).startsWith(clientIni + ": 3 files (1 packed) and 1 patch, "), qPrintable(run.out));
        QVERIFY2(lines.value(7).startsWith(clientIni + " over " + m_Old +
                                           ": 1 patch applied, each rebuilding its file; the update downloads 3 files"),
                 qPrintable(run.out));
        QCOMPARE(lines.value(8), "release " + m_Good + "/2: good");
        QCOMPARE(lines.size(), 9);

        // Without --from there is nothing to apply the patches to.
        const ToolRun plain = runTool({"verify", "--public-key", keys + "/test-update-public.der", m_Good, "2"});
        QCOMPARE(plain.status, 0);
        QVERIFY(!plain.out.contains(" over "));
    }

    // Releases made before have no SHA-256 signature of the updater's ini, and new updaters
    // take them; the client's is another matter (a row below).
    void updaterWithoutSignature256()
    {
        const QString served = m_Env.root() + "/no-updater-sig256";
        QVERIFY(copyTree(m_Good, served));
        QVERIFY(QFile::remove(served + "/2/" + updaterIni + ".sig256"));
        const ToolRun run = runTool({"verify", served, "2", "--public-key", keys + "/test-update-public.der"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.value(1).startsWith("signature " + served + "/2/" + updaterIni + ".sig256: none"),
                 qPrintable(run.out));
        QVERIFY2(lines.contains("signature " + served + "/2/" + clientIni + ".sig256: good, by " + keys +
                                "/test-update-public.der"),
                 qPrintable(run.out));
        QCOMPARE(lines.value(lines.size() - 1), "release " + served + "/2: good");
    }

    void faultFound_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message"); // R stands for the release's version directory
        QTest::addColumn<bool>("updaterPassed"); // the updater's ini checked good before the fault

        QTest::newRow("another key") << "key:test-other-public.der"
                                     << "'R/update_linux_x86.ini.sig' is not a signature of "
                                        "'R/update_linux_x86.ini._lzma2_' by the key 'K/test-other-public.der'"
                                     << false;
        QTest::newRow("no key") << "key:TEST-ONLY-update-private.pem"
                                << "'K/TEST-ONLY-update-private.pem' is not an RSA public key in DER form" << false;
        QTest::newRow("no such version") << "version:3" << "'S/3' is not a directory" << false;
        QTest::newRow("updater missing") << "remove:update_linux_x86.ini._lzma2_"
                                         << "cannot read 'R/update_linux_x86.ini._lzma2_'" << false;
        QTest::newRow("signature missing") << "remove:hrw_client_linux_x86.ini.sig"
                                           << "cannot read 'R/hrw_client_linux_x86.ini.sig'" << true;
        QTest::newRow("signature of other bytes")
            << "copy:update_linux_x86.ini.sig>hrw_client_linux_x86.ini.sig"
            << "'R/hrw_client_linux_x86.ini.sig' is not a signature of 'R/hrw_client_linux_x86.ini._lzma2_'" << true;
        QTest::newRow("SHA-256 signature missing")
            << "remove:hrw_client_linux_x86.ini.sig256"
            << "cannot read 'R/hrw_client_linux_x86.ini.sig256'" << true;
        QTest::newRow("SHA-256 signature damaged")
            << "flip:hrw_client_linux_x86.ini.sig256"
            << "'R/hrw_client_linux_x86.ini.sig256' is not a SHA-256 signature of "
               "'R/hrw_client_linux_x86.ini._lzma2_' by the key 'K/test-update-public.der'"
            << true;
        QTest::newRow("SHA-1 signature as the SHA-256 one")
            << "copy:hrw_client_linux_x86.ini.sig>hrw_client_linux_x86.ini.sig256"
            << "'R/hrw_client_linux_x86.ini.sig256' is not a SHA-256 signature of "
               "'R/hrw_client_linux_x86.ini._lzma2_'"
            << true;
        QTest::newRow("updater's SHA-256 signature damaged")
            << "flip:update_linux_x86.ini.sig256"
            << "'R/update_linux_x86.ini.sig256' is not a SHA-256 signature of 'R/update_linux_x86.ini._lzma2_' by "
               "the key 'K/test-update-public.der'"
            << false;
        QTest::newRow("ini not packed") << "write:hrw_client_linux_x86.ini._lzma2_"
                                        << "'R/hrw_client_linux_x86.ini._lzma2_' is not a packed file that unpacks whole"
                                        << true;
        QTest::newRow("file missing") << "remove:client/notes"
                                      << "'R/client/notes' is missing; hrw_client_linux_x86.ini lists it" << true;
        QTest::newRow("file of another size") << "append:client/data/c.bin"
                                              << "'R/client/data/c.bin' has 5001 bytes; hrw_client_linux_x86.ini "
                                                 "lists 5000"
                                              << true;
        QTest::newRow("file of another digest") << "flip:client/data/c.bin"
                                                << "'R/client/data/c.bin' does not have the SHA-512 digest "
                                                   "hrw_client_linux_x86.ini lists for it"
                                                << true;
        QTest::newRow("directory for a file") << "directory:client/notes"
                                              << "'R/client/notes' is not a regular file" << true;
        QTest::newRow("patch of another size") << "append:client/PATCH" << "'R/client/PATCH' has " << true;
        QTest::newRow("packed file of other content")
            << "repack" << "'R/client/a.txt._lzma2_' unpacks to 14 bytes that are not the " << true;
        QTest::newRow("gzip file cut short")
            << "gzip" << "'R/client/notes.gz' is not a whole gzip stream (a packed file of hrw_client_linux_x86.ini)"
            << true;
        QTest::newRow("line the updater passes over") << "unsafe"
                                                      << "'R/hrw_client_linux_x86.ini._lzma2_': the updater passes "
                                                         "over lines of the section 'client'"
                                                      << true;
        QTest::newRow("patch that does not apply")
            << "garbage patch" << "'R/client/PATCH' does not apply to 'O/a.txt': STATUS_" << true;
        QTest::newRow("patch that rebuilds another file")
            << "other patch" << "'R/client/PATCH' applied to 'O/a.txt' does not rebuild the " << true;
    }

    void faultFound()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QFETCH(bool, updaterPassed);
        const QString served = m_Env.root() + "/" + QString(QTest::currentDataTag()).replace(' ', '-');
        QVERIFY(copyTree(m_Good, served));
        const QString dir = served + "/2";
        const QString patch = QFileInfo(releaseFile(dir + "/client", "_patch_")).fileName();
        const QString what = fault.section(':', 1).replace("PATCH", patch);
        QString key = keys + "/test-update-public.der";
        QString version = "2";

        if (fault.startsWith("key:")) {
            key = keys + "/" + what;
        } else if (fault.startsWith("version:")) {
            version = what;
        } else if (fault.startsWith("remove:")) {
            QVERIFY(QFile::remove(dir + "/" + what));
        } else if (fault.startsWith("copy:")) {
            QVERIFY(QFile::remove(dir + "/" + what.section('>', 1)));
            QVERIFY(QFile::copy(dir + "/" + what.section('>', 0, 0), dir + "/" + what.section('>', 1)));
        } else if (fault.startsWith("write:")) {
            QVERIFY(writeFile(dir + "/" + what, "not a packed file"));
        } else if (fault.startsWith("append:")) {
            QVERIFY(writeFile(dir + "/" + what, readFile(dir + "/" + what) + "x"));
        } else if (fault.startsWith("flip:")) {
            QByteArray bytes = readFile(dir + "/" + what);
            bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
            QVERIFY(writeFile(dir + "/" + what, bytes));
        } else if (fault.startsWith("directory:")) {
            QVERIFY(QFile::remove(dir + "/" + what));
            QVERIFY(QDir().mkpath(dir + "/" + what));
        } else if (fault == "repack") {
            // A sound packed file, listed with its own digest, of other content.
            QVERIFY(writeFile(m_Env.root() + "/other.txt", "other content\n"));
            QCOMPARE(runTool({"pack", m_Env.root() + "/other.txt", dir + "/client/a.txt._lzma2_"}).status, 0);
            const QByteArray packed = readFile(dir + "/client/a.txt._lzma2_");
            QVERIFY(resign(dir, clientIni, [&](QString &ini) { setDownload(ini, "a.txt._lzma2_", packed); }));
        } else if (fault == "gzip") {
            // The maker ships notes gzip-compressed, and the upload is cut short.
            QProcess gzip;
            gzip.start("gzip", {"-n", "-c", dir + "/client/notes"});
            QVERIFY(gzip.waitForFinished(10000));
            const QByteArray packed = gzip.readAllStandardOutput().chopped(4);
            QVERIFY(packed.size() > 10);
            QVERIFY(writeFile(dir + "/client/notes.gz", packed));
            QVERIFY(QFile::remove(dir + "/client/notes"));
            QVERIFY(resign(dir, clientIni, [&](QString &ini) {
                ini.replace(QRegularExpression("^notes=([0-9a-f]+)::1$", QRegularExpression::MultilineOption),
                            "notes.gz=" + sha(packed) + "::" + QString::number(packed.size()) + "::\\1::1::notes");
            }));
        } else if (fault == "unsafe") {
            QVERIFY(resign(dir, clientIni, [&](QString &ini) {
                ini.replace("[client]\n", "[client]\n..%2Fescape=" + sha("x") + "::1\n");
            }));
        } else {
            QByteArray bytes = random(300, 7);
            if (fault == "other patch") {
                // A sound patch from the installed a.txt, to something else.
                QVERIFY(writeFile(m_Env.root() + "/other.txt", text(3000, 1) + "another line\n"));
                QCOMPARE(runTool({"make-patch", m_Old + "/a.txt", m_Env.root() + "/other.txt",
                                  m_Env.root() + "/other.patch"})
                             .status,
                         0);
                bytes = readFile(m_Env.root() + "/other.patch");
            }
            QVERIFY(writeFile(dir + "/client/" + patch, bytes));
            QVERIFY(resign(dir, clientIni, [&](QString &ini) { setDownload(ini, patch, bytes); }));
        }

        const ToolRun run = runTool({"verify", served, version, "--public-key", key, "--from", m_Old});
        QCOMPARE(run.status, 1);
        const QString expected = QString(message)
                                     .replace("PATCH", patch)
                                     .replace("'R/", "'" + dir + "/")
                                     .replace("'S/", "'" + served + "/")
                                     .replace("'K/", "'" + keys + "/")
                                     .replace("'O/", "'" + m_Old + "/");
        // The engine's own complaint may come before it; the fault is the last line.
        const QString last = run.err.trimmed().section('\n', -1);
        QVERIFY2(last.startsWith("hrw-tool verify: " + expected), qPrintable(run.err));
        QVERIFY2(!run.out.contains("release " + dir + ": good"), qPrintable(run.out));
        QCOMPARE(run.out.contains("signature " + dir + "/" + updaterIni + ".sig: good"), updaterPassed);
        QCOMPARE(run.out.contains("signature " + dir + "/" + updaterIni + ".sig256: good"), updaterPassed);
    }
};

QTEST_GUILESS_MAIN(TestVerify)
#include "tst_verify.moc"
