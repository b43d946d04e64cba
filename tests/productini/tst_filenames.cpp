// The names the system gives its own files, beside a release's.
#include "productini/filenames.h"
#include "productini/productini.h"

#include <QtTest>

class TestFileNames : public QObject
{
    Q_OBJECT
private slots:
    // Installed executable by name: the client's programs, the updater, shared libraries by
    // their complete suffix; nothing else, wherever it lies.
    void programNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("program");
        QTest::newRow("the updater") << "update" << true;
        QTest::newRow("the client") << "hrwclient_linux_x86" << true;
        QTest::newRow("the run script") << "hrwclient_runscript.sh" << true;
        QTest::newRow("a program in a directory") << "bin/QtWebEngineProcess" << true;
        QTest::newRow("a library") << "plugins/libx.so" << true;
        QTest::newRow("a versioned library") << "libfoo.so.5" << true;
        QTest::newRow("a version it does not know") << "libfoo.so.5.2" << false;
        QTest::newRow("the updater's name inside another") << "update.txt" << false;
        QTest::newRow("another script") << "foo.sh" << false;
        QTest::newRow("a directory named like a program") << "update/readme" << false;
    }

    void programNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, program);
        QCOMPARE(filenames::isProgramName(path), program);
    }

    void beside_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nested") << "plugins/libx.so" << "_old_" << "plugins/_old_libx.so";
        QTest::newRow("no directory part") << "hrwclient" << "_old_" << "_old_hrwclient";
        QTest::newRow("deeper") << "a/b/c.dat" << "p" << "a/b/pc.dat";
        QTest::newRow("absolute") << "/inst/share/x y.txt" << "_new_" << "/inst/share/_new_x y.txt";
        QTest::newRow("a dot in a directory") << "a.d/b" << "_old_" << "a.d/_old_b";
        // The directory part as QDir gives it: a name from the ini may hold "." or "//".
        QTest::newRow("a '.' component") << "/inst/a/./b" << "_new_" << "/inst/a/_new_b";
        QTest::newRow("a doubled separator") << "/inst/a//b" << "_old_" << "/inst/a/_old_b";
        QTest::newRow("at the root") << "/b" << "_old_" << "/_old_b";
    }

    void beside()
    {
        QFETCH(QString, path);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        QCOMPARE(filenames::beside(path, prefix), expected);
        if (prefix == filenames::oldPrefix)
            QCOMPARE(filenames::aside(path), expected);
        if (prefix == filenames::newPrefix)
            QCOMPARE(filenames::produced(path), expected);
    }

    void systemNames()
    {
        QCOMPARE(filenames::productIni(true), QStringLiteral("hrw_client_linux_x86.ini"));
        QCOMPARE(filenames::productIni(false), QStringLiteral("update_linux_x86.ini"));
        QCOMPARE(filenames::packed("a/b.so"), QStringLiteral("a/b.so._lzma2_"));
        QCOMPARE(filenames::signature("update_linux_x86.ini"), QStringLiteral("update_linux_x86.ini.sig"));
        QCOMPARE(filenames::partial("/s/a.bin"), QStringLiteral("/s/a.bin.partial"));
        QCOMPARE(filenames::journal, QStringLiteral("update.journal"));
        QCOMPARE(filenames::updateIni, QStringLiteral("update.ini"));
        QCOMPARE(filenames::sessionPrefix, QStringLiteral("harrowdin_temp_"));
    }

    void packedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("packed");
        QTest::newRow("packed") << "x._lzma2_" << true;
        QTest::newRow("nested") << "a.b/x.so._lzma2_" << true;
        QTest::newRow("no dot") << "x_lzma2_" << false;
        QTest::newRow("gzip after it") << "x._lzma2_.gz" << false;
        QTest::newRow("directory only") << "x._lzma2_/y" << false;
    }

    void packedNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, packed);
        QCOMPARE(filenames::isPacked(name), packed);
    }

    // The key hrw-tool gives a patch is one the updater reads as a patch line.
    void patchKeyIsAPatchLine()
    {
        const QString base = QString(128, 'a');
        const QString key = filenames::patch("lib/libx.so", base);
        QCOMPARE(key, "lib/libx.so." + QString(32, 'a') + "._patch_");
        const QByteArray ini = "[client]\nlib/libx.so._lzma2_=" + QByteArray(128, 'b') + "::9::" + QByteArray(128, 'c')
                               + "::5::lib/libx.so\n" + key.toUtf8() + "=" + QByteArray(128, 'd') + "::3::"
                               + base.toUtf8() + "::4::lib/libx.so\n";
        productini::ProductIni parsed;
        QString error;
        QVERIFY2(productini::parse(ini, &parsed, &error), qPrintable(error));
        QCOMPARE(parsed.patches.size(), 1);
        QCOMPARE(parsed.patches.first().patchName, key);
        QCOMPARE(parsed.patches.first().installedName, QStringLiteral("lib/libx.so"));
    }
};

QTEST_GUILESS_MAIN(TestFileNames)
#include "tst_filenames.moc"
