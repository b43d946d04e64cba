// The configuration as a user meets it: a rejected command line, a failed version query, an
// alpha installation that needs no version query, which recorded session directories may be
// continued, and an invalid proxy.
#include "settings/configuration.h"
#include "settings/updateinidata.h"
#include "shell/updateengine.h"
#include "tasks/taskspecification.h"
#include "testenv.h"
#include "ui/mainwindow.h"
#include "versioncheck/updatechecker.h"
#include "versionserver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QString installIni()
{
    return UpdateIniData::updateIniPath();
}

// The session directories in the temporary directory; a new one gets a random number.
QStringList sessionDirs(const TestEnv &env)
{
    QStringList out;
    for (const QString &name : QDir(env.tempDir()).entryList({"harrowdin_temp_*"}, QDir::AllEntries | QDir::System))
        out << env.tempDir() + "/" + name;
    return out;
}

// Named as the updater names a new session directory.
bool isSessionName(const QString &dir, const TestEnv &env)
{
    return QFileInfo(dir).path() == env.tempDir() &&
           QRegularExpression("^harrowdin_temp_[0-9]+$").match(QFileInfo(dir).fileName()).hasMatch();
}

int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

void writeSession(int version, const QString &dir)
{
    QSettings ini(installIni(), QSettings::IniFormat);
    ini.beginGroup("current");
    ini.setValue("version", version);
    ini.setValue("dir", dir);
    ini.setValue("hrwdir", "");
    ini.setValue("type", "update_linux_x86");
    ini.endGroup();
}

int recordedVersion()
{
    QSettings ini(installIni(), QSettings::IniFormat);
    return ini.value("current/version", -1).toInt();
}

// A root task that starts and then waits: the session is what these tests look at.
class IdleTask : public TaskSpecification
{
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { setRunning(); }
};

QByteArray stableReply()
{
    return versionsMessage(true, {{"stable", 3120, "3.1.2"}});
}

// Closes every modal message box that comes up and remembers what it said.
class BoxCloser : public QObject
{
public:
    BoxCloser()
    {
        m_Timer.setInterval(20);
        connect(&m_Timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                titles << box->windowTitle();
                texts << box->text();
                parents << box->parentWidget();
                buttons << int(box->standardButtons());
                box->reject();
            }
        });
        m_Timer.start();
    }
    void stop() { m_Timer.stop(); }
    QStringList titles, texts;
    QList<QWidget *> parents;
    QList<int> buttons;

private:
    QTimer m_Timer;
};

// An exit() called while no event loop runs makes every later loop return at once; running
// the application loop briefly clears that again.
void clearPendingQuit()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}
} // namespace

class TestConfigurationSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<UpdateVersions>("UpdateVersions"); }
    void init() { QFile::remove(installIni()); }
    void cleanup() { QFile::remove(installIni()); }

    // update --clientupdate client_linux_x86 abc: an error box, then main returns 1.
    void rejectedVersionShowsErrorBox()
    {
        TestEnv env;
        Configuration config;
        MainWindow window(&config);
        BoxCloser closer;
        const bool parsed =
            config.parseCommandLineOptions({"update", "--clientupdate", "client_linux_x86", "abc"});
        closer.stop();
        clearPendingQuit();

        QVERIFY(!parsed);
        QCOMPARE(closer.texts, QStringList{"Invalid version nr (abc)"});
        QCOMPARE(closer.titles, QStringList{"Error"});
        QVERIFY(!config.m_Ready);
        QVERIFY(!config.findChild<UpdateChecker *>());
    }

    // No arguments, no update.ini: the session starts once the server's answer is in.
    void queriedVersionStartsTheSession()
    {
        TestEnv env;
        VersionServer server;
        QVERIFY(server.listen());
        server.setReply(200, stableReply());

        Configuration config;
        config.m_VersionQueryUrl = server.queryUrl();
        MainWindow window(&config);
        window.engine()->setRootTaskFactory([](QNetworkAccessManager *, Configuration *, QObject *owner) {
            return new IdleTask(owner, 1.0);
        });
        QVERIFY(config.parseCommandLineOptions({"update"}));
        QVERIFY(!config.m_Ready);
        // The start timer of main() finds the configuration incomplete and changes nothing.
        window.onStartUpdate();
        QCOMPARE(window.engine()->state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(!QFileInfo::exists(installIni()));

        QTRY_COMPARE(window.engine()->state(), int(UpdateEngine::RUNNING));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(config.m_Version, 3120);
        QCOMPARE(config.m_VersionName, QString("3.1.2"));
        int version = 0;
        QString type, dir;
        QVERIFY(UpdateIniData::get(&version, &type, &dir, nullptr));
        QCOMPARE(version, 3120);
        QCOMPARE(type, QString("update_linux_x86"));
        QCOMPARE(modeOf(dir), 0700);
    }

    // An alpha installation names its revision: no version query, and the session that
    // starts is recorded for that revision.
    void alphaRevisionNeedsNoQuery()
    {
        TestEnv env;
        QVERIFY(writeFile(env.configDir() + "/update.ini",
                          "[Channel]\nalpha=http://alpha.example.invalid/builds\nalphaRevno=4711\n"));
        VersionServer server;
        QVERIFY(server.listen());

        Configuration config;
        config.m_VersionQueryUrl = server.queryUrl();
        UpdateEngine engine(&config, nullptr);
        QSignalSpy engineErrors(&engine, &UpdateEngine::error);
        QVERIFY(config.parseCommandLineOptions({"update"}));
        QVERIFY(config.m_Ready);
        QVERIFY(!config.findChild<UpdateChecker *>());
        QCOMPARE(config.m_Channel, 2);
        QCOMPARE(config.m_Version, 4711);

        QVERIFY(engine.initialize());
        QCOMPARE(engineErrors.count(), 0);
        QCOMPARE(recordedVersion(), 4711);
        int version = 0;
        QString type, dir;
        QVERIFY(UpdateIniData::get(&version, &type, &dir, nullptr));
        QCOMPARE(version, 4711);
        QCOMPARE(type, QString("update_linux_x86"));
        QVERIFY(isSessionName(dir, env));
        QCOMPARE(sessionDirs(env), QStringList{dir});
        QCOMPARE(modeOf(dir), 0700);

        QTest::qWait(50);
        QVERIFY(server.requests().isEmpty());
    }

    // Which recorded session directories count as a previous session.
    void recordedDirectory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("reused");
        QTest::newRow("private directory") << "private" << true;
        QTest::newRow("owner-only read, no write") << "0500" << true;
        QTest::newRow("group-readable") << "0750" << true;
        QTest::newRow("group-writable") << "0770" << false;
        QTest::newRow("other-writable") << "0703" << false;
        QTest::newRow("sticky and world-writable") << "1777" << false;
        QTest::newRow("symbolic link to a private directory") << "symlink" << false;
        QTest::newRow("owned by someone else") << "foreign" << false;
        QTest::newRow("a plain file") << "file" << false;
        QTest::newRow("gone") << "gone" << false;
    }

    void recordedDirectory()
    {
        QFETCH(QString, kind);
        QFETCH(bool, reused);
        TestEnv env;
        const QString target = env.root() + "/elsewhere";
        QVERIFY(QDir().mkdir(target));
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(target + "/keep.txt", "someone's file"));

        QString recorded = env.tempDir() + "/harrowdin_temp_5";
        const QByteArray native = QFile::encodeName(recorded);
        if (kind == "symlink") {
            QVERIFY(QFile::link(target, recorded));
        } else if (kind == "file") {
            QVERIFY(writeFile(recorded, "x"));
        } else if (kind == "foreign") {
            if (::geteuid() == 0) {
                QCOMPARE(::mkdir(native.constData(), 0700), 0);
                QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
            } else {
                recorded = "/"; // owned by root, not writable by others
            }
        } else if (kind != "gone") {
            const int mode = kind == "private" ? 0700 : kind.toInt(nullptr, 8);
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
            QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
        }

        // The record as the reader sees it.
        writeSession(3120, recorded);
        QString dir = "untouched";
        QCOMPARE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr), reused);
        QCOMPARE(dir, reused ? recorded : QString("untouched"));

        // The same version continues the session only in a directory we alone control.
        Configuration config;
        config.m_Version = 3120;
        config.m_ClientType = "update_linux_x86";
        UpdateEngine engine(&config, nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        if (reused) {
            QCOMPARE(config.m_TempDir, recorded);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.first().first().toString(), QString("Previous update session for v. 3120 found"));
        } else {
            QVERIFY(isSessionName(config.m_TempDir, env));
            QVERIFY(config.m_TempDir != recorded);
            QCOMPARE(modeOf(config.m_TempDir), 0700);
            QCOMPARE(messages.count(), 0);
        }
        QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
        QCOMPARE(dir, config.m_TempDir);

        // Another version cleans the recorded session away, but never through a directory
        // that is not ours.
        if (kind == "symlink") {
            writeSession(1000, recorded);
            Configuration next;
            next.m_Version = 3120;
            next.m_ClientType = "update_linux_x86";
            UpdateEngine nextEngine(&next, nullptr);
            QVERIFY(nextEngine.initialize());
            QCOMPARE(readFile(target + "/keep.txt"), QByteArray("someone's file"));
            QVERIFY(QFileInfo(recorded).isSymLink());
        }
    }

    // The version server gives no usable answer: the box over the window, then main returns 1.
    void failedQueryShowsErrorBoxOverTheWindow()
    {
        TestEnv env;
        VersionServer server;
        QVERIFY(server.listen());
        server.setReply(404, QByteArray());
        Configuration config;
        config.m_VersionQueryUrl = server.queryUrl();
        MainWindow window(&config);
        BoxCloser closer;
        QVERIFY(config.parseCommandLineOptions({"update"}));
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 1);

        QCOMPARE(closer.texts, QStringList{"The latest client version could not be found out.\nThe update server gave "
                                           "no usable answer: it answered 404 for "
                                           + QString::fromStdString(server.queryUrl())});
        QCOMPARE(closer.titles, QStringList{"Error"});
        QCOMPARE(closer.parents, QList<QWidget *>{&window});
        QCOMPARE(closer.buttons, QList<int>{int(QMessageBox::Abort)});
        QCOMPARE(window.engine()->state(), int(UpdateEngine::PRE_INIT));
    }

    void invalidProxyEndsTheProgramWithStatusTwo()
    {
        TestEnv env;
        QVERIFY(writeFile(installIni(), "[update]\nproxy=\"http://host:abc\"\n"));
        Configuration config;
        MainWindow window(&config);
        BoxCloser closer;
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 2);
        QCOMPARE(closer.texts, QStringList{"'http://host:abc' is an invalid proxy specification"});
    }
};

QTEST_MAIN(TestConfigurationSession)
#include "tst_configuration_session.moc"
