#include "productini/downloadreplacelists.h"
#include "productini/filenames.h"

#include <QtTest>

class TestReplaceEntry : public QObject
{
    Q_OBJECT
private slots:
    void targetName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("installedName");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain file") << "plugins/libx.so" << "" << "" << "plugins/libx.so";
        // The prefix goes in front of the last path component, not of the whole path, so the
        // prefixed file stays in the same directory.
        QTest::newRow("plain file, prefix") << "plugins/libx.so" << "" << "_old_" << "plugins/_old_libx.so";
        // A non-empty installed name replaces the file name completely, directory and suffix
        // included.
        QTest::newRow("installed name wins") << "libx.so.lzma" << "plugins/libx.so" << "" << "plugins/libx.so";
        QTest::newRow("installed name, prefix") << "libx.so.lzma" << "plugins/libx.so" << "_old_"
                                                << "plugins/_old_libx.so";
        // Without a slash the prefix simply starts the name.
        QTest::newRow("no directory part") << "hrwclient" << "" << "_old_" << "_old_hrwclient";
        QTest::newRow("deeper") << "a/b/c.dat" << "" << "p" << "a/b/pc.dat";
    }

    void targetName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, installedName);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        ReplaceEntry entry;
        entry.fileName = fileName;
        entry.installedName = installedName;
        // A name beside the target (the one kept aside, the one produced) is made from it.
        QCOMPARE(prefix.isEmpty() ? entry.targetName() : filenames::beside(entry.targetName(), prefix), expected);
        QCOMPARE(entry.hasInstalledName(), !installedName.isEmpty());
    }

    void hasPatch()
    {
        ReplaceEntry entry;
        // A new entry has no patch; setting the name is enough to give it one.
        QVERIFY(!entry.hasPatch());
        entry.patchName = QStringLiteral("libx.so_1_patch_");
        QVERIFY(entry.hasPatch());
    }
};

QTEST_GUILESS_MAIN(TestReplaceEntry)
#include "tst_replaceentry.moc"
