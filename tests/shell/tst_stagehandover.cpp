// The hand-over at the end of a stage: the next program, started with the command line the
// program it starts reads, and the notices for the client in the temporary directory.
#include "shell/stagehandover.h"

#include "messagecapture.h"
#include "settings/commandline.h"
#include "settings/configuration.h"
#include "testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

class TestStageHandover : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestEnv> m_Env;

    QString notice(const QString &name) const { return m_Env->tempDir() + "/" + name; }

private slots:
    void init() { m_Env.reset(new TestEnv); }
    void cleanup() { m_Env.reset(); }

    void startsTheNextStage_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<QString>("versionName");
        QTest::newRow("the client, after the client stage") << 1 << "3.1.2";
        QTest::newRow("the new updater, named") << 0 << "3.1.2";
        QTest::newRow("the new updater, a name Qt would take") << 0 << "-reverse";
    }

    void startsTheNextStage()
    {
        QFETCH(int, clientUpdate);
        QFETCH(QString, versionName);
        Configuration config;
        config.m_ClientUpdate = clientUpdate;
        config.m_Version = 3120;
        config.m_VersionName = versionName;
        config.m_InstallDir = m_Env->root() + "/install";
        config.m_TempDir = m_Env->tempDir() + "/harrowdin_temp_4";
        const QString record = m_Env->root() + "/record";
        QVERIFY(writeRecorder(clientUpdate ? config.m_InstallDir + "/hrwclient_runscript.sh" : config.m_TempDir + "/update",
                              record));
        MessageCapture capture;
        QVERIFY(StageHandover::startNextStage(config));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);
        const QStringList seen = recorded(record);
        if (clientUpdate) {
            QCOMPARE(seen, QStringList{config.m_InstallDir});
            return;
        }
        QCOMPARE(seen.value(0), config.m_TempDir);
        QVERIFY(capture.texts().contains("onStartNewUpdater"));
        // The new updater reads its command line as the client stage of this session.
        const UpdaterCommandLine line = UpdaterCommandLine::read(QStringList{"update"} + seen.mid(1));
        QVERIFY(line.clientStage);
        QCOMPARE(line.clientType, QString("client_linux_x86"));
        QCOMPARE(line.version, QString("3120"));
        QCOMPARE(line.versionName, versionName.startsWith('-') ? QString() : versionName);
        QCOMPARE(seen.mid(1), UpdaterCommandLine::clientStageArguments(3120, versionName));
    }

    void newUpdaterMissing()
    {
        Configuration config;
        config.m_Version = 5;
        config.m_TempDir = m_Env->tempDir() + "/harrowdin_temp_5";
        QVERIFY(QDir().mkpath(config.m_TempDir));
        QVERIFY(!StageHandover::startNextStage(config));
    }

    void rebootNotice_data()
    {
        QTest::addColumn<bool>("restartNow");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("notStored");
        QTest::newRow("restart now") << true << "hrw_force_update" << "hrw_force_update_check";
        QTest::newRow("restart later") << false << "hrw_force_update_check" << "hrw_force_update";
    }

    void rebootNotice()
    {
        QFETCH(bool, restartNow);
        QFETCH(QString, stored);
        QFETCH(QString, notStored);
        QVERIFY(writeFile(notice(stored), "stale"));
        QVERIFY(StageHandover::storeRebootNotice(restartNow));
        QCOMPARE(QFileInfo(notice(stored)).size(), 0);
        QVERIFY(!QFileInfo::exists(notice(notStored)));

        // A hard link planted under the name keeps what it names.
        QVERIFY(QFile::remove(notice(stored)));
        const QString victim = m_Env->root() + "/victim";
        QVERIFY(writeFile(victim, "precious"));
        QVERIFY(::link(QFile::encodeName(victim).constData(), QFile::encodeName(notice(stored)).constData()) == 0);
        QVERIFY(!StageHandover::storeRebootNotice(restartNow));
        QCOMPARE(readFile(victim), QByteArray("precious"));
    }

    void noticesRemovedInTheUpdaterStageOnly_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::newRow("updater stage") << 0;
        QTest::newRow("client stage") << 1;
    }

    void noticesRemovedInTheUpdaterStageOnly()
    {
        QFETCH(int, clientUpdate);
        Configuration config;
        config.m_ClientUpdate = clientUpdate;
        const QString victim = m_Env->root() + "/victim";
        QVERIFY(writeFile(victim, "precious"));
        QVERIFY(writeFile(notice("hrw_force_update"), ""));
        QVERIFY(QFile::link(victim, notice("hrw_force_update_check")));
        StageHandover::removeRebootNotices(config);
        QCOMPARE(QFileInfo::exists(notice("hrw_force_update")), clientUpdate == 1);
        QCOMPARE(QFileInfo(notice("hrw_force_update_check")).isSymLink(), clientUpdate == 1);
        // Removing the link never touched what it names.
        QCOMPARE(readFile(victim), QByteArray("precious"));
    }
};

QTEST_GUILESS_MAIN(TestStageHandover)
#include "tst_stagehandover.moc"
