#include "installation/installer.h"
#include "installation/installjournal.h"
#include "tasks/taskspecification.h"

#include "installfixture.h"
#include "signaltexts.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QByteArray kOld = "the installed version\n";
const QByteArray kNew = "the new version, longer than the installed one\n";
const QByteArray kAdded = "a file the release adds\n";
// "_old_" and a name of 252 bytes is longer than any file system allows, also for root.
const QString kUnmovable = QString(252, 'u');

// A task of the step that ends when the test says so.
class StepTask : public TaskSpecification
{
    Q_OBJECT
public:
    StepTask()
        : TaskSpecification(nullptr, 1.0)
    {
    }
    void execute() override { setRunning(); }
    void fail() { reportFailed(); }
    void cancelNow() { reportCanceled(); }
    void finishNow() { reportFinished(); }
};

// The step's calls, in the order the update makes them.
enum Call { MakeDir, NewFile, ReplaceFile, DeleteFile, Commit, Calls };

} // namespace

class TestInstaller : public QObject
{
    Q_OBJECT

    std::unique_ptr<InstallFixture> m_Fx;

    QString install(const QString &rel) const { return m_Fx->install(rel); }

    // A produced file as the writer leaves it: journaled first, then written whole.
    bool produce(Installer &installer, const QString &temporary, const QByteArray &content, bool write)
    {
        return installer.startFile(temporary) && (!write || writeFileMode(temporary, content, 0640));
    }

    // Makes call; with obstacle, the fault planted for it (a temporary file that was never
    // written, a path that cannot be moved aside). False when the call failed.
    bool makeCall(Installer &installer, int call, bool obstacle)
    {
        switch (call) {
        case MakeDir:
            return installer.makeDirectory(install("newdir"));
        case NewFile:
            return produce(installer, install("newdir/_new_added.txt"), kAdded, !obstacle)
                   && installer.putInPlace(install("newdir/_new_added.txt"), install("newdir/added.txt"));
        case ReplaceFile:
            return produce(installer, install("_new_f.txt"), kNew, !obstacle)
                   && installer.putInPlace(install("_new_f.txt"), install("f.txt"));
        case DeleteFile:
            return installer.remove(install(obstacle ? kUnmovable : QStringLiteral("gone.txt")));
        case Commit:
            return installer.commit();
        }
        return false;
    }

private slots:
    void init()
    {
        m_Fx.reset(new InstallFixture);
        QVERIFY(m_Fx->env->isValid());
    }

    // Wherever the step stops before its commit, the installation is as it was and the
    // journal is gone; once committed, it is the new version, whatever ends the step then.
    void stepStopped_data()
    {
        QTest::addColumn<int>("stopAt"); // the call that fails, or the first call not made
        QTest::addColumn<QString>("how"); // obstacle, failed, cancel, destroyed, none
        const char *names[] = {"directory", "new file", "replaced file", "deletion", "commit"};
        for (int call = MakeDir; call < Commit; ++call) {
            // The directory's call has no obstacle of its own that leaves the rest unchanged.
            if (call != MakeDir)
                QTest::addRow("obstacle at the %s", names[call]) << call << "obstacle";
            QTest::addRow("cancel before the %s", names[call]) << call << "cancel";
            QTest::addRow("failed before the %s", names[call]) << call << "failed";
            QTest::addRow("destroyed before the %s", names[call]) << call << "destroyed";
        }
        QTest::addRow("cancel before the commit") << int(Commit) << "cancel";
        QTest::addRow("destroyed before the commit") << int(Commit) << "destroyed";
        QTest::addRow("committed") << int(Calls) << "none";
        QTest::addRow("committed, then cancelled") << int(Calls) << "cancel";
        QTest::addRow("committed, then destroyed") << int(Calls) << "destroyed";
    }

    void stepStopped()
    {
        QFETCH(int, stopAt);
        QFETCH(QString, how);
        QVERIFY(writeFileMode(install("f.txt"), kOld, 0640));
        QVERIFY(writeFileMode(install("gone.txt"), "obsolete", 0644));
        QVERIFY(writeFileMode(install("keep.txt"), "kept", 0600));
        if (how == "obstacle" && stopAt == DeleteFile)
            QVERIFY(writeFileMode(install(kUnmovable), "cannot be moved aside", 0644));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);

        auto installer = std::make_unique<Installer>();
        StepTask task;
        installer->watch(&task);
        QSignalSpy said(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(installer->begin(m_Fx->config.m_InstallDir));
        QVERIFY(QFileInfo::exists(InstallJournal::journalPath(m_Fx->config.m_InstallDir)));

        const QStringList journaled{"dir newdir",        "create newdir/_new_added.txt", "create newdir/added.txt",
                                    "create _new_f.txt", "rename f.txt > _old_f.txt",    "delete gone.txt > _old_gone.txt"};
        const int linesAfter[] = {1, 3, 5, 6};
        for (int call = MakeDir; call < qMin(stopAt, int(Commit) + 1); ++call) {
            QVERIFY2(makeCall(*installer, call, false), qPrintable(QString::number(call)));
            if (call < Commit)
                QCOMPARE(journalText(installer->entries(), m_Fx->config.m_InstallDir),
                         journaled.mid(0, linesAfter[call]));
        }
        if (how == "obstacle")
            QVERIFY(!makeCall(*installer, stopAt, true));

        if (how == "cancel")
            task.cancelNow();
        else if (how == "failed" || how == "obstacle")
            task.fail();
        else if (how == "destroyed")
            installer.reset();
        else
            task.finishNow();

        const bool committed = stopAt == Calls;
        QCOMPARE(texts(said).contains("rolling back file updates"), !committed && how != "destroyed");
        QCOMPARE(texts(said).filter("warning"), QStringList());
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(m_Fx->config.m_InstallDir)));
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
        if (installer)
            QVERIFY(!installer->isOpen());
        if (!committed) {
            QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
            return;
        }
        QCOMPARE(readFile(install("f.txt")), kNew);
        QCOMPARE(modeOf(install("f.txt")), 0640);
        QCOMPARE(readFile(install("newdir/added.txt")), kAdded);
        QVERIFY(!QFileInfo::exists(install("gone.txt")));
        QCOMPARE(readFile(install("keep.txt")), QByteArray("kept"));
        QCOMPARE(QDir(m_Fx->config.m_InstallDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"f.txt", "keep.txt", "newdir"}));
    }

    // A step begun while another is open goes back whole first: one journal, one step.
    void beginAgainUndoesTheOpenStep()
    {
        QVERIFY(writeFileMode(install("f.txt"), kOld, 0640));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        Installer installer;
        QVERIFY(installer.begin(m_Fx->config.m_InstallDir));
        QVERIFY(makeCall(installer, MakeDir, false));
        QVERIFY(makeCall(installer, ReplaceFile, false));
        QStringList said;
        QString reason;
        QVERIFY2(installer.begin(m_Fx->config.m_InstallDir, &said, &reason), qPrintable(reason));
        QCOMPARE(said, QStringList{"rolling back file updates"});
        QCOMPARE(readFile(install("f.txt")), kOld);
        QVERIFY(!QFileInfo::exists(install("newdir")));
        QCOMPARE(movedAsideFiles(m_Fx->config.m_InstallDir), QStringList());
        QCOMPARE(installer.entries().size(), 0);
        QVERIFY(installer.isOpen());
        QVERIFY(installer.rollBack());
        QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
    }

    // What a kill left is settled before the step opens; a journal that cannot be read
    // blocks it, and nothing is touched.
    void beginSettlesWhatAKillLeft_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::newRow("interrupted step") << true;
        QTest::newRow("unreadable journal") << false;
    }

    void beginSettlesWhatAKillLeft()
    {
        QFETCH(bool, readable);
        QVERIFY(writeFileMode(install("f.txt"), kOld, 0640));
        const QStringList before = snapshot(m_Fx->config.m_InstallDir);
        {
            Installer killed;
            QVERIFY(killed.begin(m_Fx->config.m_InstallDir));
            QVERIFY(makeCall(killed, ReplaceFile, false));
            killed.abandon();
        }
        if (!readable)
            QVERIFY(writeFile(InstallJournal::journalPath(m_Fx->config.m_InstallDir), "no journal of ours\n"));
        const QStringList left = snapshot(m_Fx->config.m_InstallDir);
        Installer installer;
        QString reason;
        QCOMPARE(installer.begin(m_Fx->config.m_InstallDir, nullptr, &reason), readable);
        if (readable) {
            QVERIFY(reason.isEmpty());
            QVERIFY(installer.rollBack());
            QCOMPARE(snapshot(m_Fx->config.m_InstallDir), before);
        } else {
            QCOMPARE(reason, "Could not settle the interrupted installation recorded in "
                                 + InstallJournal::journalPath(m_Fx->config.m_InstallDir));
            QCOMPARE(snapshot(m_Fx->config.m_InstallDir), left);
        }
    }
};

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
