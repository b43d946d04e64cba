/*
 * Checks when LogFile writes a log, what its lines look like, and which directories and files it
 * refuses to use. Tests that open a log first create their own TestEnv, then the marker file
 * hrw_update_log if logging is wanted, and only then the LogFile. They go through open(), write()
 * and close() and read the result back from harrowdin_update_log in the temporary directory. The
 * last test writes from several threads into one shared LogFile.
 */
#include "shell/logfile.h"

#include "testenv.h"

#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <vector>

class TestLogFile : public QObject
{
    Q_OBJECT

    static QStringList logFiles(const TestEnv &env)
    {
        // Gives an empty list when the directory does not exist. Links to files are listed too,
        // which matters in plantedNamesAreNotWrittenThrough().
        return QDir(env.tempDir() + "/harrowdin_update_log").entryList(QDir::Files);
    }

private slots:
    void fileName()
    {
        const QDateTime start(QDate(2017, 5, 4), QTime(12, 30, 15));
        QCOMPARE(LogFile::logFileName(start), QString("update__2017-05-04__12_30_15.log"));
    }

    void withoutMarkerNothingIsWritten()
    {
        TestEnv env;
        LogFile log;
        // The flag is checked before open() here and in linesAndLevels(), so it must already
        // reflect the marker once the LogFile exists.
        QVERIFY(!s_LogEnabled);
        log.open();
        log.write(QtDebugMsg, "lost");
        QVERIFY(!QFileInfo::exists(env.tempDir() + "/harrowdin_update_log"));
    }

    void linesAndLevels()
    {
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        LogFile log;
        QVERIFY(s_LogEnabled);
        log.open();
        const QStringList files = logFiles(env);
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$").match(files[0]).hasMatch());

        log.write(QtDebugMsg, "Starting update");
        log.write(QtWarningMsg, "careful");
        log.write(QtCriticalMsg, "bad");
        log.write(QtInfoMsg, "fyi");
        // A line break inside a message is kept, so this one call yields two lines, and only the
        // first carries time and level.
        log.write(QtDebugMsg, "two\nlines");
        log.close();
        // Writing to a closed log must be harmless and leave no trace in the file.
        log.write(QtDebugMsg, "after close");

        const QString text = QString::fromLocal8Bit(readFile(env.tempDir() + "/harrowdin_update_log/" + files[0]));
        const QStringList lines = text.split('\n');
        QCOMPARE(lines.size(), 7); // six lines and the empty rest after the last break
        const QStringList levels = {"Debug", "Warning", "Critical", "Info", "Debug"};
        const QStringList texts = {"Starting update", "careful", "bad", "fyi", "two"};
        for (int i = 0; i < levels.size(); ++i) {
            // The time stamp takes 23 characters: 10 for the date, a space, 8 for the time, a
            // colon and 3 for milliseconds. The rest is level and text, each after a bar between
            // tabs.
            QCOMPARE(lines[i].mid(23), "\t|\t" + levels[i] + "\t|\t" + texts[i]);
            QVERIFY(QDateTime::fromString(lines[i].left(23), "yyyy-MM-dd hh:mm:ss:zzz").isValid());
        }
        QCOMPARE(lines[5], QString("lines"));
        QVERIFY(!text.contains("after close"));
    }

    void unopenableFileDropsMessages()
    {
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        // A plain file where the log directory belongs: neither directory nor file can be made.
        QVERIFY(writeFile(env.tempDir() + "/harrowdin_update_log", "in the way"));
        LogFile log;
        log.open();
        // After a failed open(), write() and close() must still be callable and leave the blocking
        // file as it was.
        log.write(QtDebugMsg, "dropped");
        log.close();
        QCOMPARE(readFile(env.tempDir() + "/harrowdin_update_log"), QByteArray("in the way"));
    }

    // Anyone can create the marker and names in a shared temporary directory: the log goes
    // only into a directory of ours alone, and never through a planted link.
    void plantedNamesAreNotWrittenThrough_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("logged");
        QTest::newRow("nothing: a private directory is made") << "" << true;
        QTest::newRow("link under the file's name") << "file link" << false;
        QTest::newRow("link under the directory's name") << "directory link" << false;
        QTest::newRow("directory writable by others") << "open directory" << false;
        QTest::newRow("own private directory") << "private directory" << true;
    }

    void plantedNamesAreNotWrittenThrough()
    {
        QFETCH(QString, planted);
        QFETCH(bool, logged);
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        const QString logDir = env.tempDir() + "/harrowdin_update_log";
        const QString victimDir = env.root() + "/victim";
        const QString victim = victimDir + "/file";
        QVERIFY(writeFile(victim, "mine"));
        if (planted == "directory link") {
            QVERIFY(QFile::link(victimDir, logDir));
        } else if (!planted.isEmpty()) {
            // The "file link" row comes through here as well and gets a private directory, so that
            // the link is the only reason to refuse.
            QVERIFY(QDir().mkdir(logDir));
            // Set after mkdir() because the umask would otherwise take away the write access for
            // others. In Qt's flags the two low hex digits are group and others: 0x7777 opens the
            // directory to everyone, 0x7700 to its owner alone.
            QVERIFY(QFile::setPermissions(logDir, planted == "open directory" ? QFileDevice::Permissions(0x7777)
                                                                              : QFileDevice::Permissions(0x7700)));
        }
        if (planted == "file link") {
            // The file is named after the second the log opens in.
            const QDateTime now = QDateTime::currentDateTime();
            // Seven links cover one second before now to five after, so open() meets one of them
            // even if the clock moves on in between.
            for (int s = -1; s <= 5; ++s)
                QVERIFY(QFile::link(victim, logDir + "/" + LogFile::logFileName(now.addSecs(s))));
        }

        LogFile log;
        log.open();
        log.write(QtDebugMsg, "secret");
        log.close();

        // Catches text written through a link to the file; the next check catches a new log
        // created through a link to the directory.
        QCOMPARE(readFile(victim), QByteArray("mine"));
        QCOMPARE(QDir(victimDir).entryList(QDir::Files), QStringList{"file"});
        // In the link rows this collects the victim's "mine", so the test looks for the message
        // and not for an empty result.
        QString all;
        for (const QString &f : logFiles(env))
            all += QString::fromLocal8Bit(readFile(logDir + "/" + f));
        QCOMPARE(all.contains("secret"), logged);
        // No rights for group or others may remain, whether LogFile made the directory or found
        // it.
        if (logged)
            QCOMPARE(QFileInfo(logDir).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void threadsNeverInterleaveInsideALine()
    {
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/hrw_update_log", ""));
        LogFile log;
        log.open();

        const int threads = 6, perThread = 1500;
        const QString payload(200, QLatin1Char('x'));
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // The log is captured by reference, so it has to outlive the threads; the wait() loop
            // below ensures that before close(). The number t is copied because the loop goes on
            // changing it.
            workers.push_back(QThread::create([&log, t, payload] {
                for (int i = 0; i < perThread; ++i)
                    log.write(QtDebugMsg, QString("thread %1 line %2 %3").arg(t).arg(i).arg(payload));
            }));
            workers.back()->start();
        }
        for (QThread *w : workers) {
            QVERIFY(w->wait(60000));
            delete w;
        }
        log.close();

        const QStringList files = logFiles(env);
        QCOMPARE(files.size(), 1);
        // Skipping empty parts drops the piece after the last break, leaving exactly 6 * 1500 =
        // 9000 lines.
        const QStringList lines =
            QString::fromLocal8Bit(readFile(env.tempDir() + "/harrowdin_update_log/" + files[0])).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), threads * perThread);
        // The thread number is matched as a single digit, so more than ten threads would need a
        // wider pattern. Exactly 200 x up to the line end rules out cut or mixed lines.
        const QRegularExpression shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\tDebug\\t\\|\\tthread (\\d) line (\\d+) x{200}$");
        // Holds the line number expected next from each thread. Lines of different threads may
        // alternate freely, but each thread must count 0, 1, 2 without gaps or repeats.
        std::vector<int> next(threads, 0);
        for (const QString &line : lines) {
            const auto m = shape.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line.left(120)));
            const int t = m.captured(1).toInt();
            // Each thread's lines arrive whole and in its own order.
            QCOMPARE(m.captured(2).toInt(), next[t]++);
        }
    }
};

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
