// The release section: what it must hold, what it refuses, and which release an updater that
// asked for a product and version, with a version installed, takes.
#include "productini/inifile.h"
#include "productini/productini.h"
#include "productini/releasesection.h"

#include <QtTest>

using namespace productini;

class TestReleaseSection : public QObject
{
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("expected"); // "product|version|from", or the refusal
        const QString files("[client]\na.txt=00::1\n");
        QTest::newRow("product and version") << files + "[release]\nproduct=client_linux_x86\nversion=7\n"
                                             << "client_linux_x86|7|0";
        QTest::newRow("with a downgrade permission")
            << "[release]\nproduct=update_linux_x86\nversion=7\nallow_downgrade_from=9\n" << "update_linux_x86|7|9";
        QTest::newRow("keys for later updaters are left alone")
            << "[release]\nproduct=client_linux_x86\nversion=7\nmodes=later\n" << "client_linux_x86|7|0";
        QTest::newRow("largest version") << "[release]\nproduct=p\nversion=999999999\n" << "p|999999999|0";
        QTest::newRow("no section") << files << "The release description names no product and version";
        QTest::newRow("empty section") << files + "[release]\n" << "The release description names no product and version";
        QTest::newRow("no product") << "[release]\nversion=7\n" << "The release description names no product";
        QTest::newRow("empty product") << "[release]\nproduct=\nversion=7\n" << "The release description names no product";
        QTest::newRow("no version") << "[release]\nproduct=p\n" << "The release description names no version";
        const QString notVersion("The release description's version \"%1\" is not a version number");
        for (const QString bad : {"", "0", "-7", "+7", "07", " 7", "7 ", "7a", "0x7", "7.0", "1000000000",
                                  "99999999999999999999", "\u00B2"}) {
            // Quoted, or the reader would trim the spaces.
            const QString line = "[release]\nproduct=p\nversion=\"" + bad + "\"\n";
            QTest::newRow(qPrintable(QStringLiteral("version \"%1\"").arg(bad))) << line << notVersion.arg(bad);
        }
        QTest::newRow("version as a list") << "[release]\nproduct=p\nversion=7, 8\n"
                                           << "The release description's version is not one value";
        QTest::newRow("product with fields")
            << "[release]\nproduct=client_linux_x86::3\nversion=7\n" << "The release description's product is not one value";
        // Two fields would make it a file line for an updater that does not know the section.
        QTest::newRow("version with fields") << "[release]\nproduct=p\nversion=7::7\n"
                                             << "The release description's version is not one value";
        QTest::newRow("permission not a number") << "[release]\nproduct=p\nversion=7\nallow_downgrade_from=nine\n"
                                                 << "The release description's allow_downgrade_from \"nine\" is not a version number";
        QTest::newRow("permission empty") << "[release]\nproduct=p\nversion=7\nallow_downgrade_from=\n"
                                          << "The release description's allow_downgrade_from \"\" is not a version number";
        QTest::newRow("permission with fields") << "[release]\nproduct=p\nversion=7\nallow_downgrade_from=9::9\n"
                                                << "The release description's allow_downgrade_from is not one value";
    }

    void reads()
    {
        QFETCH(QString, ini);
        QFETCH(QString, expected);
        const IniFile file = IniFile::read(ini.toLatin1());
        QVERIFY2(file.ok(), qPrintable(file.error()));
        ReleaseSection release;
        QString error;
        const bool ok = readReleaseSection(file, &release, &error);
        if (ok) {
            QCOMPARE(QStringLiteral("%1|%2|%3").arg(release.product).arg(release.version).arg(release.allowDowngradeFrom),
                     expected);
            QCOMPARE(error, QString());
        } else {
            QCOMPARE(error, expected);
            QCOMPARE(release.version, 0);
        }
    }

    // The section is none of the file sections: the ini's lines are read as before, and none
    // of it is passed over.
    void isNoFileSection()
    {
        ProductIni ini;
        QString error;
        QVERIFY(parse("[client]\na.txt=00::1\n[release]\nproduct=client_linux_x86\nversion=7\n", &ini, &error));
        QCOMPARE(ini.files.size(), 1);
        QCOMPARE(ini.invalidLines, QStringList());
        // The updater's own state file is no file of a release.
        QVERIFY(parse("[client]\nupdate.state=00::1\n", &ini, &error));
        QCOMPARE(ini.files.size(), 0);
        QCOMPARE(ini.invalidLines, QStringList{"client"});
    }

    void refusal_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("askedVersion");
        QTest::addColumn<int>("installed");
        QTest::addColumn<QString>("refusal");
        const QString down("Version %1 of %2 is older than the installed version %3, and its release description "
                           "does not permit going down from it");
        QTest::newRow("as asked") << "client_linux_x86" << 7 << 0 << "client_linux_x86" << 7 << 0 << "";
        QTest::newRow("other version") << "client_linux_x86" << 6 << 0 << "client_linux_x86" << 7 << 0
                                       << "The release description is for client_linux_x86 6, not client_linux_x86 7";
        QTest::newRow("other product") << "client_linux_x86" << 7 << 0 << "update_linux_x86" << 7 << 0
                                       << "The release description is for client_linux_x86 7, not update_linux_x86 7";
        QTest::newRow("newer than installed") << "client_linux_x86" << 7 << 0 << "client_linux_x86" << 7 << 6 << "";
        QTest::newRow("the installed one again") << "client_linux_x86" << 7 << 0 << "client_linux_x86" << 7 << 7 << "";
        QTest::newRow("older than installed") << "client_linux_x86" << 7 << 0 << "client_linux_x86" << 7 << 8
                                              << down.arg(7).arg("client_linux_x86").arg(8);
        QTest::newRow("older, permitted") << "client_linux_x86" << 7 << 8 << "client_linux_x86" << 7 << 8 << "";
        QTest::newRow("older, permitted from another") << "client_linux_x86" << 7 << 9 << "client_linux_x86" << 7 << 8
                                                       << down.arg(7).arg("client_linux_x86").arg(8);
        QTest::newRow("installed not known") << "client_linux_x86" << 7 << 0 << "client_linux_x86" << 7 << 0 << "";
        QTest::newRow("mismatch before downgrade") << "client_linux_x86" << 5 << 8 << "client_linux_x86" << 7 << 8
                                                   << "The release description is for client_linux_x86 5, not client_linux_x86 7";
    }

    void refusal()
    {
        QFETCH(QString, product);
        QFETCH(int, version);
        QFETCH(int, from);
        QFETCH(QString, asked);
        QFETCH(int, askedVersion);
        QFETCH(int, installed);
        QFETCH(QString, refusal);
        ReleaseSection release;
        release.product = product;
        release.version = version;
        release.allowDowngradeFrom = from;
        QCOMPARE(releaseRefusal(release, asked, askedVersion, installed), refusal);
    }
};

QTEST_GUILESS_MAIN(TestReleaseSection)
#include "tst_releasesection.moc"
