#include "installation/rollback.h"

#include "messagecapture.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Stands in for a task: anything with a message(QString) signal can hear the warnings.
class Listener : public QObject
{
    Q_OBJECT
signals:
    void message(QString message);
};


} // namespace

class TestRollback : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_Env.reset(new TestEnv);
        QVERIFY(m_Env->isValid());
        m_Root = m_Env->root() + QStringLiteral("/install");
        QVERIFY(QDir().mkpath(m_Root));
    }

    void entryFields()
    {
        const RollbackData rename(FILE_RENAME, QStringLiteral("/a/old"), QStringLiteral("/a/new"));
        QCOMPARE(rename.m_Path, QStringLiteral("/a/new"));
        QCOMPARE(rename.m_OldPath, QStringLiteral("/a/old"));
        QCOMPARE(rename.m_Op, int(FILE_RENAME));
        const RollbackData create(FILE_CREATE, QStringLiteral("/a/f"));
        QCOMPARE(create.m_Path, QStringLiteral("/a/f"));
        QVERIFY(create.m_OldPath.isEmpty());
        QCOMPARE(create.m_Op, int(FILE_CREATE));
    }

    void emptyJournal()
    {
        RollbackDataList list;
        Listener listener;
        QSignalSpy messages(&listener, &Listener::message);
        QVERIFY(rollbackAll(list, &listener));
        QCOMPARE(messages.count(), 0);
    }

    void nestedCreationUndoneNewestFirst()
    {
        const QString a = m_Root + "/A", b = a + "/B", f = b + "/F";
        QVERIFY(QDir().mkpath(b));
        QVERIFY(writeFile(f, "new"));
        RollbackDataList list{RollbackData(DIR_CREATE, a), RollbackData(DIR_CREATE, b), RollbackData(FILE_CREATE, f)};
        Listener listener;
        QSignalSpy messages(&listener, &Listener::message);
        // Any other order would meet a non-empty directory and warn.
        QVERIFY(rollbackAll(list, &listener));
        QVERIFY(list.isEmpty());
        QCOMPARE(texts(messages), QStringList());
        QVERIFY(!QFileInfo::exists(a));
        QVERIFY(QFileInfo::exists(m_Root));
    }

    void directoryInUseStaysAndRestIsUndone()
    {
        const QString a = m_Root + "/A", b = a + "/B", f = b + "/F", other = a + "/someone-elses";
        QVERIFY(QDir().mkpath(b));
        QVERIFY(writeFile(f, "new"));
        QVERIFY(writeFile(other, "keep"));
        RollbackDataList list{RollbackData(DIR_CREATE, a), RollbackData(DIR_CREATE, b), RollbackData(FILE_CREATE, f)};
        Listener listener;
        QSignalSpy messages(&listener, &Listener::message);
        QVERIFY(!rollbackAll(list, &listener));
        QVERIFY(list.isEmpty());
        QCOMPARE(texts(messages), QStringList{"warning: rollback create dir " + a + " failed"});
        QVERIFY(!QFileInfo::exists(b));
        QCOMPARE(readFile(other), QByteArray("keep"));
    }

    void vanishedFile()
    {
        const QString gone = m_Root + "/gone", kept = m_Root + "/kept";
        QVERIFY(writeFile(kept, "x"));
        RollbackData entry(FILE_CREATE, gone);
        Listener listener;
        QSignalSpy messages(&listener, &Listener::message);
        QVERIFY(!entry.rollback(&listener));
        QCOMPARE(texts(messages), QStringList{"warning: rollback create file " + gone + " failed"});
        QVERIFY(QFileInfo::exists(kept));
        QCOMPARE(QDir(m_Root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"kept"});
    }

    void renameUndone_data()
    {
        QTest::addColumn<bool>("oldNameTaken");
        QTest::newRow("old name free") << false;
        QTest::newRow("old name taken again") << true;
    }

    void renameUndone()
    {
        QFETCH(bool, oldNameTaken);
        const QString oldName = m_Root + "/lib.so", newName = m_Root + "/lib.so.moved";
        QVERIFY(writeFile(newName, "moved"));
        if (oldNameTaken)
            QVERIFY(writeFile(oldName, "newcomer"));
        RollbackDataList list{RollbackData(FILE_RENAME, oldName, newName)};
        Listener listener;
        QSignalSpy messages(&listener, &Listener::message);
        QCOMPARE(rollbackAll(list, &listener), !oldNameTaken);
        if (oldNameTaken) {
            QCOMPARE(texts(messages), QStringList{"warning: rollback rename " + oldName + " to " + newName + " failed"});
            QCOMPARE(readFile(oldName), QByteArray("newcomer"));
            QCOMPARE(readFile(newName), QByteArray("moved"));
        } else {
            QCOMPARE(messages.count(), 0);
            QCOMPARE(readFile(oldName), QByteArray("moved"));
            QVERIFY(!QFileInfo::exists(newName));
        }
    }

    void targetWithoutMessageSignal()
    {
        QObject plain;
        RollbackData entry(FILE_CREATE, m_Root + "/gone");
        MessageCapture capture;
        QVERIFY(!entry.rollback(&plain));
        QCOMPARE(capture.lines(),
                 QStringList{QString::number(QtDebugMsg) + " Warning: message signal was not found in RollbackData::message"});
    }

    void nullTarget()
    {
        RollbackDataList list{RollbackData(FILE_CREATE, m_Root + "/gone"), RollbackData(DIR_CREATE, m_Root + "/none")};
        MessageCapture capture;
        QVERIFY(!rollbackAll(list, nullptr));
        QVERIFY(list.isEmpty());
        QVERIFY(capture.lines().isEmpty());
    }

private:
    QScopedPointer<TestEnv> m_Env;
    QString m_Root;
};

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
