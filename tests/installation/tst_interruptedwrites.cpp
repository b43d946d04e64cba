#include "installation/installjournal.h"

#include "installfixture.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

// A writer killed while it writes a file of the installation leaves only the name the
// installer journaled for it, which the journal's recovery removes: never a half-written file
// under the file's own name, never a temporary name of another making.
class TestInterruptedWrites : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }
    void cleanup() { m_Fx.reset(); }

    void killedAsItBeginsToWrite_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("installed"); // the destination exists beforehand
        QTest::newRow("plain copy") << "copy" << false;
        QTest::newRow("plain copy over a file") << "copy" << true;
        QTest::newRow("gzip") << "gzip" << false;
        QTest::newRow("gzip over a file") << "gzip" << true;
    }

    void killedAsItBeginsToWrite()
    {
        QFETCH(QString, kind);
        QFETCH(bool, installed);
        // Large enough that writing it takes far longer than noticing that it began.
        const QByteArray content = QByteArray("a line of the new file\n").repeated(3 << 20);
        const QString src = m_Fx->session("download");
        QVERIFY(writeFile(src, kind == "gzip" ? gzipped(content) : content));
        const QString dir = m_Fx->config.m_InstallDir, dst = m_Fx->install("f.bin"),
                      produced = m_Fx->install("_new_f.bin");
        if (installed)
            QVERIFY(writeFile(dst, "installed before"));
        InstallJournal journal;
        QVERIFY(journal.open(dir));
        QVERIFY(journal.record(RollbackData(FILE_CREATE, produced)));
        journal.close();
        const QStringList before = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);

        const int watch = inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO) >= 0);
        QProcess producer;
        producer.start(QStringLiteral(HRW_PRODUCER), {kind, src, dst});
        QVERIFY(producer.waitForStarted(10000));
        // The first name the writer makes beside the destination: kill it right there.
        struct pollfd ready = {watch, POLLIN, 0};
        QCOMPARE(::poll(&ready, 1, 20000), 1);
        ::kill(pid_t(producer.processId()), SIGKILL);
        QVERIFY(producer.waitForFinished(10000));
        ::close(watch);
        QCOMPARE(producer.exitStatus(), QProcess::CrashExit);
        // Under its own name there is the former content or nothing, never a part; beside it
        // the file the writer was writing, under the journaled name and no other.
        QCOMPARE(readFile(dst), installed ? QByteArray("installed before") : QByteArray());
        QStringList during = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QVERIFY(during.removeOne("_new_f.bin"));
        QCOMPARE(during, before);

        QCOMPARE(InstallJournal::recover(dir), InstallJournal::RolledBack);
        QStringList after = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QStringList expected = before;
        expected.removeAll("update.journal");
        QCOMPARE(after, expected);
    }
};

QTEST_GUILESS_MAIN(TestInterruptedWrites)
#include "tst_interruptedwrites.moc"
