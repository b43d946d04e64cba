// The product ini's format: what each kind of line becomes, and what is passed over or refused.
#include "productini/productini.h"

#include <QtTest>

using namespace productini;

namespace {

// Flattens a parsed ini into one text line per entry, so a whole result can be compared with a
// string list and a mismatch prints readably. The kinds come out in a fixed order (files, patches,
// deletes, commands before and after, invalid lines) whatever order the ini had, and an expected
// list must follow it.
QStringList show(const ProductIni &ini)
{
    QStringList out;
    for (const FileLine &f : ini.files)
        out << QStringList{"file", f.section, f.name, f.digest, QString::number(f.size), f.installedDigest,
                           QString::number(f.installedSize), f.installedName}
                   .join('|');
    for (const PatchEntry &p : ini.patches)
        out << QStringList{"patch", p.section, p.patchName, p.patchDigest, QString::number(p.patchSize), p.baseDigest,
                           QString::number(p.baseSize), p.installedName}
                   .join('|');
    for (const DeleteLine &d : ini.deletes)
        out << QStringList{"delete", d.path, QString::number(d.mode)}.join('|');
    for (const CommandLine &c : ini.preInstall)
        out << QStringList{"pre", c.program, c.osNames.join(','), c.args.join(','), c.required ? "required" : "optional"}
                   .join('|');
    for (const CommandLine &c : ini.postInstall)
        out << QStringList{"post", c.program, c.osNames.join(','), c.args.join(','), c.required ? "required" : "optional"}
                   .join('|');
    for (const QString &s : ini.invalidLines)
        out << "invalid|" + s;
    return out;
}

} // namespace

class TestProductIni : public QObject
{
    Q_OBJECT
private slots:
    void parses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("lines");
        // Two fields give digest and size: aa::10 leaves the installed digest and name empty and
        // the installed size 0. Five fields describe a packed file: bb and 4 are what is
        // downloaded, cc, 20 and lib.so what it becomes once installed.
        QTest::newRow("plain and packed files")
            << QByteArray("[client]\nhrwclient=aa::10\nlib.so._lzma2_=bb::4::cc::20::lib.so\n")
            << QStringList{"file|client|hrwclient|aa|10||0|", "file|client|lib.so._lzma2_|bb|4|cc|20|lib.so"};
        // As QSettings reads it: the section is the first part of the path, the key the rest,
        // which names the same file on the server.
        QTest::newRow("a section with a slash") << QByteArray("[5/client]\nf=aa::10\n")
                                                << QStringList{"file|5|client/f|aa|10||0|"};
        QTest::newRow("patch") << QByteArray("[c]\nlib.so_1_patch_=pp::3::base::20::lib.so\n")
                               << QStringList{"patch|c|lib.so_1_patch_|pp|3|base|20|lib.so"};
        // Entries come out in key order, not in the order written: kept was last in the ini and is
        // first here. The parser keeps mode 10 as it is; what a mode means is decided by the plan.
        QTest::newRow("deletes") << QByteArray("[delete]\nold.txt=1\nplugins=2\nkept=10\n")
                                 << QStringList{"delete|kept|10", "delete|old.txt|1", "delete|plugins|2"};
        // A command's value is a list split at commas: systems, arguments, then an optional
        // marker. The first two are split again at "::", so linux32::win32 becomes two names.
        // Without the word optional the command is required.
        QTest::newRow("commands")
            << QByteArray("[preinstall]\nprep.sh=linux32::win32, a::__HRW_DIR__/x\n"
                          "[postinstall]\nafter.sh=\"linux32\", , optional\nbare=linux32\n")
            << QStringList{"pre|prep.sh|linux32,win32|a,__HRW_DIR__/x|required",
                           "post|after.sh|linux32||optional", "post|bare|linux32||required"};
        // A refused line leaves only its section's name behind, once per line, hence three times
        // c. The reasons differ: three fields, an absolute installed name, the name
        // update.journal, and ".." as a path. The key ..%2Fx is percent-decoded by QSettings to
        // ../x before it is checked. A command with an empty value is still kept.
        QTest::newRow("lines passed over")
            << QByteArray("[c]\nthree=a::1::b\nabs=a::1::b::2::/etc/passwd\nupdate.journal=a::1\nok=a::1\n"
                          "[delete]\n..=1\n[postinstall]\n..%2Fx=linux32\nempty=\n")
            << QStringList{"file|c|ok|a|1||0|", "post|empty|||required", "invalid|c", "invalid|c", "invalid|c",
                           "invalid|delete", "invalid|postinstall"};
        // Parsing succeeds here although no file is left, because a refused line is recorded as
        // invalid rather than reported as an empty ini.
        QTest::newRow("a section outside the server's directory")
            << QByteArray("[..]\nf=a::1\n") << QStringList{"invalid|.."};
        // The patch line is well formed, so it disappears without an invalid entry. Were it
        // malformed, parsing would fail as it does for the patches in refuses_data().
        QTest::newRow("a patch outside a file section is checked, not kept")
            << QByteArray("[delete]\nx_patch_=p::1::b::2::x\ny=1\n") << QStringList{"delete|y|1"};
    }

    void parses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, lines);
        ProductIni ini;
        QString error;
        QVERIFY2(parse(text, &ini, &error), qPrintable(error));
        QCOMPARE(show(ini), lines);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QByteArray("; none\n") << "No files in product ini";
        QTest::newRow("empty sections") << QByteArray("[a]\n[b]\n") << "No files in product ini";
        // Lines are counted from 1, and the unclosed [d is the third.
        QTest::newRow("unreadable, saying where")
            << QByteArray("[c]\nf=a::1\n[d\n") << "Product ini unreadable at line 3: a section name without \"]\"";
        // A bad patch line makes the whole parse fail, even with a good file beside it, whereas a
        // bad file line is only passed over. The patch here lacks its fifth field, the installed
        // name.
        QTest::newRow("patch with four fields") << QByteArray("[c]\nf=a::1\nf_patch_=p::1::b::2\n")
                                                << "Warning: product ini contains invalid line in section c";
        QTest::newRow("patch of a file outside")
            << QByteArray("[c]\nf_patch_=p::1::b::2::../f\n") << "Warning: product ini contains invalid line in section c";
        QTest::newRow("patch in an unsafe section")
            << QByteArray("[..]\nf_patch_=p::1::b::2::f\n") << "Warning: product ini contains invalid line in section ..";
    }

    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        ProductIni ini;
        // A leftover entry from an earlier use, so that the last check proves a failed parse
        // empties the file list instead of merely not adding to it.
        ini.files.append(FileLine{});
        QString said;
        QVERIFY(!parse(text, &ini, &said));
        QCOMPARE(said, error);
        QVERIFY(ini.files.isEmpty());
    }

    void safeRelativePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "a.bin" << true;
        QTest::newRow("nested") << "plugins/libx.so" << true;
        // Dots are judged by whole path components: ..a and b..c are ordinary names, and only a
        // component that is exactly ".." is refused.
        QTest::newRow("dotted name") << "..a/b..c" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("parent inside") << "a/../../b" << false;
        QTest::newRow("parent at end") << "a/.." << false;
        // Naming the directory itself is refused too, since an entry has to name something inside
        // it.
        QTest::newRow("the directory itself") << "." << false;
        QTest::newRow("the directory, spelt longer") << "./" << false;
    }

    void safeRelativePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativePath(path), safe);
    }

    // The lookup ignores case and gives 0 for a name it does not know. A bare linux is unknown
    // because the name must carry its width.
    void osCodes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("win32") << "win32" << 1;
        QTest::newRow("Win64") << "Win64" << 2;
        QTest::newRow("LINUX32") << "LINUX32" << 3;
        QTest::newRow("linux64") << "linux64" << 4;
        QTest::newRow("mac") << "mac" << 5;
        QTest::newRow("linux") << "linux" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void osCodes()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        QCOMPARE(osCode(name), code);
    }
};

// Runs under QCoreApplication, so no display is needed. The moc file has to be included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestProductIni)
#include "tst_productini.moc"
