// hrw-tool release, read back through the updater's own code: the signature check, the
// update list computation against installations of older trees, the container reader and
// the patch applier.

#include "acquisition/checksignaturetaskspecification.h"
#include "signing/crypt.h"
#include "acquisition/makedownloadreplacelisttaskspecification.h"
#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "settings/configuration.h"

#include "testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <sched.h>
#include <unistd.h>

namespace {

// These three come from macros the build defines as string literals: the program under test, the
// directory of test keys and the directory of sample ELF files.
const QString tool = QStringLiteral(HRW_TOOL_PATH);
const QString keys = QStringLiteral(HRW_KEY_FIXTURES);
const QString elf = QStringLiteral(HRW_DELTA_FIXTURES "/elf");

using Files = QMap<QString, QByteArray>;

// SHA-512 as 128 lower-case hex digits, the same form in which the digests of the download and
// replace entries are compared below.
QString sha(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// The same size and seed give the same bytes, so separate calls can build equal or deliberately
// different files. Such bytes do not compress, which is what makes a file be served plain in the
// fixture.
QByteArray random(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    // Each 32-bit number supplies one byte; the cast keeps its low 8 bits.
    for (char &c : bytes)
        c = char(generator.generate());
    return bytes;
}

// Varied text that compresses well, but not to nothing.
QByteArray text(int lines, quint32 seed)
{
    // A fixed seed makes the text repeatable: text(300, 3) in three trees is one and the same
    // file, which the updater must then find unchanged.
    QRandomGenerator generator(seed);
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "line " + QByteArray::number(i) + ": value " + QByteArray::number(generator.bounded(100000)) + "\n";
    return out;
}

// Writes the map as a directory tree: a key ending in "/" becomes an empty directory, another key
// a file with its value as content. It returns false at the first failure instead of using
// QVERIFY, which would only leave this helper and not the calling test.
bool writeTree(const QString &root, const Files &files)
{
    // The root is made even when files is empty, so that a fresh installation is an existing,
    // empty directory.
    QDir().mkpath(root);
    for (auto f = files.begin(); f != files.end(); ++f) {
        // Both branches are negated, so the condition is true on failure. Only "/" keys get a
        // mkpath here; a key such as "bin/prog" relies on writeFile to create its parent
        // directory.
        if (f.key().endsWith('/') ? !QDir().mkpath(root + '/' + f.key()) : !writeFile(root + '/' + f.key(), f.value()))
            return false;
    }
    return true;
}

// Every path below dir, hidden ones included, with a trailing "/" for directories.
QStringList listing(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        out << QDir(dir).relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
    }
    // The iterator promises no order, so the list is sorted to be comparable with a literal list
    // or an earlier listing.
    out.sort();
    return out;
}

// The result of one run of the program. A status of -1 with empty texts means that it did not
// start, crashed or ran out of time, which no expected status matches.
struct ToolRun
{
    int status = -1;
    QString out;
    QString err;
};

// Starts the program directly, without a shell, so arguments with spaces or special characters
// need no quoting.
ToolRun runTool(const QStringList &args)
{
    QProcess process;
    process.start(tool, args);
    ToolRun run;
    // The limit is 300000 ms, five minutes. waitForFinished also returns false when the program
    // could not be started; the exit code is read only after a normal exit, since it means nothing
    // after a crash.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// The release's files: three trees and what an installation of each older one must fetch.
enum Kind { None, Patch, Packed, Plain };

// The names are indexed by the enum's value, so their order must follow that of Kind.
const char *kindName(Kind kind)
{
    static const char *const names[] = {"none", "patch", "packed", "plain"};
    return names[kind];
}

// One set of trees shared by all rows of the read-back test. The position in an expected vector is
// the row's installation number: 0 for old1, 1 for old2, 2 for an empty one.
struct Fixture
{
    Files newTree, old1, old2;
    // For every file of the new tree, and the install program: what an installation of
    // old1, of old2 and an empty installation download.
    QMap<QString, QVector<Kind>> expected;
};

Fixture makeFixture()
{
    Fixture f;
    const QByteArray exe = readFile(elf + "/x86_exe");
    // Both replacements below keep the length of the text, so nothing in the ELF file moves. If
    // neither phrase were in the file, old and new would be equal and the Patch expected for
    // bin/prog would not come about.
    QByteArray exeEdited = exe;
    // Change the program's data a little, as a new build would.
    exeEdited.replace("square again", "square AGAIN");
    exeEdited.replace("cube again", "cube AGAIN");
    const QByteArray randomBytes = random(20000, 1);
    QByteArray randomEdited = randomBytes;
    // One bit of one byte in 20000 differs, so a patch is tiny although the content itself cannot
    // be packed smaller.
    randomEdited[5000] = char(randomEdited[5000] ^ 1);
    const QByteArray data = text(4000, 2);
    QByteArray data1 = data, data2 = data;
    data1.replace("line 1000:", "line 1000 (old):");
    // This base lacks the last 300 bytes, so its patch has to supply the end of the file.
    data2.truncate(data2.size() - 300);

    // The contents steer how each file is served: long text and ELF files shrink when packed,
    // while 3000 random bytes, the empty file and the 17-byte script do not and stay plain.
    f.newTree = {{"unchanged.txt", text(300, 3)},
                 {"data.txt", data},
                 {"bin/prog", exeEdited},
                 {"random.bin", randomBytes},
                 {"noise.bin", random(3000, 4)},
                 {"empty", QByteArray()},
                 {"plugins/libx.so", readFile(elf + "/x86_lib")},
                 {"setup.sh", "#!/bin/sh\nexit 0\n"}};
    // Differs from the new tree in each way that matters: edited files, a file whose random bytes
    // are unrelated, one that became empty, one identical library, and files and directories that
    // are gone. "gone/empty/" checks that an empty directory is removed with its parent.
    f.old1 = {{"unchanged.txt", text(300, 3)},
              {"data.txt", data1},
              {"bin/prog", exe},
              {"random.bin", randomEdited},
              {"noise.bin", random(3000, 5)},
              {"empty", "was not empty"},
              {"plugins/libx.so", readFile(elf + "/x86_lib")},
              {"plugins/old.so", "old plugin"},
              {"gone/a", "a"},
              {"gone/deeper/b", "b"},
              {"gone/empty/", QByteArray()}};
    // Has no program, library, noise file or script, so these must be fetched whole. Its
    // random.bin comes from another seed and offers a patch nothing to reuse, hence Packed rather
    // than Patch in the table below.
    f.old2 = {{"unchanged.txt", text(300, 3)},
              {"data.txt", data2},
              {"random.bin", random(20000, 6)},
              {"empty", QByteArray()},
              {"obsolete.txt", "obsolete"}};
    // old1, old2, fresh
    f.expected = {{"unchanged.txt", {None, None, Packed}},
                  {"data.txt", {Patch, Patch, Packed}},
                  {"bin/prog", {Patch, Packed, Packed}},
                  // Patched from old1 though it does not compress: its line is packed.
                  {"random.bin", {Patch, Packed, Packed}},
                  {"noise.bin", {Plain, Plain, Plain}},
                  {"empty", {Plain, None, Plain}},
                  {"plugins/libx.so", {None, Packed, Packed}},
                  {"setup.sh", {Plain, Plain, Plain}},
                  {"hrw_install/7/setup.sh", {Plain, Plain, Plain}}};
    return f;
}

} // namespace

class TestRelease : public QObject
{
    Q_OBJECT

    bool m_TestKeyBuiltIn = false;

private slots:
    // Qt Test calls this once before the other tests. initCrypto comes first because the signature
    // checks need the cryptography set up.
    void initTestCase()
    {
        initCrypto();
        const QByteArray testKey = readFile(keys + "/test-update-public.der");
        // Compares the complete DER bytes of the public key compiled into the updater with the
        // fixture's. Only if they are equal can a release signed with the test private key be
        // accepted.
        m_TestKeyBuiltIn =
            QByteArray(reinterpret_cast<const char *>(s_UpdatePublicKey), int(s_UpdatePublicKeySize)) == testKey;
    }

    // Qt Test runs the function of the same name without "_data" once for each row. The number
    // selects both the tree to install and the column of the fixture's expected table.
    void releaseReadBackByTheUpdater_data()
    {
        QTest::addColumn<int>("installation"); // 0 old1, 1 old2, 2 none
        QTest::addColumn<QStringList>("deletes");
        // What an earlier release left of its install programs goes; the directory stays for
        // this release's own.
        QTest::newRow("installation of old1")
            << 0 << QStringList{"gone|recursive", "hrw_install/6|recursive", "plugins/old.so|single"};
        // Only old1 is given an earlier hrw_install directory, so no such deletion is expected
        // here.
        QTest::newRow("installation of old2") << 1 << QStringList{"obsolete.txt|single"};
        QTest::newRow("fresh installation") << 2 << QStringList();
    }

    void releaseReadBackByTheUpdater()
    {
        QFETCH(int, installation);
        QFETCH(QStringList, deletes);
        if (!m_TestKeyBuiltIn)
            QSKIP("built with a maker's key: a release signed by the test key cannot pass");

        TestEnv env;
        const QString root = env.root();
        const Fixture f = makeFixture();
        QVERIFY(writeTree(root + "/new", f.newTree));
        QVERIFY(writeTree(root + "/old1", f.old1));
        QVERIFY(writeTree(root + "/old2", f.old2));
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--public-key",
                                     keys + "/test-update-public.der", "--product",
                                     "client", "--version", "7", "--from", root + "/old1", "--from", root + "/old2",
                                     "--pre-install", "setup.sh --a --b=c", "--optional-post-install",
                                     "setup.sh --done --dir=__HRW_DIR__/x", "--jobs", "2", root + "/new",
                                     root + "/out"});
        QCOMPARE(run.status, 0);
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        // One progress line per file: 7 files to pack (not the empty one) and 6 patches to try.
        QCOMPARE(run.out.count(QRegularExpression("^\\[\\d+/13 files, [^]]*\\] packed ", QRegularExpression::MultilineOption)), 7);
        QCOMPARE(run.out.count(QRegularExpression("^\\[\\d+/13 files, [^]]*\\] patch for ", QRegularExpression::MultilineOption)), 6);
        // Behind each, the running total: files and bytes done of all, and the time taken.
        const QRegularExpression total("^\\[(\\d+)/13 files, ([\\d,]+) of ([\\d,]+) (bytes|kB|MB), \\d+ s\\] ",
                                       QRegularExpression::MultilineOption);
        QSet<int> counted;
        QSet<QString> totals;
        for (auto m = total.globalMatch(run.out); m.hasNext();) {
            const QRegularExpressionMatch line = m.next();
            counted << line.captured(1).toInt();
            totals << line.captured(3) + " " + line.captured(4);
            if (line.captured(1) == "13")
                QCOMPARE(line.captured(2), line.captured(3));
            else
                QVERIFY2(line.captured(2).remove(',').toLongLong() <= line.captured(3).remove(',').toLongLong(),
                         qPrintable(line.captured(0)));
        }
        QCOMPARE(counted.size(), 13);
        QCOMPARE(totals.size(), 1);
        QCOMPARE(QDir(root + "/out").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"7"});

        // The session directory as the product ini download leaves it: unpacked and checked.
        const QString session = env.tempDir() + "/harrowdin_temp_0";
        const QString iniName = Configuration::productIniName(1);
        QCOMPARE(iniName, QStringLiteral("hrw_client_linux_x86.ini"));
        QVERIFY(QDir().mkpath(session));
        QVERIFY(delta::UnpackPackedFile(QFile::encodeName(root + "/out/7/" + iniName + "._lzma2_").constData(),
                                        QFile::encodeName(session + "/" + iniName).constData()));
        QVERIFY(QFile::copy(root + "/out/7/" + iniName + ".sig", session + "/" + iniName + ".sig"));
        QVERIFY(QFile::copy(root + "/out/7/" + iniName + ".sig256", session + "/" + iniName + ".sig256"));
        CheckSigFunc signature(session + "/" + iniName, QString(), Sig256::Required);
        QVERIFY2(signature.run(), "the built-in key accepts both signatures");

        // Exactly the expected patches are listed: one for each base that pays.
        QSettings ini(session + "/" + iniName, QSettings::IniFormat);
        QCOMPARE(ini.childGroups(), QStringList({"client", "delete", "postinstall", "preinstall", "release"}));
        // The release says what it is.
        QCOMPARE(ini.value("release/product").toString(), QStringLiteral("client_linux_x86"));
        QCOMPARE(ini.value("release/version").toString(), QStringLiteral("7"));
        QVERIFY(!ini.contains("release/allow_downgrade_from"));
        ini.beginGroup("client");
        const QStringList patchKeys = ini.allKeys().filter(QRegularExpression("_patch_$"));
        ini.endGroup();
        QCOMPARE(patchKeys.size(), 4);

        // The installation of the older tree, with what an earlier release's install program left.
        const QString install = env.root() + "/install";
        QVERIFY(writeTree(install, installation == 0 ? f.old1 : installation == 1 ? f.old2 : Files()));
        if (installation == 0)
            QVERIFY(writeFile(install + "/hrw_install/6/setup.sh", "earlier"));

        Configuration config;
        config.m_ClientUpdate = 1;
        config.m_TempDir = session;
        config.m_InstallDir = install;
        productini::UpdatePlan lists;
        MakeDownloadReplaceListFunc compute(&config, &lists);
        QVERIFY(compute.run());

        // Every replaced file, what it was fetched as, and what the fetched bytes make.
        QMap<QString, Kind> got;
        const QList<const productini::PlannedFile *> replaces = lists.toInstall();
        const QList<productini::PlannedFile *> downloads = lists.toFetch();
        QCOMPARE(downloads.size(), replaces.size());
        for (int i = 0; i < replaces.size(); ++i) {
            const productini::PlannedFile &r = *replaces[i];
            const productini::Source &d = downloads[i]->source;
            QCOMPARE(downloads[i], &r);
            const QString target = r.target;
            QCOMPARE(r.section, QStringLiteral("client"));
            QCOMPARE(d.serverPath, "client/" + d.name);
            const Kind kind = d.production == productini::Production::Patch ? Patch
                              : d.production == productini::Production::Copy ? Plain
                                                                              : Packed;
            QVERIFY2(!got.contains(target), qPrintable(target));
            got[target] = kind;

            // The file server's copy is the one the product ini describes.
            const QString served = root + "/out/7/" + d.serverPath;
            const QByteArray download = readFile(served);
            QCOMPARE(qint64(download.size()), d.size);
            QCOMPARE(sha(download), d.digest);
            QCOMPARE(d.name == r.lineKey, kind != Patch);
            // A patch falls back to the packed file its line lists.
            QCOMPARE(r.canFallBack(), kind == Patch);
            if (kind == Patch)
                QCOMPARE(r.whole.name, r.lineKey);

            const QString made = session + "/made";
            QFile::remove(made);
            if (kind == Patch) {
                QCOMPARE(delta::ApplyEnsemblePatchFiles(QFile::encodeName(install + "/" + target).constData(),
                                                        QFile::encodeName(served).constData(),
                                                        QFile::encodeName(made).constData()),
                         int(delta::STATUS_OK));
            } else if (kind == Packed) {
                QVERIFY(r.lineKey.endsWith("._lzma2_"));
                QVERIFY(delta::UnpackPackedFile(QFile::encodeName(served).constData(),
                                                QFile::encodeName(made).constData()));
            } else {
                QVERIFY(QFile::copy(served, made));
            }
            const QByteArray expected = target.startsWith("hrw_install/7/") ? f.newTree.value(target.mid(14))
                                                                            : f.newTree.value(target);
            QVERIFY2(readFile(made) == expected, qPrintable(target));
            if (kind != Plain) {
                QCOMPARE(sha(readFile(made)), r.digest);
                QCOMPARE(r.size, qint64(expected.size()));
            }
        }
        for (auto e = f.expected.begin(); e != f.expected.end(); ++e) {
            const Kind want = e.value()[installation];
            QVERIFY2(got.value(e.key(), None) == want,
                     qPrintable(e.key() + ": " + kindName(got.value(e.key(), None)) + ", expected " + kindName(want)));
        }
        QCOMPARE(got.size(), int(std::count_if(f.expected.begin(), f.expected.end(),
                                               [&](const QVector<Kind> &k) { return k[installation] != None; })));

        QStringList gotDeletes;
        for (const DeleteEntry &d : lists.deletes)
            gotDeletes << d.path + (d.recursive ? "|recursive" : "|single");
        gotDeletes.sort();
        QCOMPARE(gotDeletes, deletes);

        QCOMPARE(lists.preInstall.size(), 1);
        QCOMPARE(lists.preInstall[0].command, QStringLiteral("hrw_install/7/setup.sh"));
        QCOMPARE(lists.preInstall[0].args, QStringList({"a", "b=c"}));
        QVERIFY(lists.preInstall[0].required);
        QCOMPARE(lists.postInstall.size(), 1);
        QCOMPARE(lists.postInstall[0].command, QStringLiteral("hrw_install/7/setup.sh"));
        QCOMPARE(lists.postInstall[0].args, QStringList({"done", "dir=" + install + "/x"}));
        QVERIFY(!lists.postInstall[0].required);
    }

    // The updater's own release: its ini name and section, read in updater mode, where
    // current files are listed to be copied into the session directory.
    void updaterRelease()
    {
        if (!m_TestKeyBuiltIn)
            QSKIP("built with a maker's key: a release signed by the test key cannot pass");
        TestEnv env;
        const QString root = env.root();
        const Files files{{"update", readFile(elf + "/x86_pie")}, {"translations/update_de.qm", text(50, 7)}};
        QVERIFY(writeTree(root + "/new", files));
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--product",
                                     "updater", "--version", "12", root + "/new", root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const QString iniName = Configuration::productIniName(0);
        QCOMPARE(listing(root + "/out/12"),
                 QStringList({iniName + "._lzma2_", iniName + ".sig", iniName + ".sig256", "updater/", "updater/translations/",
                              "updater/translations/update_de.qm._lzma2_", "updater/update._lzma2_"}));

        const QString session = env.tempDir() + "/harrowdin_temp_0";
        QVERIFY(QDir().mkpath(session));
        QVERIFY(delta::UnpackPackedFile(QFile::encodeName(root + "/out/12/" + iniName + "._lzma2_").constData(),
                                        QFile::encodeName(session + "/" + iniName).constData()));
        QVERIFY(QFile::copy(root + "/out/12/" + iniName + ".sig", session + "/" + iniName + ".sig"));
        QVERIFY(CheckSigFunc(session + "/" + iniName, QString()).run());
        {
            QSettings ini(session + "/" + iniName, QSettings::IniFormat);
            QCOMPARE(ini.value("release/product").toString(), QStringLiteral("update_linux_x86"));
            QCOMPARE(ini.value("release/version").toString(), QStringLiteral("12"));
        }

        // The installed translation is current, the program is not.
        const QString install = root + "/install";
        QVERIFY(writeTree(install, {{"update", "older updater"}, {"translations/update_de.qm", text(50, 7)}}));
        Configuration config;
        config.m_ClientUpdate = 0;
        config.m_TempDir = session;
        config.m_InstallDir = install;
        productini::UpdatePlan lists;
        QVERIFY(MakeDownloadReplaceListFunc(&config, &lists).run());
        QCOMPARE(lists.toInstall().size(), 1);
        QCOMPARE(lists.toInstall()[0]->section, QStringLiteral("updater"));
        QCOMPARE(lists.toInstall()[0]->target, QStringLiteral("update"));
        QVERIFY(lists.toInstall()[0]->source.production != productini::Production::Copy);
        QCOMPARE(lists.current().size(), 1);
        QCOMPARE(lists.current()[0]->target, QStringLiteral("translations/update_de.qm"));
        QCOMPARE(lists.current()[0]->digest, sha(files["translations/update_de.qm"]));
        // The list is made without touching the session: the step that builds it copies.
        QVERIFY(!QFileInfo::exists(session + "/translations"));
    }

    // The client's files are patched by the updater the first stage installs, which reads
    // format 2; the updater's own by the one installed in the field, which reads format 1 only.
    void patchFormatByProduct_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QStringList>("option");
        QTest::addColumn<QByteArray>("version"); // the version varint after the 4-byte magic
        const QByteArray one("\x88\xB7\xCB\x09", 4), two("\x02", 1);
        QTest::newRow("client") << "client" << QStringList() << two;
        QTest::newRow("client, format 1") << "client" << QStringList({"--patch-format", "1"}) << one;
        QTest::newRow("client, format 2") << "client" << QStringList({"--patch-format", "2"}) << two;
        QTest::newRow("updater") << "updater" << QStringList() << one;
        QTest::newRow("updater, format 1") << "updater" << QStringList({"--patch-format", "1"}) << one;
    }

    void patchFormatByProduct()
    {
        QFETCH(QString, product);
        QFETCH(QStringList, option);
        QFETCH(QByteArray, version);
        TestEnv env;
        const QString root = env.root();
        const QByteArray oldProgram = readFile(elf + "/x86_exe"), newProgram = readFile(elf + "/x86_pie");
        QVERIFY(!oldProgram.isEmpty() && !newProgram.isEmpty());
        QVERIFY(writeTree(root + "/old", {{"update", oldProgram}}));
        QVERIFY(writeTree(root + "/new", {{"update", newProgram}}));
        const ToolRun run = runTool(QStringList{"release", "--key", keys + "/TEST-ONLY-update-private.pem",
                                                "--product", product, "--version", "3", "--from", root + "/old"} +
                                    option + QStringList{root + "/new", root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        int patches = 0;
        QDirIterator it(root + "/out/3/" + product, QStringList{"*." + QString("_patch_")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray patch = readFile(it.next());
            QCOMPARE(patch.left(4), QByteArray("\xC3\xDE\xD5\x03", 4));
            QCOMPARE(patch.mid(4, version.size()), version);
            ++patches;
        }
        QCOMPARE(patches, 1);
    }

    // A release may permit going down to it from one newer version, named when it is made.
    void downgradePermission_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("written"); // the ini's value; or the error
        QTest::newRow("from a newer version") << "9" << 0 << "9";
        QTest::newRow("from the same version") << "4" << 1 << "--allow-downgrade-from must name a version above --version";
        QTest::newRow("from an older version") << "3" << 1 << "--allow-downgrade-from must name a version above --version";
        QTest::newRow("not a number") << "9x" << 2 << "--allow-downgrade-from needs a positive whole number, not '9x'";
        QTest::newRow("zero") << "0" << 2 << "--allow-downgrade-from needs a positive whole number, not '0'";
    }

    void downgradePermission()
    {
        QFETCH(QString, from);
        QFETCH(int, status);
        QFETCH(QString, written);
        TestEnv env;
        const QString root = env.root();
        QVERIFY(writeTree(root + "/new", {{"a.txt", "version 4"}}));
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--product", "client",
                                     "--version", "4", "--allow-downgrade-from", from, root + "/new", root + "/out"});
        QCOMPARE(run.status, status);
        if (status != 0) {
            QVERIFY2(run.err.contains(written), qPrintable(run.err));
            QVERIFY(!QFileInfo::exists(root + "/out/4"));
            return;
        }
        const QString iniName = Configuration::productIniName(1);
        QVERIFY(delta::UnpackPackedFile(QFile::encodeName(root + "/out/4/" + iniName + "._lzma2_").constData(),
                                        QFile::encodeName(root + "/" + iniName).constData()));
        QSettings ini(root + "/" + iniName, QSettings::IniFormat);
        QCOMPARE(ini.value("release/allow_downgrade_from").toString(), written);
        QCOMPARE(ini.value("release/version").toString(), QStringLiteral("4"));
    }

    // Whatever name the product ini holds is released; the updater reads each one back as
    // written. "#", "%", "?" and spaces are for the updater to encode in its requests.
    void namesTheIniHolds()
    {
        if (!m_TestKeyBuiltIn)
            QSKIP("built with a maker's key: a release signed by the test key cannot pass");
        TestEnv env;
        const QString root = env.root();
        const QStringList names{"data/#hash", "data/pct%41", "data/what?x", "data/spa ce", "a?b #1/c%d.txt",
                                QString::fromUtf8("Grüße/ß.txt"), "back\\slash", "tab\tname", "new\nline",
                                "semi;colon=x,y", "[section]", " leading", "trailing "};
        Files tree;
        // Some packed, some plain, one patched from the older tree.
        for (int i = 0; i < names.size(); ++i)
            tree[names[i]] = i % 2 ? random(300, quint32(i)) : text(40, quint32(i));
        const Files old{{"data/spa ce", text(2000, 1)}};
        tree["data/spa ce"] = text(2000, 1).replace("line 1000:", "line 1000 (new):");
        QVERIFY(writeTree(root + "/new", tree));
        QVERIFY(writeTree(root + "/old", old));
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--product",
                                     "client", "--version", "7", "--from", root + "/old", root + "/new",
                                     root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));

        const QString session = env.tempDir() + "/harrowdin_temp_0";
        const QString iniName = Configuration::productIniName(1);
        QVERIFY(QDir().mkpath(session));
        QVERIFY(delta::UnpackPackedFile(QFile::encodeName(root + "/out/7/" + iniName + "._lzma2_").constData(),
                                        QFile::encodeName(session + "/" + iniName).constData()));
        QVERIFY(QFile::copy(root + "/out/7/" + iniName + ".sig", session + "/" + iniName + ".sig"));
        QVERIFY(CheckSigFunc(session + "/" + iniName, QString()).run());

        for (const bool installed : {false, true}) {
            const QString install = root + (installed ? "/install-old" : "/install-none");
            QVERIFY(writeTree(install, installed ? old : Files()));
            Configuration config;
            config.m_ClientUpdate = 1;
            config.m_TempDir = session;
            config.m_InstallDir = install;
            productini::UpdatePlan lists;
            QVERIFY(MakeDownloadReplaceListFunc(&config, &lists).run());
            const QList<const productini::PlannedFile *> replaces = lists.toInstall();
            const QList<productini::PlannedFile *> downloads = lists.toFetch();
            QCOMPARE(replaces.size(), names.size());
            QStringList targets;
            for (int i = 0; i < replaces.size(); ++i) {
                const productini::PlannedFile &r = *replaces[i];
                const productini::Source &d = downloads[i]->source;
                targets << r.target;
                QCOMPARE(r.source.production == productini::Production::Patch, installed && r.target == "data/spa ce");
                // The server's file under the name the updater asks for.
                const QByteArray served = readFile(root + "/out/7/" + d.serverPath);
                QCOMPARE(qint64(served.size()), d.size);
                QCOMPARE(sha(served), d.digest);
            }
            targets.sort();
            QStringList expected = names;
            expected.sort();
            QCOMPARE(targets, expected);
        }
    }

    // The tree's execute bits are recorded, and the updater's plan carries them to each file.
    void executablesAreRecorded()
    {
        if (!m_TestKeyBuiltIn)
            QSKIP("built with a maker's key: a release signed by the test key cannot pass");
        TestEnv env;
        const QString root = env.root();
        // One plain, one packed executable; a plain file beside them.
        QVERIFY(writeTree(root + "/new", {{"bin/helper", random(300, 1)}, {"bin/tool", text(2000, 2)},
                                          {"data.txt", text(40, 3)}}));
        QVERIFY(QFile::setPermissions(root + "/new/bin/helper", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::setPermissions(root + "/new/bin/tool", QFile::ReadOwner | QFile::ExeOther));
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--product",
                                     "client", "--version", "3", root + "/new", root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));

        const QString session = env.tempDir() + "/harrowdin_temp_0";
        const QString iniName = Configuration::productIniName(1);
        QVERIFY(QDir().mkpath(session));
        QVERIFY(delta::UnpackPackedFile(QFile::encodeName(root + "/out/3/" + iniName + "._lzma2_").constData(),
                                        QFile::encodeName(session + "/" + iniName).constData()));
        QVERIFY(QFile::copy(root + "/out/3/" + iniName + ".sig", session + "/" + iniName + ".sig"));
        QVERIFY(CheckSigFunc(session + "/" + iniName, QString()).run());
        {
            QSettings ini(session + "/" + iniName, QSettings::IniFormat);
            ini.beginGroup("executable");
            QCOMPARE(ini.allKeys(), (QStringList{"bin/helper", "bin/tool"}));
            QCOMPARE(ini.value("bin/helper").toString(), QStringLiteral("1"));
        }

        Configuration config;
        config.m_ClientUpdate = 1;
        config.m_TempDir = session;
        config.m_InstallDir = root + "/install";
        QVERIFY(QDir().mkpath(config.m_InstallDir));
        productini::UpdatePlan lists;
        QVERIFY(MakeDownloadReplaceListFunc(&config, &lists).run());
        QMap<QString, QString> modes;
        for (const productini::PlannedFile *r : lists.toInstall())
            modes[r->target] = !r->modesRecorded ? "unrecorded" : r->executable ? "executable" : "plain";
        const QMap<QString, QString> expected{{"bin/helper", "executable"},
                                              {"bin/tool", "executable"},
                                              {"data.txt", "plain"}};
        QCOMPARE(modes, expected);
    }

    void badInputWritesNothing_data()
    {
        QTest::addColumn<Files>("tree");
        QTest::addColumn<QStringList>("args"); // KEY, TREE, OUT, ROOT stand for paths
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const Files tree{{"a.txt", "a"}, {"lib/b.so", text(100, 1)}};
        const QStringList usual{"--key", "KEY", "--product", "client", "--version", "7"};
        QTest::newRow("missing key") << tree << QStringList({"--key", "ROOT/none.pem", "--product", "client",
                                                             "--version", "7", "TREE", "OUT"})
                                     << 1 << "cannot read 'ROOT/none.pem'";
        QTest::newRow("key that is not RSA")
            << tree << QStringList({"--key", "ROOT/ec.pem", "--product", "client", "--version", "7", "TREE", "OUT"})
            << 1 << "is not an RSA key";
        // The key the updaters embed is not this key's public half: they would refuse the release.
        QTest::newRow("public key of another key")
            << tree << QStringList({"--key", "KEY", "--public-key", "FIXTURES/test-other-public.der", "--product",
                                    "client", "--version", "8", "TREE", "OUT"})
            << 1 << "'ROOT/key.pem': the private key is not the one whose public half is 'FIXTURES/test-other-public.der'";
        QTest::newRow("public key that is none")
            << tree << QStringList({"--key", "KEY", "--public-key", "ROOT/outside.txt", "--product", "client",
                                    "--version", "8", "TREE", "OUT"})
            << 1 << "'ROOT/outside.txt' is not an RSA public key in DER form";
        QTest::newRow("existing version directory")
            << tree << usual + QStringList({"TREE", "OUT"}) << 1
            << "'OUT/7' already holds a release of the client ('client'); give --force to replace it";
        QTest::newRow("symbolic link leaving the tree")
            << Files{{"a.txt", "a"}, {"LINK:escape", "ROOT/outside.txt"}} << usual + QStringList({"TREE", "OUT"})
            << 1 << "'TREE/escape' is a symbolic link that leaves the tree";
        QTest::newRow("dangling symbolic link")
            << Files{{"a.txt", "a"}, {"LINK:gone", "TREE/missing"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "'TREE/gone' is a symbolic link whose target does not exist";
        QTest::newRow("field separator in a name")
            << Files{{"a::b.txt", "a"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "'TREE/a::b.txt' cannot be released: its name contains \"::\"";
        QTest::newRow("name of a patch line")
            << Files{{"notes_patch_", "a"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "its name ends in \"_patch_\"";
        QTest::newRow("name that is not UTF-8")
            << Files{{"LATIN1", "a"}} << usual + QStringList({"TREE", "OUT"}) << 1 << "is not valid UTF-8";
        QTest::newRow("packed name taken")
            << Files{{"a", "a"}, {"a._lzma2_", "b"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "the packed form of the first has the second's name";
        QTest::newRow("name the updater moves files aside to")
            << Files{{"lib/_old_b.so", "b"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "names beginning with \"_old_\"";
        QTest::newRow("name the updater writes new files under")
            << Files{{"lib/_new_b.so", "b"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "with \"_new_\" in front until it is checked";
        QTest::newRow("name of the installation's journal")
            << Files{{"update.journal", "x"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "the updater keeps the journal of an installation under this name";
        QTest::newRow("directory of the install programs")
            << Files{{"hrw_install/x", "x"}} << usual + QStringList({"TREE", "OUT"}) << 1
            << "\"hrw_install\" holds the release's install programs";
        QTest::newRow("install program not in the tree")
            << tree << usual + QStringList({"--pre-install", "setup.sh", "TREE", "OUT"}) << 1
            << "the program 'setup.sh' is not a file of the tree";
        QTest::newRow("install argument without dashes")
            << tree << usual + QStringList({"--post-install", "a.txt --ok plain", "TREE", "OUT"}) << 1
            << "'plain' is not one";
        QTest::newRow("output inside the tree")
            << tree << usual + QStringList({"TREE", "TREE/out"}) << 1 << "'TREE/out' lies inside the tree 'TREE'";
        QTest::newRow("file became a directory")
            << Files{{"lib/b.so", "b"}} << usual + QStringList({"--from", "ROOT/oldlib", "TREE", "OUT"}) << 1
            << "'lib' is a file in 'ROOT/oldlib' but a directory in 'TREE'";
        // Found only while writing: the patch's name is too long for the file system.
        QTest::newRow("failure while writing")
            << Files{{QString(230, 'n'), "new content"}}
            << QStringList({"--key", "KEY", "--product", "client", "--version", "8", "--from", "ROOT/oldlong", "TREE",
                            "OUT"})
            << 1 << "File name too long";
        QTest::newRow("no version") << tree << QStringList({"--key", "KEY", "--product", "client", "TREE", "OUT"})
                                    << 2 << "--version is required";
        QTest::newRow("bad product") << tree << QStringList({"--key", "KEY", "--product", "server", "--version", "7",
                                                             "TREE", "OUT"})
                                     << 2 << "--product must be client or updater, not 'server'";
        QTest::newRow("updater patches in format 2")
            << tree << QStringList({"--key", "KEY", "--product", "updater", "--version", "7", "--patch-format", "2",
                                    "TREE", "OUT"})
            << 2 << "--patch-format 2 cannot be used for the updater";
        QTest::newRow("unknown patch format")
            << tree << usual + QStringList({"--patch-format", "3", "TREE", "OUT"}) << 2
            << "--patch-format must be 1 or 2, not '3'";
        QTest::newRow("version zero") << tree << QStringList({"--key", "KEY", "--product", "client", "--version",
                                                              "0", "TREE", "OUT"})
                                      << 2 << "--version needs a positive whole number, not '0'";
    }

    void badInputWritesNothing()
    {
        QFETCH(Files, tree);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);

        TestEnv env;
        const QString root = env.root();
        const QString treeDir = root + "/tree";
        const QString out = root + "/out";
        auto expand = [&](QString s) {
            return s.replace("TREE", treeDir).replace("OUT", out).replace("KEY", root + "/key.pem")
                .replace("ROOT", root).replace("FIXTURES", keys);
        };
        QVERIFY(QDir().mkpath(treeDir));
        for (auto f = tree.begin(); f != tree.end(); ++f) {
            if (f.key().startsWith("LINK:")) {
                QVERIFY(QFile::link(expand(f.value()), treeDir + "/" + f.key().mid(5)));
            } else if (f.key() == "LATIN1") {
                const QByteArray name = QFile::encodeName(treeDir) + "/caf\xe9";
                FILE *file = fopen(name.constData(), "wb");
                QVERIFY(file);
                fclose(file);
            } else {
                QVERIFY(writeFile(treeDir + "/" + f.key(), f.value()));
            }
        }
        QVERIFY(writeFile(root + "/outside.txt", "outside"));
        QVERIFY(writeFile(root + "/oldlib/lib", "a file where TREE has a directory"));
        QVERIFY(writeFile(root + "/oldlong/" + QString(230, 'n'), "old content"));
        QVERIFY(QProcess::execute("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                              "ec_paramgen_curve:P-256", "-out", root + "/ec.pem"}) == 0);
        QVERIFY(QFile::copy(keys + "/TEST-ONLY-update-private.pem", root + "/key.pem"));
        // An earlier release, which must survive every failure.
        QVERIFY(writeTree(out, {{"7/client/a.txt", "earlier release"}, {"6/client/a.txt", "older"}}));
        const QStringList before = listing(out);

        QStringList expanded;
        for (const QString &a : args)
            expanded << expand(a);
        const ToolRun run = runTool(QStringList{"release"} + expanded);
        QCOMPARE(run.status, status);
        QVERIFY2(run.err.startsWith("hrw-tool release: "), qPrintable(run.err));
        QVERIFY2(run.err.contains(expand(message)), qPrintable(run.err));
        QCOMPARE(listing(out), before);
        QCOMPARE(readFile(out + "/7/client/a.txt"), QByteArray("earlier release"));
        // QTemporaryDir cannot remove a name it cannot decode.
        unlink((QFile::encodeName(treeDir) + "/caf\xe9").constData());
    }

    // The updater stage fetches the updater's ini from the client's version directory: the
    // two products' releases of a version live side by side, each replaced only with --force.
    void bothProductsShareAVersionDirectory()
    {
        TestEnv env;
        const QString root = env.root();
        QVERIFY(writeTree(root + "/client", {{"a.txt", "new client"}}));
        QVERIFY(writeTree(root + "/updater", {{"update", "new updater"}}));
        QVERIFY(writeTree(root + "/out", {{"7/client/stale.txt", "stale"}, {"6/client/a.txt", "older"}}));
        const QStringList common{"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--version", "7"};

        ToolRun run = runTool(common + QStringList{"--product", "updater", root + "/updater", root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        run = runTool(common + QStringList{"--product", "client", root + "/client", root + "/out"});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("already holds a release of the client"), qPrintable(run.err));
        run = runTool(common + QStringList{"--product", "client", "--force", root + "/client", root + "/out"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(listing(root + "/out"),
                 QStringList({"6/", "6/client/", "6/client/a.txt", "7/", "7/client/", "7/client/a.txt",
                              "7/hrw_client_linux_x86.ini._lzma2_", "7/hrw_client_linux_x86.ini.sig",
                              "7/hrw_client_linux_x86.ini.sig256", "7/update_linux_x86.ini._lzma2_",
                              "7/update_linux_x86.ini.sig", "7/update_linux_x86.ini.sig256", "7/updater/",
                              "7/updater/update"}));
        QCOMPARE(readFile(root + "/out/7/client/a.txt"), QByteArray("new client"));
        // Published for the web server to read.
        QVERIFY(QFileInfo(root + "/out/7").permissions() & QFileDevice::ReadOther);
        QVERIFY(QFileInfo(root + "/out/7/client").permissions() & QFileDevice::ReadOther);
    }

    // Without --jobs, a release runs on the cores it may use (a CPU mask, a container), not on
    // every core of the machine, which would give each job a share of one core and its
    // memory all the same.
    void releaseRunsOnTheCoresItMayUse()
    {
        TestEnv env;
        const QString root = env.root();
        QVERIFY(writeTree(root + "/client", {{"a.txt", "one"}, {"b.txt", "two"}, {"c.txt", "three"}}));
        cpu_set_t all, one;
        QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        const ToolRun run = runTool({"release", "--key", keys + "/TEST-ONLY-update-private.pem", "--product",
                                     "client", "--version", "7", root + "/client", root + "/out"});
        QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QVERIFY2(run.out.contains("packing and patching: 3 files on 1 threads"), qPrintable(run.out));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
