#include "shell/processtools.h"
#include "messagecapture.h"
#include "testenv.h"

#include <QDir>
#include <QtTest>

class TestProcessTools : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each data row, so texts() begins empty and index 0 is the first
    // message of that row.
    void init() { m_Capture.reset(new MessageCapture); }

    void cleanup() { m_Capture.reset(); }

    void startsTheNewUpdater_data()
    {
        QTest::addColumn<QString>("sessionName");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("with version name") << "harrowdin_temp_0"
                                           << QStringList{"--clientupdate", "client_linux_x86", "3120", "3.1.2"};
        QTest::newRow("without version name") << "harrowdin_temp_1"
                                              << QStringList{"--clientupdate", "client_linux_x86", "3120", "#"};
        QTest::newRow("spaces in path and name") << "session dir"
                                                 << QStringList{"--clientupdate", "client_linux_x86", "7", "3.1 beta"};
    }

    void startsTheNewUpdater()
    {
        QFETCH(QString, sessionName);
        QFETCH(QStringList, arguments);
        TestEnv env;
        const QString dir = env.tempDir() + "/" + sessionName;
        const QString record = env.root() + "/record";
        QVERIFY(writeRecorder(dir + "/update", record));

        QVERIFY(ProcessTools::startClientUpdater(dir, arguments));

        // The helper returns without waiting for the script, so the record file is the sign that
        // it ran.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);
        // The session directory has to come first, then the arguments unsplit: "3.1 beta" stays
        // one entry.
        QCOMPARE(recorded(record), QStringList{dir} + arguments);
        QVERIFY(m_Capture->texts().contains(QString("starting \"%1/update\"").arg(dir)));
    }

    // A start that fails is told to the caller, who keeps the session for the next attempt.
    void failedStartIsReported_data()
    {
        QTest::addColumn<QString>("program"); // what stands at the session's "update"
        QTest::newRow("missing") << "";
        QTest::newRow("not executable") << "file";
        QTest::newRow("a directory") << "dir";
    }

    void failedStartIsReported()
    {
        QFETCH(QString, program);
        TestEnv env;
        const QString dir = env.tempDir() + "/harrowdin_temp_0";
        QDir().mkpath(dir);
        // If this script ran after all, it would leave a "started" file, which the last check
        // looks for.
        if (program == "file")
            QVERIFY(writeFile(dir + "/update", "#!/bin/sh\necho started > " + QFile::encodeName(dir) + "/started\n"));
        else if (program == "dir")
            QVERIFY(QDir().mkpath(dir + "/update"));

        QVERIFY(!ProcessTools::startClientUpdater(dir, {"--clientupdate", "client_linux_x86", "1", "#"}));
        if (program.isEmpty())
            QVERIFY2(m_Capture->texts().contains(QString("Failed to find \"%1/update\"").arg(dir)),
                     qPrintable(m_Capture->texts().join('\n')));
        // The missing program is checked by its own message above, so that row passes here without
        // "started false".
        QVERIFY(m_Capture->texts().contains("started false") || program.isEmpty());
        QVERIFY(!QFileInfo::exists(dir + "/started"));
    }

    void startsTheClientRunScript_data()
    {
        QTest::addColumn<QString>("installName");
        QTest::newRow("plain") << "harrowdin";
        QTest::newRow("spaces") << "My Games/Harrowdin 3";
    }

    void startsTheClientRunScript()
    {
        QFETCH(QString, installName);
        TestEnv env;
        const QString dir = env.root() + "/" + installName;
        const QString record = env.root() + "/record";
        QVERIFY(writeRecorder(dir + "/hrwclient_runscript.sh", record));

        ProcessTools::startHrwClient(dir);

        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);
        QCOMPARE(recorded(record), QStringList{dir});
        // value(0) gives an empty string when nothing was logged, so the comparison fails instead
        // of reading past the end.
        QCOMPARE(m_Capture->texts().value(0), QString("startHrwClient"));
    }

private:
    QScopedPointer<MessageCapture> m_Capture;
};

QTEST_GUILESS_MAIN(TestProcessTools)
#include "tst_processtools.moc"
