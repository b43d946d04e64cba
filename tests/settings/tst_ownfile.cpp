// Files written where someone else may have put a name first: what is planted under the name
// is never written through, truncated or replaced.
#include "settings/ownfile.h"

#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray kVictim = "precious bytes of another file\n";
}

class TestOwnFile : public QObject
{
    Q_OBJECT
    TestEnv m_Env;
    QString m_Path, m_Victim;

    // Puts `what` under m_Path; false when this user cannot make it (another owner needs root).
    bool plant(const QString &what)
    {
        if (what == "nothing")
            return true;
        if (what == "own file")
            return writeFile(m_Path, "old text\n");
        if (what == "link")
            return QFile::link(m_Victim, m_Path);
        if (what == "dangling link")
            return QFile::link(m_Env.root() + "/nowhere", m_Path);
        if (what == "hard link")
            return ::link(QFile::encodeName(m_Victim).constData(), QFile::encodeName(m_Path).constData()) == 0;
        if (what == "another user's file")
            return writeFile(m_Path, kVictim) && ::chown(QFile::encodeName(m_Path).constData(), 65534, 65534) == 0;
        if (what == "pipe")
            return ::mkfifo(QFile::encodeName(m_Path).constData(), 0600) == 0;
        if (what == "directory")
            return QDir().mkpath(m_Path);
        return false;
    }

    // Nothing but the name's own file was touched.
    void victimIntact(const QString &planted)
    {
        QCOMPARE(readFile(m_Victim), kVictim);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(m_Victim).constData(), &st), 0);
        QCOMPARE(int(st.st_nlink), planted == "hard link" ? 2 : 1);
        if (planted == "link")
            QCOMPARE(QFileInfo(m_Path).symLinkTarget(), m_Victim);
        if (planted == "dangling link")
            QVERIFY(!QFileInfo::exists(m_Env.root() + "/nowhere"));
        if (planted == "another user's file")
            QCOMPARE(readFile(m_Path), kVictim);
    }

    static void rows()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("writable");
        QTest::newRow("nothing") << "nothing" << int(OwnFile::Missing) << true;
        QTest::newRow("own file") << "own file" << int(OwnFile::Own) << true;
        QTest::newRow("link") << "link" << int(OwnFile::Foreign) << false;
        QTest::newRow("dangling link") << "dangling link" << int(OwnFile::Foreign) << false;
        QTest::newRow("hard link") << "hard link" << int(OwnFile::Foreign) << false;
        QTest::newRow("another user's file") << "another user's file" << int(OwnFile::Foreign) << false;
        QTest::newRow("pipe") << "pipe" << int(OwnFile::Foreign) << false;
        QTest::newRow("directory") << "directory" << int(OwnFile::Foreign) << false;
    }

    bool setUp(const QString &planted)
    {
        m_Path = m_Env.root() + "/name";
        m_Victim = m_Env.root() + "/victim";
        QFile::remove(m_Path);
        QDir().rmdir(m_Path);
        QFile::remove(m_Path + ".tmp");
        return writeFile(m_Victim, kVictim) && plant(planted);
    }

private slots:
    void readsOnlyAnOwnFile_data() { rows(); }
    void readsOnlyAnOwnFile()
    {
        QFETCH(QString, planted);
        QFETCH(int, state);
        if (!setUp(planted))
            QSKIP("this user cannot plant it");
        QCOMPARE(int(OwnFile::state(m_Path)), state);
        QByteArray bytes = "left";
        OwnFile::State seen = OwnFile::Own;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(OwnFile::read(m_Path, &bytes, &seen), state == OwnFile::Own);
        QVERIFY(clock.elapsed() < 5000); // a pipe does not hold it
        QCOMPARE(int(seen), state);
        QCOMPARE(bytes, state == OwnFile::Own ? QByteArray("old text\n") : QByteArray());
        victimIntact(planted);
    }

    void tooLargeIsNotRead()
    {
        QVERIFY(setUp("own file"));
        QByteArray bytes;
        OwnFile::State seen;
        QVERIFY(!OwnFile::read(m_Path, &bytes, &seen, 4));
        QVERIFY(bytes.isEmpty());
    }

    void replacesOnlyAnOwnFile_data() { rows(); }
    void replacesOnlyAnOwnFile()
    {
        QFETCH(QString, planted);
        QFETCH(bool, writable);
        if (!setUp(planted))
            QSKIP("this user cannot plant it");
        if (planted == "own file")
            QVERIFY(QFile::setPermissions(m_Path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QCOMPARE(OwnFile::replace(m_Path, "new text\n"), writable);
        if (writable) {
            QCOMPARE(readFile(m_Path), QByteArray("new text\n"));
            QCOMPARE(int(OwnFile::state(m_Path)), int(OwnFile::Own));
            // The file keeps its mode.
            if (planted == "own file")
                QCOMPARE(QFile::permissions(m_Path) & 0x0fff, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
        }
        QVERIFY(!QFileInfo::exists(m_Path + ".tmp"));
        victimIntact(planted);
    }

    // A name left by an interrupted write, or planted beside, is replaced, never written through.
    void linkPlantedAsTheTemporaryName()
    {
        QVERIFY(setUp("own file"));
        QVERIFY(QFile::link(m_Victim, m_Path + ".tmp"));
        QVERIFY(OwnFile::replace(m_Path, "new text\n"));
        QCOMPARE(readFile(m_Path), QByteArray("new text\n"));
        QVERIFY(!QFileInfo::exists(m_Path + ".tmp") && !QFileInfo(m_Path + ".tmp").isSymLink());
        victimIntact("own file");
    }

    void createsOrEmptiesOnlyAnOwnFile_data() { rows(); }
    void createsOrEmptiesOnlyAnOwnFile()
    {
        QFETCH(QString, planted);
        QFETCH(bool, writable);
        if (!setUp(planted))
            QSKIP("this user cannot plant it");
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(OwnFile::createEmpty(m_Path), writable);
        QVERIFY(clock.elapsed() < 5000);
        if (writable) {
            QCOMPARE(int(OwnFile::state(m_Path)), int(OwnFile::Own));
            QCOMPARE(QFileInfo(m_Path).size(), 0);
        }
        victimIntact(planted);
    }
};

QTEST_GUILESS_MAIN(TestOwnFile)
#include "tst_ownfile.moc"
