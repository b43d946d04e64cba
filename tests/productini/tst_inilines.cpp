// The product ini's writer against its reader: every kind of line, written as hrw-tool
// writes it (QSettings), reads back as it went in.
#include "productini/filenames.h"
#include "productini/inilines.h"
#include "productini/productini.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace productini;

namespace {

const QString d1(128, 'a'), d2(128, 'b'), d3(128, 'c');

QString text(const IniLine &line)
{
    const QString value = line.value.type() == QVariant::StringList ? line.value.toStringList().join('|')
                                                                     : line.value.toString();
    return line.section + '/' + line.key + '=' + value;
}

QByteArray written(const QList<IniLine> &lines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.ini");
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const IniLine &line : lines)
            settings.setValue(line.section + '/' + line.key, line.value);
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestIniLines : public QObject
{
    Q_OBJECT
private slots:
    // The value text of each kind, as the updaters in the field read it.
    void lineText_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << text(lineOf(FileLine{"client", "a b/c.txt", d1, 12, {}, 0, {}}))
                               << "client/a b/c.txt=" + d1 + "::12";
        QTest::newRow("packed") << text(lineOf(FileLine{"client", filenames::packed("lib/x.so"), d1, 7, d2, 30, "lib/x.so"}))
                                << "client/lib/x.so._lzma2_=" + d1 + "::7::" + d2 + "::30::lib/x.so";
        QTest::newRow("patch") << text(lineOf(PatchEntry{"client", filenames::patch("lib/x.so", d3), d1, 5, "lib/x.so", d3, 29}))
                               << "client/lib/x.so." + d3.left(32) + "._patch_=" + d1 + "::5::" + d3 + "::29::lib/x.so";
        QTest::newRow("delete a file") << text(lineOf(DeleteLine{"old.txt", 1})) << "delete/old.txt=1";
        QTest::newRow("delete a directory") << text(lineOf(DeleteLine{"hrw_install", 2})) << "delete/hrw_install=2";
        QTest::newRow("command") << text(lineOf(CommandLine{"hrw_install/7/setup.sh", {"linux32"}, {"a", "b=c"}, true}, false))
                                 << "preinstall/hrw_install/7/setup.sh=linux32|a::b=c";
        QTest::newRow("command without arguments") << text(lineOf(CommandLine{"s.sh", {"linux32"}, {}, true}, true))
                                                   << "postinstall/s.sh=linux32";
        QTest::newRow("optional command") << text(lineOf(CommandLine{"s.sh", {"linux32"}, {"done"}, false}, true))
                                          << "postinstall/s.sh=linux32|done|optional";
        QTest::newRow("optional command without arguments") << text(lineOf(CommandLine{"s.sh", {"linux32"}, {}, false}, true))
                                                            << "postinstall/s.sh=linux32||optional";
    }

    void lineText()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(line, expected);
    }

    // Written with QSettings and parsed as the updater parses it, every line comes back.
    void roundTrip()
    {
        const QList<FileLine> files{{"client", "a b/c.txt", d1, 12, {}, 0, {}},
                                    {"client", filenames::packed("lib/x.so"), d1, 7, d2, 30, "lib/x.so"},
                                    {"client", "hrw_install/7/s.sh", d2, 3, {}, 0, {}}};
        const QList<PatchEntry> patches{{"client", filenames::patch("lib/x.so", d3), d1, 5, "lib/x.so", d3, 29}};
        const QList<DeleteLine> deletes{{"hrw_install", 2}, {"old.txt", 1}, {"kept", 12}};
        const QList<CommandLine> pre{{"hrw_install/7/s.sh", {"linux32", "win32"}, {"a", "b=__HRW_DIR__/x"}, true}};
        const QList<CommandLine> post{{"hrw_install/7/s.sh", {"linux32"}, {}, false}};
        QList<IniLine> lines;
        for (const FileLine &f : files)
            lines << lineOf(f);
        for (const PatchEntry &p : patches)
            lines << lineOf(p);
        for (const DeleteLine &d : deletes)
            lines << lineOf(d);
        for (const CommandLine &c : pre)
            lines << lineOf(c, false);
        for (const CommandLine &c : post)
            lines << lineOf(c, true);

        ProductIni ini;
        QString error;
        QVERIFY2(parse(written(lines), &ini, &error), qPrintable(error));
        QVERIFY(ini.invalidLines.isEmpty());
        // The reader lists sections and keys sorted, as QSettings does.
        QCOMPARE(ini.files.size(), files.size());
        for (const FileLine &f : files) {
            const auto it = std::find_if(ini.files.cbegin(), ini.files.cend(), [&](const FileLine &g) { return g.name == f.name; });
            QVERIFY2(it != ini.files.cend(), qPrintable(f.name));
            QCOMPARE(text(lineOf(*it)), text(lineOf(f)));
        }
        QCOMPARE(ini.patches.size(), 1);
        QCOMPARE(text(lineOf(ini.patches.first())), text(lineOf(patches.first())));
        QCOMPARE(ini.deletes.size(), deletes.size());
        for (const DeleteLine &d : ini.deletes)
            QVERIFY(std::any_of(deletes.cbegin(), deletes.cend(), [&](const DeleteLine &e) { return e.path == d.path && e.mode == d.mode; }));
        QCOMPARE(ini.preInstall.size(), 1);
        QCOMPARE(ini.preInstall.first().args, pre.first().args);
        QCOMPARE(ini.preInstall.first().osNames, pre.first().osNames);
        QVERIFY(ini.preInstall.first().required);
        QCOMPARE(ini.postInstall.size(), 1);
        // No arguments stay no arguments: the updater would otherwise pass an empty one.
        QCOMPARE(ini.postInstall.first().args, QStringList());
        QVERIFY(!ini.postInstall.first().required);
    }
};

QTEST_GUILESS_MAIN(TestIniLines)
#include "tst_inilines.moc"
