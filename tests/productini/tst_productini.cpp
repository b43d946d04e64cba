// The product ini's format: what each kind of line becomes, and what is passed over or refused.
#include "productini/productini.h"

#include <QtTest>

using namespace productini;

namespace {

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
    for (const QString &e : ini.executables)
        out << "executable|" + e;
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
        QTest::newRow("plain and packed files")
            << QByteArray("[client]\nhrwclient=aa::10\nlib.so._lzma2_=bb::4::cc::20::lib.so\n")
            << QStringList{"file|client|hrwclient|aa|10||0|", "file|client|lib.so._lzma2_|bb|4|cc|20|lib.so"};
        // As QSettings reads it: the section is the first part of the path, the key the rest,
        // which names the same file on the server.
        QTest::newRow("a section with a slash") << QByteArray("[5/client]\nf=aa::10\n")
                                                << QStringList{"file|5|client/f|aa|10||0|"};
        QTest::newRow("patch") << QByteArray("[c]\nlib.so_1_patch_=pp::3::base::20::lib.so\n")
                               << QStringList{"patch|c|lib.so_1_patch_|pp|3|base|20|lib.so"};
        QTest::newRow("deletes") << QByteArray("[delete]\nold.txt=1\nplugins=2\nkept=10\n")
                                 << QStringList{"delete|kept|10", "delete|old.txt|1", "delete|plugins|2"};
        QTest::newRow("commands")
            << QByteArray("[preinstall]\nprep.sh=linux32::win32, a::__HRW_DIR__/x\n"
                          "[postinstall]\nafter.sh=\"linux32\", , optional\nbare=linux32\n")
            << QStringList{"pre|prep.sh|linux32,win32|a,__HRW_DIR__/x|required",
                           "post|after.sh|linux32||optional", "post|bare|linux32||required"};
        QTest::newRow("lines passed over")
            << QByteArray("[c]\nthree=a::1::b\nabs=a::1::b::2::/etc/passwd\nupdate.journal=a::1\nok=a::1\n"
                          "[delete]\n..=1\n[postinstall]\n..%2Fx=linux32\nempty=\n")
            << QStringList{"file|c|ok|a|1||0|", "post|empty|||required", "invalid|c", "invalid|c", "invalid|c",
                           "invalid|delete", "invalid|postinstall"};
        QTest::newRow("a section outside the server's directory")
            << QByteArray("[..]\nf=a::1\n") << QStringList{"invalid|.."};
        // Neither installs or deletes one path twice.
        QTest::newRow("a delete line that keeps what a file line installs")
            << QByteArray("[c]\nf=a::1\n[delete]\nf=10\n") << QStringList{"file|c|f|a|1||0|", "delete|f|10"};
        QTest::newRow("a directory deleted while the release installs into it")
            << QByteArray("[c]\nhrw_install/7/run.sh=a::1\n[delete]\nhrw_install=2\n")
            << QStringList{"file|c|hrw_install/7/run.sh|a|1||0|", "delete|hrw_install|2"};
        QTest::newRow("two patches for one installed file")
            << QByteArray("[c]\nx.gz=a::1::d::2::x\nx_1_patch_=p::1::b1::2::x\nx_2_patch_=q::1::b2::2::x\n")
            << QStringList{"file|c|x.gz|a|1|d|2|x", "patch|c|x_1_patch_|p|1|b1|2|x", "patch|c|x_2_patch_|q|1|b2|2|x"};
        QTest::newRow("a line passed over claims nothing")
            << QByteArray("[c]\nf=a::1::x\n[d]\nf=b::2\n") << QStringList{"file|d|f|b|2||0|", "invalid|c"};
        QTest::newRow("a patch outside a file section is checked, not kept")
            << QByteArray("[delete]\nx_patch_=p::1::b::2::x\ny=1\n") << QStringList{"delete|y|1"};
        // Every mode is known; the release tool writes 1 and 2.
        QTest::newRow("every delete mode")
            << QByteArray("[delete]\na=0\nb=9\nc=10\nd=11\ne=12\nf=13\n")
            << QStringList{"delete|a|0", "delete|b|9", "delete|c|10", "delete|d|11", "delete|e|12", "delete|f|13"};
        QTest::newRow("the largest sizes, and an empty file")
            << QByteArray("[c]\nbig=a::9223372036854775807::d::9223372036854775807::big.out\nempty=e::0\n"
                          "big_patch_=p::9223372036854775807::b::0::big.out\n")
            << QStringList{"file|c|big|a|9223372036854775807|d|9223372036854775807|big.out", "file|c|empty|e|0||0|",
                           "patch|c|big_patch_|p|9223372036854775807|b|0|big.out"};
        QTest::newRow("executables, by installed path")
            << QByteArray("[c]\nbin/helper=a::1\nlib.gz=b::1::d::2::lib/x.so\nplain=e::1\n"
                          "[executable]\nbin/helper=1\nlib/x.so=1\n")
            << QStringList{"file|c|bin/helper|a|1||0|", "file|c|lib.gz|b|1|d|2|lib/x.so", "file|c|plain|e|1||0|",
                           "executable|bin/helper", "executable|lib/x.so"};
        // As an updater of before passes over every line of the section.
        QTest::newRow("executable lines passed over")
            << QByteArray("[c]\nf=a::1\ng=a::1\nh=a::1\n[executable]\n..=1\nf=2\ng=1::1\nh=1\nmissing=1\n")
            << QStringList{"file|c|f|a|1||0|", "file|c|g|a|1||0|", "file|c|h|a|1||0|", "executable|h",
                           "invalid|executable", "invalid|executable", "invalid|executable", "invalid|executable"};
        QTest::newRow("leading zeros are still decimal") << QByteArray("[c]\nf=a::010\n")
                                                         << QStringList{"file|c|f|a|10||0|"};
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
        QTest::newRow("unreadable, saying where")
            << QByteArray("[c]\nf=a::1\n[d\n") << "Product ini unreadable at line 3: a section name without \"]\"";
        QTest::newRow("patch with four fields") << QByteArray("[c]\nf=a::1\nf_patch_=p::1::b::2\n")
                                                << "Warning: product ini contains invalid line in section c";
        QTest::newRow("patch of a file outside")
            << QByteArray("[c]\nf_patch_=p::1::b::2::../f\n") << "Warning: product ini contains invalid line in section c";
        QTest::newRow("patch in an unsafe section")
            << QByteArray("[..]\nf_patch_=p::1::b::2::f\n") << "Warning: product ini contains invalid line in section ..";
        // One path of the installation, twice: the refusal names both lines.
        QTest::newRow("a plain file and a packed one for one target")
            << QByteArray("[c]\nlib.so._lzma2_=p::1::d::2::lib.so\nlib.so=d::2\n")
            << "Product ini refused at line 3: it installs lib.so, as line 2 does";
        QTest::newRow("two sections installing one file")
            << QByteArray("[b]\nf=a::1\n[a]\nf=b::2\n")
            << "Product ini refused at line 4: it installs f, as line 2 does";
        QTest::newRow("two packed files with one installed name")
            << QByteArray("[c]\nx.gz=a::1::d::2::sub/x\ny.gz=b::1::d::2::sub/x\n")
            << "Product ini refused at line 3: it installs sub/x, as line 2 does";
        QTest::newRow("one target spelt two ways")
            << QByteArray("[c]\nsub/./x=a::1\n[c%2Fsub]\nx=b::2\n")
            << "Product ini refused at line 4: it installs sub/x, as line 2 does";
        QTest::newRow("a delete line after the file line")
            << QByteArray("[c]\nf=a::1\n[delete]\nf=1\n")
            << "Product ini refused at line 4: it deletes f, which line 2 installs";
        QTest::newRow("a delete line before the file line")
            << QByteArray("[delete]\nlib.so=12\n[c]\nlib.so._lzma2_=p::1::d::2::lib.so\n")
            << "Product ini refused at line 4: it installs lib.so, which line 2 deletes";
        QTest::newRow("a directory deleted while installed as a file")
            << QByteArray("[c]\nplugins=a::1\n[delete]\nplugins=2\n")
            << "Product ini refused at line 4: it deletes plugins, which line 2 installs";
        QTest::newRow("two delete lines for one path")
            << QByteArray("[delete]\nold/x=1\nold/./x=2\n")
            << "Product ini refused at line 3: it deletes old/x, as line 2 does";
    }

    // A number that is not plain decimal digits in its range refuses the whole ini, naming its
    // line: read loosely it would be 0 or its leading digits, and a size of 0 makes a digest
    // check of a file of any length the only guard.
    void refusesMalformedNumbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const auto size = [](int line, const char *what, const char *text) {
            return QStringLiteral("Product ini refused at line %1: its %2 \"%3\" is not a byte count")
                .arg(line)
                .arg(QLatin1String(what), QLatin1String(text));
        };
        const struct
        {
            const char *name;
            const char *text;
        } bad[] = {{"empty", ""},
                   {"a minus sign", "-1"},
                   {"a plus sign", "+1"},
                   {"a space inside", "1 0"},
                   {"hex", "0x10"},
                   {"trailing garbage", "10k"},
                   {"a decimal point", "1.5"},
                   {"an exponent", "1e3"},
                   {"beyond qint64", "9223372036854775808"},
                   {"far beyond qint64", "99999999999999999999999"},
                   {"other digits", "\xd9\xa1"}};
        for (const auto &b : bad) {
            const QByteArray n(b.text);
            QTest::addRow("plain file size, %s", b.name)
                << QByteArray("[c]\nok=a::1\nf=a::" + n + "\n") << size(3, "size", b.text);
            QTest::addRow("packed file size, %s", b.name)
                << QByteArray("[c]\nf.gz=a::" + n + "::d::2::f\n") << size(2, "size", b.text);
            QTest::addRow("installed size, %s", b.name)
                << QByteArray("[c]\nf.gz=a::1::d::" + n + "::f\n") << size(2, "installed size", b.text);
            QTest::addRow("patch size, %s", b.name)
                << QByteArray("[c]\nf.gz=a::1::d::2::f\nf_patch_=p::" + n + "::b::2::f\n")
                << size(3, "patch size", b.text);
            QTest::addRow("base size, %s", b.name)
                << QByteArray("[c]\nf.gz=a::1::d::2::f\nf_patch_=p::1::b::" + n + "::f\n")
                << size(3, "base size", b.text);
            QTest::addRow("delete mode, %s", b.name)
                << QByteArray("[c]\nf=a::1\n[delete]\nold=" + n + "\n")
                << QStringLiteral("Product ini refused at line 4: its mode \"%1\" is not one of the delete "
                                  "section's (0 to 13)")
                       .arg(QLatin1String(b.text));
        }
        // QSettings trims the value; a space inside a field stays and is refused.
        QTest::newRow("a space before a size")
            << QByteArray("[c]\nf=a:: 1\n") << size(2, "size", " 1");
        QTest::newRow("a delete mode beyond the known ones")
            << QByteArray("[delete]\nold=14\n")
            << "Product ini refused at line 2: its mode \"14\" is not one of the delete section's (0 to 13)";
        QTest::newRow("a delete mode that is a list")
            << QByteArray("[delete]\nold=1, 2\n")
            << "Product ini refused at line 2: its mode \"\" is not one of the delete section's (0 to 13)";
        // Checked before the path: an unsafe line with a bad number refuses, not passes over.
        QTest::newRow("an unsafe delete line with a bad mode")
            << QByteArray("[delete]\n..=x\n")
            << "Product ini refused at line 2: its mode \"x\" is not one of the delete section's (0 to 13)";
        QTest::newRow("a patch in the delete section with a bad size")
            << QByteArray("[delete]\nx_patch_=p::1::b::-2::x\ny=1\n") << size(2, "base size", "-2");
    }

    void refusesMalformedNumbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        ProductIni ini;
        ini.files.append(FileLine{});
        QString said;
        QVERIFY(!parse(text, &ini, &said));
        QCOMPARE(said, error);
        QVERIFY(ini.files.isEmpty());
        QVERIFY(ini.deletes.isEmpty());
        QVERIFY(ini.patches.isEmpty());
    }

    void deleteModes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        for (int m = 0; m <= 13; ++m)
            QTest::addRow("%d", m) << QString::number(m) << m;
        QTest::newRow("14") << "14" << -1;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("beyond int") << "4294967298" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("word") << "keep" << -1;
    }

    void deleteModes()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QCOMPARE(deleteMode(text), mode);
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
