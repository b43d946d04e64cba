#include "settings/updateinidata.h"

#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestUpdateIniData : public QObject
{
    Q_OBJECT
    TestEnv m_Env;
    QString m_Session;

    static QString ini() { return UpdateIniData::updateIniPath(); }

private slots:
    void init()
    {
        QFile::remove(ini());
        QDir(ini()).removeRecursively();
        m_Session = m_Env.tempDir() + "/harrowdin_temp_3";
        QDir(m_Session).removeRecursively();
        QDir().mkpath(m_Session);
        QFile::setPermissions(m_Session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void cleanupTestCase() { QFile::remove(ini()); }

    void pathIsNextToTheProgram()
    {
        QCOMPARE(ini(), QCoreApplication::applicationDirPath() + "/update.ini");
    }

    void roundTripKeepsOtherGroups()
    {
        QVERIFY(writeFile(ini(), "[Channel]\nbeta=true\nmine=1\n[update]\nproxy=http://p:1\n"
                                 "[current]\nextra=keep\n"));
        QVERIFY(UpdateIniData::modify(77, m_Session, "/opt/hrw", "update_linux_x86"));

        int version = 0;
        QString type, dir, hrwdir;
        QVERIFY(UpdateIniData::get(&version, &type, &dir, &hrwdir));
        QCOMPARE(version, 77);
        QCOMPARE(type, QString("update_linux_x86"));
        QCOMPARE(dir, m_Session);
        QCOMPARE(hrwdir, QString("/opt/hrw"));

        QSettings s(ini(), QSettings::IniFormat);
        QCOMPARE(s.value("Channel/beta").toString(), QString("true"));
        QCOMPARE(s.value("Channel/mine").toInt(), 1);
        QCOMPARE(s.value("update/proxy").toString(), QString("http://p:1"));
        QCOMPARE(s.value("current/extra").toString(), QString("keep"));
        QCOMPARE(s.value("current/version").toString(), QString("77"));
    }

    void invalidRecords_data()
    {
        QTest::addColumn<QString>("content");
        QTest::newRow("no file") << QString();
        QTest::newRow("no version") << "[current]\ndir=%1\ntype=t\n";
        QTest::newRow("version not a number") << "[current]\nversion=12a\ndir=%1\ntype=t\n";
        QTest::newRow("empty type") << "[current]\nversion=5\ndir=%1\ntype=\n";
        QTest::newRow("empty dir") << "[current]\nversion=5\ndir=\ntype=t\n";
        QTest::newRow("vanished dir") << "[current]\nversion=5\ndir=%1/gone\ntype=t\n";
    }

    void invalidRecords()
    {
        QFETCH(QString, content);
        if (!content.isNull())
            QVERIFY(writeFile(ini(), content.arg(m_Session).toUtf8()));
        int version = -1;
        QString type = "untouched", dir = "untouched", hrwdir = "untouched";
        QVERIFY(!UpdateIniData::get(&version, &type, &dir, &hrwdir));
        QCOMPARE(version, -1);
        QCOMPARE(type, QString("untouched"));
        QCOMPARE(dir, QString("untouched"));
        QCOMPARE(hrwdir, QString("untouched"));
    }

    void emptyInstallDirIsValidAndNullPointersAreFine()
    {
        QVERIFY(writeFile(ini(), QString("[current]\nversion=5\ndir=%1\nhrwdir=\ntype=t\n").arg(m_Session).toUtf8()));
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        QString hrwdir = "x";
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, &hrwdir));
        QVERIFY(hrwdir.isEmpty());
    }

    void unwritableFileFails()
    {
        // A directory where the file should be cannot be written, even by root.
        QVERIFY(QDir().mkpath(ini()));
        QVERIFY(!UpdateIniData::modify(1, m_Session, "/opt", "t"));
        QVERIFY(QDir(ini()).removeRecursively());
    }

    // Only the program's own group goes; the file only when nothing else is left in it.
    void removeCurrent_data()
    {
        QTest::addColumn<QString>("content"); // null: no file
        QTest::addColumn<QStringList>("groupsLeft"); // null: no file afterwards
        QTest::newRow("only the session") << "[current]\nversion=5\ndir=/x\ntype=t\n" << QStringList();
        QTest::newRow("channel and proxy stay")
            << "[Channel]\nalpha=http://a.example/\n[current]\nversion=5\n[update]\nproxy=http://p:1\n"
            << QStringList{"Channel", "update"};
        QTest::newRow("no session recorded") << "[update]\nstreams=3\n" << QStringList{"update"};
        QTest::newRow("no file") << QString() << QStringList();
    }

    void removeCurrent()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, groupsLeft);
        if (!content.isNull())
            QVERIFY(writeFile(ini(), content.toUtf8()));
        QVERIFY(UpdateIniData::removeCurrent());
        QCOMPARE(QFileInfo::exists(ini()), !groupsLeft.isEmpty());
        QCOMPARE(QSettings(ini(), QSettings::IniFormat).childGroups(), groupsLeft);
    }

    void tempIniNamesTheClientPackage()
    {
        QVERIFY(UpdateIniData::modify(90, m_Session, "/opt/hrw", "update_linux_x86"));
        QVERIFY(UpdateIniData::modifyTempIni(m_Session));
        QSettings s(m_Session + "/update.ini", QSettings::IniFormat);
        QCOMPARE(s.value("current/version").toInt(), 90);
        QCOMPARE(s.value("current/dir").toString(), m_Session);
        QCOMPARE(s.value("current/hrwdir").toString(), QString("/opt/hrw"));
        QCOMPARE(s.value("current/type").toString(), QString("client_linux_x86"));
    }

    // A link planted under the name of update.ini, in the installation or in the session, is
    // neither followed nor replaced, and what it points at is never written; nor is a file of
    // someone else's.
    void plantedNames_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("inSession");
        for (const char *planted : {"link", "hard link", "another user's file"}) {
            QTest::addRow("%s in the installation", planted) << planted << false;
            QTest::addRow("%s in the session", planted) << planted << true;
        }
    }

    void plantedNames()
    {
        QFETCH(QString, planted);
        QFETCH(bool, inSession);
        const QString victim = m_Env.root() + "/victim.ini";
        const QByteArray record = QString("[current]\nversion=5\ndir=%1\nhrwdir=/v\ntype=t\n[update]\nstreams=2\n")
                                      .arg(m_Session)
                                      .toUtf8();
        QVERIFY(writeFile(victim, record));
        if (inSession)
            QVERIFY(UpdateIniData::modify(90, m_Session, "/opt/hrw", "update_linux_x86"));
        const QString name = inSession ? m_Session + "/update.ini" : ini();
        const QByteArray nameBytes = QFile::encodeName(name), victimBytes = QFile::encodeName(victim);
        if (planted == "link")
            QVERIFY(QFile::link(victim, name));
        else if (planted == "hard link")
            QVERIFY(::link(victimBytes.constData(), nameBytes.constData()) == 0);
        else if (!writeFile(name, record) || ::chown(nameBytes.constData(), 65534, 65534) != 0)
            QSKIP("only root can give a file to another user");

        const auto untouched = [&] {
            QCOMPARE(readFile(victim), record);
            QCOMPARE(readFile(name), record);
            QCOMPARE(QFileInfo(name).isSymLink(), planted == "link");
            struct stat st;
            QCOMPARE(::lstat(nameBytes.constData(), &st), 0);
            QCOMPARE(int(st.st_nlink), planted == "hard link" ? 2 : 1);
        };
        if (inSession) {
            QVERIFY(!UpdateIniData::modifyTempIni(m_Session));
            untouched();
            QVERIFY(!UpdateIniData::removeCurrent(name));
            untouched();
            return;
        }
        QVERIFY(!UpdateIniData::modify(77, m_Session, "/opt/hrw", "update_linux_x86"));
        untouched();
        QVERIFY(!UpdateIniData::removeCurrent());
        untouched();
        // Nor is the record it holds taken for the session's.
        QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        bool read = false;
        QVERIFY(!UpdateIniData::read(ini(), [&](QSettings &) { read = true; }));
        QVERIFY(!read);
        untouched();
    }

    void tempIniNeedsAValidRecord()
    {
        QVERIFY(!UpdateIniData::modifyTempIni(m_Session));
        QVERIFY(!QFile::exists(m_Session + "/update.ini"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
