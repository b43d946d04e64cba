#include "settings/configuration.h"
#include "settings/updateinidata.h"
#include "installation/installjournal.h"
#include "shell/updateengine.h"
#include "tasks/composedtaskspecification.h"
#include "tasks/taskspecification.h"

#include "messagecapture.h"
#include "signaltexts.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {
// A root task the test ends by hand; it answers download polls with fixed figures.
class FakeRoot : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); ++executed; }
    void cancel() override
    {
        TaskSpecification::cancel();
        if (taskState() == TASK_RUNNING)
            reportCanceled();
    }
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override
    {
        done = 10;
        total = 100;
        speed = 5;
        downloading = true;
        ++polls;
    }
    void finish() { reportFinished(); }
    void finishWith(const QString &warning) { reportFinished(1.0, warning); }
    void fail() { reportFailed(); }
    int executed = 0;
    int polls = 0;
};

// A step of a StepsRoot; the test finishes it.
class Step : public TaskSpecification
{
    Q_OBJECT
public:
    using TaskSpecification::TaskSpecification;
    // Stays running until the test calls finish(), so the test decides the order in which the
    // steps end.
    void execute() override { setRunning(); }
    void finish() { reportFinished(); }
};

// A root made of steps whose weights need not add up to 1, which ends, as the update's root
// does, at its weight times their sum. All steps run at once, so the test ends them in any
// order.
class StepsRoot : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // The base class receives the number of steps, so that all may run side by side, and at least
    // 1 when the list is empty.
    StepsRoot(const QList<qreal> &weights, qreal weight, QObject *parent)
        : ComposedTaskSpecification(qMax(1, int(weights.size())), weight, parent)
        , m_Weights(weights)
    {
    }
    void execute() override
    {
        // Steps are created here and not in the constructor, so step() has nothing to return
        // before the engine has executed the root.
        for (qreal w : m_Weights)
            addSubTask(new Step(this, w));
        startSubtasks();
    }
    // On success the root ends at the sum of its step weights instead of at 1: three steps of 0.6
    // under a root weight of 0.5 end at 0.5 * 1.8 = 0.9. Other outcomes are left to the base
    // class.
    void subtasksDone() override
    {
        if (combinedState() == TASK_FINISHED)
            reportFinished(subtaskWeight());
        else
            ComposedTaskSpecification::subtasksDone();
    }
    // Steps keep the order of the weights, so index i is the step of the i-th weight. The cast
    // holds because execute() adds nothing but Step objects.
    Step *step(int i) const { return static_cast<Step *>(m_SubTasks.at(i)); }

private:
    QList<qreal> m_Weights;
};

// Creates missing parents as well, but narrows the permissions of the last directory alone. In the
// sub/deeper case the session directory above it keeps the default ones.
void makePrivateDir(const QString &path)
{
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The session directories in the temporary directory; a new one gets a random number.
QStringList sessionDirs(const TestEnv &env)
{
    QStringList out;
    // The System filter adds broken links and special files to the listing, so nothing that bears
    // a session name is overlooked, whatever its kind.
    for (const QString &name : QDir(env.tempDir()).entryList({"harrowdin_temp_*"}, QDir::AllEntries | QDir::System))
        out << env.tempDir() + "/" + name;
    return out;
}

// Named as the updater names a new session directory.
bool isSessionName(const QString &dir, const TestEnv &env)
{
    // The parent must match the temporary directory literally and at least one digit must follow
    // the prefix. A trailing slash fails, because the file name is then empty.
    return QFileInfo(dir).path() == env.tempDir() &&
           QRegularExpression("^harrowdin_temp_[0-9]+$").match(QFileInfo(dir).fileName()).hasMatch();
}

} // namespace

class TestUpdateEngine : public QObject
{
    Q_OBJECT
    QString ini() const { return UpdateIniData::updateIniPath(); }

    // Writes a record as an earlier run would have left it. The fixed installation directory
    // differs from the application's own, so a test can tell whether the recorded one was taken
    // over.
    void writeSession(int version, const QString &dir)
    {
        QVERIFY(writeFile(ini(), QString("[current]\nversion=%1\ndir=%2\nhrwdir=/opt/hrw\ntype=client_linux_x86\n")
                                     .arg(version)
                                     .arg(dir)
                                     .toUtf8()));
    }

    // An engine for a client stage of version 42 whose root the test controls.
    struct Rig {
        // Declared before the engine that gets its address. The destructor deletes the engine
        // first, so the configuration outlives it.
        Configuration config;
        UpdateEngine *engine = nullptr;
        // Stays null until the engine calls the factory, so tests use it only after startUpdate().
        FakeRoot *root = nullptr;
        // The argument chooses the stage: 0 is the updater stage and 1 the client stage, which
        // also decides the client type written to the record.
        explicit Rig(int clientUpdate)
        {
            config.m_ClientUpdate = clientUpdate;
            config.m_Version = 42;
            config.m_ClientType = Configuration::defaultClientType(clientUpdate);
            config.m_Ready = true;
            engine = new UpdateEngine(&config, nullptr);
            // The factory keeps a pointer to this rig, so a rig must stay where it was built. The
            // engine passes the parent for the new root, and the rig never deletes the root
            // itself.
            engine->setRootTaskFactory([this](QNetworkAccessManager *, Configuration *, QObject *parent) {
                root = new FakeRoot(parent, 1.0);
                return root;
            });
        }
        ~Rig() { delete engine; }
    };

private slots:
    void init()
    {
        // A record left by the test before would be taken for a previous session. Removing a file
        // that does not exist does nothing.
        QFile::remove(ini());
    }
    void cleanupTestCase() { QFile::remove(ini()); }

    void sameVersionContinuesTheSession()
    {
        TestEnv env;
        const QString session = env.tempDir() + "/harrowdin_temp_7";
        makePrivateDir(session);
        QVERIFY(writeFile(session + "/downloaded.bin", "keep me"));
        writeSession(42, session);

        Rig rig(1);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        QCOMPARE(rig.engine->state(), int(UpdateEngine::POST_INIT));
        QVERIFY(rig.engine->isSessionActive());
        QCOMPARE(texts(messages), QStringList{"Previous update session for v. 42 found"});
        QCOMPARE(rig.config.m_TempDir, session);
        // A continued session takes the installation directory from the record. A new session uses
        // the application's directory, as the next test shows.
        QCOMPARE(rig.config.m_InstallDir, QString("/opt/hrw"));
        QVERIFY(QFile::exists(session + "/downloaded.bin"));
        // Continuing must not create a second directory beside the recorded one.
        QCOMPARE(sessionDirs(env), QStringList{session});
    }

    void otherVersionIsCleanedAway()
    {
        TestEnv env;
        const QString old = env.tempDir() + "/harrowdin_temp_4";
        makePrivateDir(old + "/sub/deeper");
        QVERIFY(writeFile(old + "/a.bin", "a"));
        // Directory listings leave out hidden files by default. If the clean-up did so too, this
        // file would keep the old directory from being removed.
        QVERIFY(writeFile(old + "/.hidden", "h"));
        QVERIFY(writeFile(old + "/sub/deeper/b.bin", "b"));
        writeSession(41, old);

        Rig rig(0);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        QCOMPARE(texts(messages),
                 (QStringList{QString("Cleanup previous session (v. 41, %1) files...").arg(old), "Ok"}));
        QVERIFY(!QFileInfo::exists(old));
        const QString fresh = rig.config.m_TempDir;
        QVERIFY(isSessionName(fresh, env));
        // Exactly one session directory may remain: the old one is gone and the new one was made
        // once.
        QCOMPARE(sessionDirs(env), QStringList{fresh});
        QVERIFY(QFileInfo(fresh).isDir());
        QCOMPARE(rig.config.m_InstallDir, QCoreApplication::applicationDirPath());

        // Reads the file back to check that the old record was replaced as a whole: four keys,
        // with version 42 and not 41, and the type of the updater stage.
        QSettings s(ini(), QSettings::IniFormat);
        s.beginGroup("current");
        QCOMPARE(s.childKeys().size(), 4);
        QCOMPARE(s.value("version").toInt(), 42);
        QCOMPARE(s.value("dir").toString(), fresh);
        QCOMPARE(s.value("hrwdir").toString(), QCoreApplication::applicationDirPath());
        QCOMPARE(s.value("type").toString(), QString("update_linux_x86"));
    }

    // The client and the user keep the channel and the proxy in the same file; ending a
    // session, whichever way, takes away only its own group.
    void channelAndProxySurviveTheSession_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<bool>("otherVersionRecorded");
        QTest::newRow("updater stage") << 0 << false;
        QTest::newRow("client stage") << 1 << false;
        QTest::newRow("updater stage after another version") << 0 << true;
        QTest::newRow("client stage after another version") << 1 << true;
    }

    void channelAndProxySurviveTheSession()
    {
        QFETCH(int, clientUpdate);
        QFETCH(bool, otherVersionRecorded);
        TestEnv env;
        const QString old = env.tempDir() + "/harrowdin_temp_4";
        makePrivateDir(old);
        QString content = "[Channel]\nbeta=true\n[update]\nproxy=http://proxy.example:8080\n";
        if (otherVersionRecorded)
            content += QString("[current]\nversion=41\ndir=%1\nhrwdir=/opt/hrw\ntype=client_linux_x86\n").arg(old);
        QVERIFY(writeFile(ini(), content.toUtf8()));
        // Opens the settings anew on each call, so the check after initialize() and the one after
        // the end of the update both look at the current content.
        const auto userGroupsKept = [this] {
            QSettings s(ini(), QSettings::IniFormat);
            return s.value("Channel/beta").toString() == "true"
                   && s.value("update/proxy").toString() == "http://proxy.example:8080";
        };

        Rig rig(clientUpdate);
        QVERIFY(rig.engine->initialize());
        // The old directory is deleted only if the record names it. In the rows without a record
        // it stays, although its name fits the pattern.
        QCOMPARE(QFileInfo::exists(old), !otherVersionRecorded);
        QVERIFY(userGroupsKept());
        QCOMPARE(QSettings(ini(), QSettings::IniFormat).value("current/version").toInt(), 42);

        // The groups must survive the end of the update as well as the start, since the client
        // stage removes its own group here.
        QVERIFY(rig.engine->startUpdate());
        rig.root->finish();
        QCOMPARE(rig.engine->state(), int(UpdateEngine::FINISHED));
        QVERIFY(userGroupsKept());
        QSettings s(ini(), QSettings::IniFormat);
        // Only the client stage ends the session; the updater stage keeps its record.
        QCOMPARE(s.childGroups(), clientUpdate ? (QStringList{"Channel", "update"})
                                               : (QStringList{"Channel", "current", "update"}));
    }

    void linksInAnOldSessionAreNotFollowed()
    {
        TestEnv env;
        const QString outside = env.root() + "/precious";
        QVERIFY(writeFile(outside + "/file", "mine"));
        const QString old = env.tempDir() + "/harrowdin_temp_4";
        makePrivateDir(old);
        // The link stands inside the old session but leads out of it, so a recursive removal that
        // follows links would delete the file outside.
        QVERIFY(QFile::link(outside, old + "/link"));
        writeSession(41, old);

        Rig rig(0);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        // The old directory cannot be removed completely, yet initialize() succeeds: the failure
        // is reported as a message and the session goes into another directory.
        QVERIFY(texts(messages).contains("Failed to remove directory"));
        QCOMPARE(readFile(outside + "/file"), QByteArray("mine"));
        QVERIFY(rig.config.m_TempDir != old);
        QVERIFY(isSessionName(rig.config.m_TempDir, env));
    }

    // update.ini may name any directory; only one this program makes is ever continued or
    // deleted, by the start that finds another version or by the client stage's clean-up.
    void onlyOwnSessionDirectoriesAreDeleted_data()
    {
        QTest::addColumn<QString>("dir"); // "@" the temporary directory, "~" the home directory
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<int>("recordedVersion");
        QTest::newRow("home, other version") << "~" << 0 << 41;
        QTest::newRow("home, client stage clean-up") << "~" << 1 << 42;
        QTest::newRow("session name deeper down") << "@/deeper/harrowdin_temp_5" << 0 << 41;
        QTest::newRow("session name deeper down, client stage") << "@/deeper/harrowdin_temp_5" << 1 << 42;
        QTest::newRow("other name in the temporary directory") << "@/photos" << 0 << 41;
        QTest::newRow("name with more than digits") << "@/harrowdin_temp_5x" << 1 << 42;
        QTest::newRow("name without digits") << "@/harrowdin_temp_" << 0 << 41;
        // Once cleaned, this path would be a proper session directory. It must be refused in the
        // form in which it is recorded.
        QTest::newRow("path through dot-dot") << "@/deeper/../harrowdin_temp_5" << 1 << 42;
        QTest::newRow("trailing separator") << "@/harrowdin_temp_5/" << 0 << 41;
    }

    void onlyOwnSessionDirectoriesAreDeleted()
    {
        QFETCH(QString, dir);
        QFETCH(int, clientUpdate);
        QFETCH(int, recordedVersion);
        TestEnv env;
        // "@/photos" becomes the photos directory inside the sandbox's temporary directory, and
        // "~" becomes the sandbox's home, so no real directory is at stake.
        dir.replace("@", env.tempDir()).replace("~", env.homeDir());
        // Must exist before the dot-dot row is used, because the system resolves "deeper/.." only
        // through an existing directory.
        makePrivateDir(env.tempDir() + "/deeper");
        makePrivateDir(dir);
        QVERIFY(writeFile(dir + "/precious", "mine"));
        writeSession(recordedVersion, dir);

        Rig rig(clientUpdate);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        const QString session = rig.config.m_TempDir;
        // Taken before the update starts, so that the messages of the client stage's clean-up do
        // not mix with those of the start.
        const QStringList startMessages = texts(messages);
        QVERIFY(rig.engine->startUpdate());
        // Ending the root successfully triggers the second occasion for deleting, the clean-up of
        // the client stage.
        rig.root->finish();
        QCOMPARE(rig.engine->state(), int(UpdateEngine::FINISHED));
        QCOMPARE(readFile(dir + "/precious"), QByteArray("mine"));
        // Taken for no previous session: a new one was made, and it alone was cleaned away.
        QCOMPARE(startMessages, QStringList());
        QVERIFY(isSessionName(session, env));
        // The recorded path is cleaned first, as otherwise a trailing slash or a dot-dot would
        // make the two differ even if they meant the same directory.
        QVERIFY(session != QDir::cleanPath(dir));
    }

    void vanishedSessionCountsAsNone()
    {
        TestEnv env;
        // The directory is named but not created. Although version 41 differs from 42, no clean-up
        // may be announced, because there is nothing to clean.
        writeSession(41, env.tempDir() + "/harrowdin_temp_9");
        Rig rig(0);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        QVERIFY(messages.isEmpty());
        QVERIFY(isSessionName(rig.config.m_TempDir, env));
        QCOMPARE(sessionDirs(env), QStringList{rig.config.m_TempDir});
    }

    // An interrupted installation that cannot be settled (a file kept aside cannot go back)
    // blocks every new session, whatever its version: a new session would start its journal
    // over the only record of how to make the installation whole. The next start tries again.
    void unsettledInstallationBlocksEverySession_data()
    {
        QTest::addColumn<int>("recordedVersion");
        QTest::newRow("same version") << 42;
        QTest::newRow("newer version published meanwhile") << 41;
    }

    void unsettledInstallationBlocksEverySession()
    {
        QFETCH(int, recordedVersion);
        TestEnv env;
        const QString install = env.root() + "/install", session = env.tempDir() + "/harrowdin_temp_3";
        makePrivateDir(session);
        QVERIFY(writeFile(session + "/downloaded.bin", "keep me"));
        QVERIFY(writeFile(ini(), QString("[current]\nversion=%1\ndir=%2\nhrwdir=%3\ntype=client_linux_x86\n")
                                     .arg(recordedVersion)
                                     .arg(session, install)
                                     .toUtf8()));
        QVERIFY(writeFile(install + "/data/_old_readme.txt", "the installed readme"));
        {
            // The journal object goes out of scope with the rename recorded and nothing settled,
            // which leaves the journal file as a process killed in mid-installation would.
            InstallJournal killed;
            QVERIFY(killed.open(install));
            // The entry says that readme.txt was moved aside to _old_readme.txt. Undoing it means
            // moving the file back.
            QVERIFY(killed.record(RollbackData(FILE_RENAME, install + "/data/readme.txt", install + "/data/_old_readme.txt")));
        }
        // What stands at the path cannot be replaced by the file kept aside.
        QVERIFY(writeFile(install + "/data/readme.txt/in the way", "x"));

        // readme.txt is now a directory with content, so the file kept aside cannot take its
        // place. Two rounds with a new engine each show that a failed attempt uses up neither the
        // journal nor the session.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Rig rig(0);
            QSignalSpy errors(rig.engine, &UpdateEngine::error);
            QVERIFY(!rig.engine->initialize());
            QCOMPARE(rig.engine->state(), int(UpdateEngine::PRE_INIT));
            QCOMPARE(errors.count(), 1);
            QVERIFY2(errors.first().first().toString().startsWith("An interrupted update could not be completed or undone in " + install),
                     qPrintable(errors.first().first().toString()));
            QVERIFY(QFileInfo::exists(InstallJournal::journalPath(install)));
            // In the row with version 41 the session would normally be cleaned away. Here it must
            // stay, because the unsettled installation is dealt with before the versions matter.
            QCOMPARE(readFile(session + "/downloaded.bin"), QByteArray("keep me"));
            QCOMPARE(sessionDirs(env), QStringList{session});
        }

        // Once the way is clear, the next start settles it and goes on.
        QVERIFY(QDir(install + "/data/readme.txt").removeRecursively());
        Rig rig(0);
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        QVERIFY(texts(messages).contains("An interrupted installation was undone"));
        // The content comes from the file kept aside, so the rename was really undone and the
        // journal was not merely dropped.
        QCOMPARE(readFile(install + "/data/readme.txt"), QByteArray("the installed readme"));
        QVERIFY(!QFileInfo::exists(InstallJournal::journalPath(install)));
    }

    // An installation is settled once per start: what the start settled stands, and only what
    // it could not settle is tried again when the session begins.
    void settledOncePerStart_data()
    {
        QTest::addColumn<int>("atStart"); // what main() found; -1: it did not try
        QTest::addColumn<bool>("settledNow");
        QTest::newRow("not tried at the start") << -1 << true;
        QTest::newRow("settled at the start") << int(InstallJournal::NoJournal) << false;
        QTest::newRow("undone at the start") << int(InstallJournal::RolledBack) << false;
        QTest::newRow("incomplete at the start") << int(InstallJournal::Incomplete) << true;
        QTest::newRow("busy at the start") << int(InstallJournal::Busy) << true;
    }

    void settledOncePerStart()
    {
        QFETCH(int, atStart);
        QFETCH(bool, settledNow);
        TestEnv env;
        const QString install = env.root() + "/install", session = env.tempDir() + "/harrowdin_temp_3";
        makePrivateDir(session);
        QVERIFY(writeFile(ini(), QString("[current]\nversion=42\ndir=%1\nhrwdir=%2\ntype=client_linux_x86\n")
                                     .arg(session, install)
                                     .toUtf8()));
        QVERIFY(writeFile(install + "/new.txt", "written by the interrupted step"));
        {
            InstallJournal killed;
            QVERIFY(killed.open(install));
            QVERIFY(killed.record(RollbackData(FILE_CREATE, install + "/new.txt")));
        }
        Rig rig(1);
        rig.config.m_StartRecovery = atStart;
        rig.config.m_RecoveryReport = QStringList{"told by the start"};
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QVERIFY(rig.engine->initialize());
        const QStringList said = texts(messages);
        QCOMPARE(said.first(), QStringLiteral("told by the start"));
        QCOMPARE(said.contains("An interrupted installation was undone"), settledNow);
        QCOMPARE(QFileInfo::exists(install + "/new.txt"), !settledNow);
        QCOMPARE(QFileInfo::exists(InstallJournal::journalPath(install)), !settledNow);
        QCOMPARE(rig.config.m_StartRecovery, -1);
    }

    void unwritableUpdateIniKeepsTheEngineIdle()
    {
        TestEnv env;
        // A directory in the place of update.ini makes writing fail whatever the permissions are,
        // even when the tests run as root.
        QVERIFY(QDir().mkpath(ini()));
        Rig rig(0);
        QSignalSpy errors(rig.engine, &UpdateEngine::error);
        QVERIFY(!rig.engine->initialize());
        QCOMPARE(rig.engine->state(), int(UpdateEngine::PRE_INIT));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(),
                 QString("Failed to write update.ini. The updater does not seem to have the required write permissions."));
        // init() removes a file but cannot remove a directory, so the obstacle has to go here or
        // it would block the tests that follow.
        QVERIFY(QDir(ini()).removeRecursively());
    }

    void successfulStagesCleanUp_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("sessionKept");
        QTest::newRow("client stage") << 1
                                      << QStringList{"Remove temporary files...", "Temporary files removed.",
                                                     "Update successfully finished"}
                                      << false;
        // The updater stage keeps the session and its record for the client stage, and for a
        // later run should the client stage fail.
        QTest::newRow("updater stage") << 0 << QStringList{"Update successfully finished"} << true;
    }

    void successfulStagesCleanUp()
    {
        QFETCH(int, clientUpdate);
        QFETCH(QStringList, expected);
        QFETCH(bool, sessionKept);
        TestEnv env;
        Rig rig(clientUpdate);
        QVERIFY(rig.engine->initialize());
        const QString session = rig.config.m_TempDir;
        // Gives the session some content, so the client stage has to empty the directory before it
        // can remove it.
        QVERIFY(writeFile(session + "/payload", "x"));

        QStringList order;
        // Both signals write into one list, because separate spies could not show which of them
        // came first.
        connect(rig.engine, &UpdateEngine::downloadProgress, [&](qulonglong d, qulonglong t, qulonglong s, bool on) {
            order << QString("progress %1 %2 %3 %4").arg(d).arg(t).arg(s).arg(on);
        });
        connect(rig.engine, &UpdateEngine::updateFinished, [&] { order << "finished"; });
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QSignalSpy canceled(rig.engine, &UpdateEngine::updateCanceled);
        QVERIFY(rig.engine->startUpdate());
        QCOMPARE(rig.engine->state(), int(UpdateEngine::RUNNING));
        QCOMPARE(rig.root->executed, 1);
        // Becomes null when the root is deleted, so the release can be observed without touching a
        // dangling pointer.
        QPointer<FakeRoot> root = rig.root;
        rig.root->finish();

        QCOMPARE(rig.engine->state(), int(UpdateEngine::FINISHED));
        QCOMPARE(texts(messages), expected);
        // The closing figures are all zero with the download flag off, and they come before the
        // finished signal, so a listener has cleared its display by then. The root ends well
        // within the first second, so no poll comes before them.
        QCOMPARE(order, (QStringList{"progress 0 0 0 0", "finished"}));
        QCOMPARE(canceled.count(), 0);
        QCOMPARE(QFileInfo::exists(session), sessionKept);
        int version = 0;
        QString recorded;
        // The return value says whether a session is recorded: false after the client stage, true
        // after the updater stage. Null is passed for values this test does not need.
        QCOMPARE(UpdateIniData::get(&version, nullptr, &recorded, nullptr), sessionKept);
        if (sessionKept)
            QCOMPARE(recorded, session);
        // Deferred deletion happens in the event loop, which this macro runs while it waits.
        QTRY_VERIFY(root.isNull()); // released with deleteLater
    }

    // A root that finishes with something the user must still hear (the post-install command
    // failed after the commit): said in the details as it ends, and in one box once the
    // session is over, before the update counts as finished.
    void warningOfAFinishedRootComesAfterTheSession()
    {
        TestEnv env;
        Rig rig(1);
        QVERIFY(rig.engine->initialize());
        const QString session = rig.config.m_TempDir;
        QStringList order;
        connect(rig.engine, &UpdateEngine::message, [&](const QString &text) { order << "message " + text; });
        connect(rig.engine, &UpdateEngine::error, [&](const QString &text) {
            order << "error " + text + (QFileInfo::exists(session) ? " (session still there)" : "");
        });
        connect(rig.engine, &UpdateEngine::updateFinished, [&] { order << "finished"; });
        QVERIFY(rig.engine->startUpdate());
        rig.root->finishWith("installed, but the command failed");
        QCOMPARE(rig.engine->state(), int(UpdateEngine::FINISHED));
        QCOMPARE(order, (QStringList{"message installed, but the command failed", "message Remove temporary files...",
                                     "message Temporary files removed.", "message Update successfully finished",
                                     "error installed, but the command failed", "finished"}));
    }

    void cancellationAndFailure_data()
    {
        QTest::addColumn<bool>("byUser");
        QTest::newRow("user cancel") << true;
        QTest::newRow("failure") << false;
    }

    void cancellationAndFailure()
    {
        QFETCH(bool, byUser);
        TestEnv env;
        Rig rig(1);
        QVERIFY(rig.engine->initialize());
        const QString session = rig.config.m_TempDir;
        QVERIFY(rig.engine->startUpdate());
        QSignalSpy messages(rig.engine, &UpdateEngine::message);
        QSignalSpy canceled(rig.engine, &UpdateEngine::updateCanceled);
        QSignalSpy finished(rig.engine, &UpdateEngine::updateFinished);
        if (byUser)
            rig.engine->cancelUpdate();
        else
            rig.root->fail();

        QCOMPARE(rig.engine->state(), int(UpdateEngine::CANCELED));
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(finished.count(), 0);
        // The abort message belongs to the user's choice alone; a failure ends in the same state
        // and sends the same signal, but must not claim that the user stopped it.
        QCOMPARE(texts(messages).contains("User aborted update"), byUser);
        // The session stays for a later run.
        QVERIFY(QFileInfo(session).isDir());
        QVERIFY(QFile::exists(ini()));

        rig.engine->cancelUpdate(); // not running any more: nothing happens
        // Takes the engine back to its starting state, from which initialize() may run again. It
        // then finds the kept record and continues in the same directory.
        rig.engine->resetSession();
        QCOMPARE(rig.engine->state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(rig.engine->initialize());
        QCOMPARE(rig.config.m_TempDir, session);
    }

    // The window shows the engine's progress on a bar that ends at 1: the whole update must
    // end there, whatever its root's steps weigh in all.
    void progressRunsFromZeroToOne_data()
    {
        QTest::addColumn<qreal>("rootWeight");
        QTest::addColumn<QList<qreal>>("weights");
        QTest::addColumn<int>("firstSteps"); // finished before the intermediate look
        QTest::addColumn<QString>("rootEnd"); // the root's own last progress, as logged
        // The eight weights add up to 1.2, which is the root's own end. After three steps the
        // engine must show (0.1 + 0.05 + 0.4) / 1.2, about 0.458.
        QTest::newRow("client stage") << 1.0 << QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.0, 0.1} << 3
                                      << "1.2";
        QTest::newRow("updater stage") << 1.0 << QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.1} << 4 << "1.15";
        QTest::newRow("weights of one") << 1.0 << QList<qreal>{0.25, 0.75} << 1 << "1";
        // The root ends at 0.5 * 1.8 = 0.9, below 1, so this row fails if the engine merely caps
        // values above 1. After two steps it must show 1.2 / 1.8, about 0.667.
        QTest::newRow("light root, heavy steps") << 0.5 << QList<qreal>{0.6, 0.6, 0.6} << 2 << "0.9";
    }

    void progressRunsFromZeroToOne()
    {
        QFETCH(qreal, rootWeight);
        QFETCH(QList<qreal>, weights);
        QFETCH(int, firstSteps);
        QFETCH(QString, rootEnd);
        TestEnv env;
        Rig rig(1);
        StepsRoot *root = nullptr;
        // Replaces the rig's own factory, so rig.root stays null in this test and the local
        // pointer is used. It has to be set before startUpdate(), which needs the root.
        rig.engine->setRootTaskFactory([&](QNetworkAccessManager *, Configuration *, QObject *parent) {
            root = new StepsRoot(weights, rootWeight, parent);
            return root;
        });
        QVERIFY(rig.engine->initialize());
        QList<double> seen;
        connect(rig.engine, &UpdateEngine::updateProgress, [&](double p) { seen << p; });
        QSignalSpy finished(rig.engine, &UpdateEngine::updateFinished);
        QVERIFY(rig.engine->startUpdate());
        // Finishing a step requires that it runs, so the test waits until all of them do.
        QTRY_COMPARE(root->m_Running.size(), weights.size());

        qreal total = 0, firstShare = 0;
        for (int i = 0; i < weights.size(); ++i)
            total += weights.at(i);
        for (int i = 0; i < firstSteps; ++i) {
            root->step(i)->finish();
            firstShare += weights.at(i);
        }
        // The root weight cancels out, as it scales both the progress reached and its end. The
        // comparison allows for rounding in the sums of fractions.
        QVERIFY2(qFuzzyCompare(seen.last(), firstShare / total), qPrintable(QString::number(seen.last())));

        // Starts capturing only for the last steps, which is when the engine logs the root's final
        // progress.
        MessageCapture capture;
        for (int i = firstSteps; i < weights.size(); ++i)
            root->step(i)->finish();
        QTRY_COMPARE(finished.count(), 1);
        // Exactly: the window truncates, and 0.9999 would leave the bar short of its end.
        QCOMPARE(seen.last(), 1.0);
        for (int i = 0; i < seen.size(); ++i) {
            QVERIFY2(seen.at(i) >= 0 && seen.at(i) <= 1.0, qPrintable(QString::number(seen.at(i))));
            // Progress may stand still, as with the step of weight 0.0, but it must never go back.
            QVERIFY(i == 0 || seen.at(i) >= seen.at(i - 1));
        }
        // The log keeps the root's own progress.
        QVERIFY2(capture.texts().contains("Update finished at progress " + rootEnd),
                 qPrintable(capture.texts().join('\n')));
    }

    void pollsDownloadFiguresEverySecond()
    {
        TestEnv env;
        Rig rig(1);
        QVERIFY(rig.engine->initialize());
        QSignalSpy figures(rig.engine, &UpdateEngine::downloadProgress);
        QVERIFY(rig.engine->startUpdate());
        // The first poll is due after about a second; 2.5 seconds leave room for a slow machine.
        QVERIFY(figures.wait(2500));
        QCOMPARE(figures.first().at(0).toULongLong(), 10ull);
        QCOMPARE(figures.first().at(1).toULongLong(), 100ull);
        QCOMPARE(figures.first().at(2).toULongLong(), 5ull);
        QCOMPARE(figures.first().at(3).toBool(), true);
        QVERIFY(rig.root->polls >= 1);
        rig.root->finish();
        const int polls = rig.root->polls;
        // Longer than one polling period, so a timer that went on after the end would add a signal
        // and break the count below.
        QTest::qWait(1300);
        QCOMPARE(figures.last().at(3).toBool(), false);
        // One signal for each poll plus the closing one with the flag off. After two polls, for
        // example, there must be three.
        QCOMPARE(figures.count(), polls + 1);
    }

    void proxy_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // The key is still written to the file, with nothing after the equals sign, so an empty
        // value has to mean no proxy.
        QTest::newRow("none") << QString() << int(QNetworkProxy::NoProxy) << QString() << 0;
        QTest::newRow("host and port") << "http://proxy.example:8080" << int(QNetworkProxy::HttpProxy)
                                       << "proxy.example" << 8080;
        // A proxy given without a port gets 3128.
        QTest::newRow("no port") << "http://proxy.example" << int(QNetworkProxy::HttpProxy) << "proxy.example"
                                 << 3128;
        QTest::newRow("scheme ignored") << "socks5://relay.example:1080" << int(QNetworkProxy::HttpProxy)
                                        << "relay.example" << 1080;
    }

    void proxy()
    {
        QFETCH(QString, value);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        TestEnv env;
        QVERIFY(writeFile(ini(), "[update]\nproxy=" + value.toUtf8() + "\n"));
        Rig rig(0);
        QSignalSpy fatal(rig.engine, &UpdateEngine::fatalError);
        // The proxy is already in place once the engine is built; initialize() is not called in
        // this test.
        const QNetworkProxy proxy = rig.engine->networkManager()->proxy();
        QCOMPARE(int(proxy.type()), type);
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        // Complaints about the proxy are delivered through the event loop, so it must run once
        // before their absence means anything.
        QCoreApplication::processEvents();
        QCOMPARE(fatal.count(), 0);
    }

    void invalidProxyIsReportedOnceTheLoopRuns()
    {
        TestEnv env;
        // "abc" is not a port number, which makes the whole value invalid.
        QVERIFY(writeFile(ini(), "[update]\nproxy=\"http://host:abc\"\n"));
        Rig rig(0);
        QSignalSpy fatal(rig.engine, &UpdateEngine::fatalError);
        QCOMPARE(fatal.count(), 0); // nobody could have listened yet
        // The constructor puts the report off until the loop runs, which gives the owner of the
        // engine time to connect to fatalError.
        QCoreApplication::processEvents();
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), QString("'http://host:abc' is an invalid proxy specification"));
    }
};

QTEST_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
