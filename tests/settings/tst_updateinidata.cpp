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
    // Has to exist when a test expects get() to succeed, since a record that names a missing
    // directory is rejected.
    QString m_Session;

    static QString ini() { return UpdateIniData::updateIniPath(); }

private slots:
    void init()
    {
        // Both removals are needed: the path is normally a file, but a directory stays behind if
        // unwritableFileFails() stops at a failed check, and QFile::remove() does not delete
        // directories.
        QFile::remove(ini());
        QDir(ini()).removeRecursively();
        m_Session = m_Env.tempDir() + "/harrowdin_temp_3";
        QDir(m_Session).removeRecursively();
        QDir().mkpath(m_Session);
        // mkpath() leaves the mode to the umask, so owner-only access is set explicitly.
        QFile::setPermissions(m_Session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // init() cleans up before a test, not after the last one, and the file lies beside the test
    // program.
    void cleanupTestCase() { QFile::remove(ini()); }

    void pathIsNextToTheProgram()
    {
        QCOMPARE(ini(), QCoreApplication::applicationDirPath() + "/update.ini");
    }

    void roundTripKeepsOtherGroups()
    {
        // The foreign key "extra" sits inside [current] itself, so replacing the whole group
        // instead of single keys would fail here.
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

        // Reads the file independently of get(), so an error shared by modify() and get() cannot
        // hide.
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
        // Read loosely, these were taken as a version, continuing or removing a session.
        QTest::newRow("version with a sign") << "[current]\nversion=+5\ndir=%1\ntype=t\n";
        QTest::newRow("negative version") << "[current]\nversion=-5\ndir=%1\ntype=t\n";
        QTest::newRow("version in hex") << "[current]\nversion=0x5\ndir=%1\ntype=t\n";
        QTest::newRow("version beyond int") << "[current]\nversion=4294967301\ndir=%1\ntype=t\n";
        QTest::newRow("empty version") << "[current]\nversion=\ndir=%1\ntype=t\n";
        QTest::newRow("version as a list") << "[current]\nversion=5, 6\ndir=%1\ntype=t\n";
        QTest::newRow("version as a variant") << "[current]\nversion=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\ndir=%1\ntype=t\n";
        QTest::newRow("empty type") << "[current]\nversion=5\ndir=%1\ntype=\n";
        QTest::newRow("empty dir") << "[current]\nversion=5\ndir=\ntype=t\n";
        QTest::newRow("vanished dir") << "[current]\nversion=5\ndir=%1/gone\ntype=t\n";
    }

    void invalidRecords()
    {
        QFETCH(QString, content);
        // A null string means that no file is written; an empty one would create an empty file.
        if (!content.isNull())
            QVERIFY(writeFile(ini(), content.arg(m_Session).toUtf8()));
        // Start values that no row contains show that get() leaves its outputs alone on failure.
        // In the "empty type" row version 5 is readable, yet version must still be -1.
        int version = -1;
        QString type = "untouched", dir = "untouched", hrwdir = "untouched";
        QVERIFY(!UpdateIniData::get(&version, &type, &dir, &hrwdir));
        QCOMPARE(version, -1);
        QCOMPARE(type, QString("untouched"));
        QCOMPARE(dir, QString("untouched"));
        QCOMPARE(hrwdir, QString("untouched"));
    }

    // What the reader makes of a text: each number strictly, each malformed one named.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("values"); // hasVersion version|dir|hrwdir|type|alpha|beta|alphaRevno|proxy|streams
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("empty") << QByteArray() << "no 0|||||0|0||6" << QStringList();
        QTest::newRow("everything")
            << QByteArray("[current]\nversion=2147483647\ndir=/tmp/harrowdin_temp_1\nhrwdir=/opt/h\ntype=t\n"
                          "[Channel]\nalpha=http://a.invalid/\nBeta=true\nalphaRevno=55\n"
                          "[update]\nproxy=http://p.invalid:1\nstreams=3\n")
            << "yes 2147483647|/tmp/harrowdin_temp_1|/opt/h|t|http://a.invalid/|1|55|http://p.invalid:1|3"
            << QStringList();
        QTest::newRow("version 0 is a number") << QByteArray("[current]\nversion=0\n") << "yes 0|||||0|0||6"
                                               << QStringList();
        QTest::newRow("streams 0 and leading zeros")
            << QByteArray("[Channel]\nalphaRevno=007\n[update]\nstreams=0\n") << "no 0|||||0|7||6" << QStringList();
        QTest::newRow("every number malformed")
            << QByteArray("[current]\nversion=5x\n[Channel]\nalphaRevno=-55\n[update]\nstreams=0x10\n")
            << "no 0|||||0|0||6"
            << QStringList{"current/version \"5x\" is not a decimal number",
                           "Channel/alphaRevno \"-55\" is not a decimal number",
                           "update/streams \"0x10\" is not a decimal number"};
        QTest::newRow("beyond int, empty, a list")
            << QByteArray("[current]\nversion=2147483648\n[Channel]\nalphaRevno=\n[update]\nstreams=1, 2\n")
            << "no 0|||||0|0||6"
            << QStringList{"current/version \"2147483648\" is not a decimal number",
                           "Channel/alphaRevno \"\" is not a decimal number", "update/streams is not one plain value"};
        QTest::newRow("quoted digits are text") << QByteArray("[update]\nstreams=\"4\"\n") << "no 0|||||0|0||4"
                                                << QStringList();
        QTest::newRow("a space inside") << QByteArray("[update]\nstreams=\"4 \"\n") << "no 0|||||0|0||6"
                                        << QStringList{"update/streams \"4 \" is not a decimal number"};
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, values);
        QFETCH(QStringList, problems);
        const UpdateIni ini = UpdateIniData::parse(text);
        const QString got = QStringLiteral("%1 %2|%3|%4|%5|%6|%7|%8|%9")
                                .arg(ini.hasVersion ? "yes" : "no")
                                .arg(ini.version)
                                .arg(ini.dir, ini.hrwdir, ini.type, ini.alpha)
                                .arg(int(ini.beta))
                                .arg(ini.alphaRevno)
                                .arg(ini.proxy)
                            + QStringLiteral("|%1").arg(ini.streams);
        QCOMPARE(got, values);
        QCOMPARE(ini.problems, problems);
    }

    // A value not taken is said in the log, with the file and the reason.
    void loadLogsWhatItDoesNotTake()
    {
        QVERIFY(writeFile(ini(), "[update]\nstreams=3x\nproxy=http://p.invalid:1\n"));
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("update.ini " + ini() + " value not taken: update/streams \"3x\" is not a decimal number"));
        UpdateIni read;
        QVERIFY(UpdateIniData::load(ini(), &read));
        QCOMPARE(read.streams, 6);
        QCOMPARE(read.proxy, QString("http://p.invalid:1"));
    }

    void emptyInstallDirIsValidAndNullPointersAreFine()
    {
        // An empty hrwdir is accepted, unlike an empty dir or type.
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
        // cleanupTestCase() could not delete this directory with QFile::remove().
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
        // An empty list stands for a deleted file, so the two "no groups" rows expect exists() to
        // be false. The list comparison below also depends on the order of the groups.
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
        // Version and directories are copied as they are; only the type changes, from
        // update_linux_x86 to client_linux_x86.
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
        // init() has removed update.ini, so there is no record to copy, and the failed call must
        // not leave a partial file in the session directory.
        QVERIFY(!UpdateIniData::modifyTempIni(m_Session));
        QVERIFY(!QFile::exists(m_Session + "/update.ini"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
