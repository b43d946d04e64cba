#include "httpserver.h"
#include "settings/commandline.h"
#include "settings/configuration.h"
#include "testenv.h"
#include "versioncheck/updatechecker.h"
#include "versionserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {
// Initialised before main(), when no application object exists yet, so defaultBaseUrl() must not
// come to depend on one.
const QString kDefaultBase = Configuration::defaultBaseUrl();

// The update.ini of the installation, which for a test is the directory of the test program. This
// is a function and not a constant like the one above because applicationDirPath() needs the
// application object.
QString installIni()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("update.ini");
}

// The version server's answer used throughout: stable 3120 "3.1.2", beta 3130 "3.1.3-beta1".
QByteArray serverReply()
{
    return versionsMessage(true, {{"stable", 3120, "3.1.2"}, {"beta", 3130, "3.1.3-beta1"}});
}

// Builds a server answer from short text: stable=3120/3.1.2 becomes the key stable with the pair
// 3120 and "3.1.2". Only the first slash separates, so the display text may contain more, and a
// number that cannot be read becomes 0.
UpdateVersions versionsOf(const QStringList &entries) // "key=number/text"
{
    UpdateVersions v;
    for (const QString &e : entries) {
        const QString key = e.section('=', 0, 0);
        const QString value = e.section('=', 1);
        v.insert(key, qMakePair(value.section('/', 0, 0).toInt(), value.section('/', 1)));
    }
    return v;
}

// Configuration with the helpers the command line cannot reach on their own.
class OpenConfiguration : public Configuration
{
public:
    using Configuration::takeTypeAndVersion;
    using Configuration::setVersion;
};

// Draws the session numbers from a list (the last one over and over), as a random source
// that keeps landing on names somebody has taken would.
class ScriptedConfiguration : public Configuration
{
public:
    // Must hold at least one number before the first draw, since the last index is taken from its
    // size.
    QList<quint32> numbers;
    // Counts every draw, including those after the list has run out, so a test can tell how many
    // names were tried.
    int drawn = 0;

protected:
    // With {5, 5, 6} the draws are 5, 5, 6 and then 6 for ever. qMin is a function and not a
    // macro, so drawn goes up exactly once per call.
    quint32 nextSessionNumber() override { return numbers.at(qMin(drawn++, numbers.size() - 1)); }
};

// Named as the updater names its session directories, in the temporary directory.
bool isSessionName(const QString &dir, const TestEnv &env)
{
    // The pattern is anchored at both ends and takes digits only, so a name with anything added
    // after the number does not pass. The directory must also lie directly in the temporary
    // directory, not deeper.
    static const QRegularExpression name(QStringLiteral("^harrowdin_temp_[0-9]+$"));
    return QFileInfo(dir).path() == env.tempDir() && name.match(QFileInfo(dir).fileName()).hasMatch();
}

// A directory this process made: real, ours, mode 0700.
bool isOwnPrivateDirectory(const QString &dir)
{
    // lstat() looks at the name itself, so a link to a perfectly good directory fails the test.
    // The mask 07777 takes in the sticky and set-id bits as well: a directory of mode 01700 is not
    // accepted as 0700.
    struct stat st;
    return ::lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}
} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT
private slots:
    // The type is passed by name through Q_ARG below, and the meta-object system can only match
    // and copy it once it is registered under that name.
    void initTestCase() { qRegisterMetaType<UpdateVersions>("UpdateVersions"); }
    // Also removes a file left behind by a run that was broken off before its cleanup(), which
    // would otherwise change the channel or proxy of the first test.
    void init() { QFile::remove(installIni()); }
    void cleanup() { QFile::remove(installIni()); }

    void defaults()
    {
        QCOMPARE(Configuration::defaultClientType(true), QString("client_linux_x86"));
        // The argument chooses between the client's package and the updater's own. These are the
        // types used when the command line names none.
        QCOMPARE(Configuration::defaultClientType(false), QString("update_linux_x86"));
        QVERIFY(kDefaultBase.endsWith("/updater-images/client/"));
        QVERIFY(kDefaultBase.startsWith("http://"));

        Configuration config;
        // A new object knows nothing yet: version 0 means not known, and m_Ready stays false until
        // a version has been settled.
        QCOMPARE(config.m_Ready, false);
        QCOMPARE(config.m_Version, 0);
        QVERIFY(config.m_ClientType.isEmpty());
        QVERIFY(config.m_VersionName.isEmpty());
        QVERIFY(config.m_TempDir.isEmpty());
        QVERIFY(config.m_InstallDir.isEmpty());
        QVERIFY(config.m_Proxy.isEmpty());
    }

    void configDir_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // "~" stands for the home directory
        QTest::newRow("unset") << false << "" << "~/.hrwclient/";
        QTest::newRow("empty") << true << "" << "~/.hrwclient/";
        QTest::newRow("no trailing separator") << true << "/some/where" << "/some/where/";
        QTest::newRow("trailing separator") << true << "/some/where/" << "/some/where/";
    }

    void configDir()
    {
        QFETCH(bool, set);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        TestEnv env;
        // The variable is removed explicitly in the unset case, so that a value already in the
        // environment cannot take the place of the default. Unset and empty must give the same
        // directory.
        if (set)
            qputenv("HRW_CONFIG_DIR", value.toLocal8Bit());
        else
            qunsetenv("HRW_CONFIG_DIR");
        // Replaced only here because the home directory belongs to this run's TestEnv and is not
        // known when the rows are built.
        expected.replace("~", env.homeDir());
        QCOMPARE(Configuration::configDir(), expected);
    }

    void channel_data()
    {
        QTest::addColumn<QByteArray>("configIni"); // empty: no file
        QTest::addColumn<QByteArray>("installIni");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("baseUrl"); // empty: the default
        QTest::addColumn<int>("version");

        QTest::newRow("no update.ini anywhere") << QByteArray() << QByteArray() << 0 << "" << 0;
        QTest::newRow("beta") << QByteArray("[Channel]\nbeta=true\n") << QByteArray() << 1 << "" << 0;
        QTest::newRow("Beta") << QByteArray("[Channel]\nBeta=true\n") << QByteArray() << 1 << "" << 0;
        QTest::newRow("beta false, Beta true")
            << QByteArray("[Channel]\nbeta=false\nBeta=1\n") << QByteArray() << 1 << "" << 0;
        QTest::newRow("beta false") << QByteArray("[Channel]\nbeta=false\n") << QByteArray() << 0 << "" << 0;
        QTest::newRow("alpha without trailing slash")
            << QByteArray("[Channel]\nalpha=http://alpha.example.invalid/a\nalphaRevno=55\n") << QByteArray() << 2
            << "http://alpha.example.invalid/a/" << 55;
        QTest::newRow("alpha with trailing slash, no revision")
            << QByteArray("[Channel]\nalpha=http://alpha.example.invalid/a/\n") << QByteArray() << 2
            << "http://alpha.example.invalid/a/" << 0;
        QTest::newRow("alpha beats beta")
            << QByteArray("[Channel]\nbeta=true\nalpha=http://alpha.example.invalid/\nalphaRevno=7\n")
            << QByteArray() << 2 << "http://alpha.example.invalid/" << 7;
        QTest::newRow("configuration file without Channel group wins")
            << QByteArray("[update]\nstreams=3\n")
            << QByteArray("[Channel]\nalpha=http://alpha.example.invalid/\nalphaRevno=7\n") << 0 << "" << 0;
        QTest::newRow("installation file when no configuration file")
            << QByteArray() << QByteArray("[Channel]\nbeta=true\n") << 1 << "" << 0;
        QTest::newRow("installation alpha")
            << QByteArray() << QByteArray("[Channel]\nalpha=http://alpha.example.invalid\nalphaRevno=9\n") << 2
            << "http://alpha.example.invalid/" << 9;
        // A malformed revision is no revision (the version server is asked), never part of one.
        for (const char *revno : {"55x", "+55", "-55", "0x37", "5 5", "4294967351", ""}) {
            QTest::addRow("alpha revision \"%s\"", revno)
                << QByteArray("[Channel]\nalpha=http://alpha.example.invalid/\nalphaRevno=") + revno + "\n"
                << QByteArray() << 2 << "http://alpha.example.invalid/" << 0;
            QTest::addRow("installation's alpha revision \"%s\"", revno)
                << QByteArray() << QByteArray("[Channel]\nalpha=http://alpha.example.invalid/\nalphaRevno=") + revno + "\n"
                << 2 << "http://alpha.example.invalid/" << 0;
        }
    }

    void channel()
    {
        QFETCH(QByteArray, configIni);
        QFETCH(QByteArray, installIni);
        QFETCH(int, channel);
        QFETCH(QString, baseUrl);
        QFETCH(int, version);
        TestEnv env;
        if (!configIni.isEmpty())
            QVERIFY(writeFile(env.configDir() + "/update.ini", configIni));
        // The function is called as ::installIni() because the fetched variable of the same name
        // hides it here.
        if (!installIni.isEmpty())
            QVERIFY(writeFile(::installIni(), installIni));

        Configuration config;
        // All three fields start with wrong values, so the test passes only if getUpdateChannel()
        // writes each one, including the defaults: with no ini file 99, 1234 and stale/ must
        // become 0, 0 and the default address.
        config.m_Channel = 99;
        config.m_Version = 1234;
        config.m_BaseUrl = "stale/";
        config.getUpdateChannel();
        QCOMPARE(config.m_Channel, channel);
        QCOMPARE(config.m_BaseUrl, baseUrl.isEmpty() ? kDefaultBase : baseUrl);
        QCOMPARE(config.m_Version, version);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("configIni");
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("clientType");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("versionName");
        // Tells whether the version server has to be asked, which is the case exactly when neither
        // the command line nor an alpha revision gives a version.
        QTest::addColumn<bool>("queried");

        const QByteArray none;
        const QByteArray beta("[Channel]\nbeta=true\n");
        const QByteArray alpha("[Channel]\nalpha=http://alpha.example.invalid/a\nalphaRevno=55\n");

        QTest::newRow("update") << QStringList() << none << 0 << 0 << "update_linux_x86" << 3120 << "3.1.2" << true;
        QTest::newRow("update, beta channel")
            << QStringList() << beta << 0 << 1 << "update_linux_x86" << 3130 << "3.1.3-beta1" << true;
        // The revision 55 from update.ini settles the version without a query, and since no server
        // answered there is no display name either.
        QTest::newRow("update, alpha revision") << QStringList() << alpha << 0 << 2 << "update_linux_x86" << 55 << ""
                                                << false;
        QTest::newRow("update TYPE VERSION") << QStringList{"client_linux_x86", "3120"} << none << 0 << 0
                                             << "client_linux_x86" << 3120 << "" << false;
        QTest::newRow("update TYPE VERSION, alpha revision wins")
            << QStringList{"client_linux_x86", "3120"} << alpha << 0 << 2 << "client_linux_x86" << 55 << "" << false;
        // The minus sign is accepted as part of a number. Only text that does not read as a
        // decimal integer is refused, as rejectedCommandLine() shows.
        QTest::newRow("update TYPE VERSION, negative") << QStringList{"t", "-3"} << none << 0 << 0 << "t" << -3 << ""
                                                       << false;
        QTest::newRow("--nouser") << QStringList{"--nouser"} << none << 0 << 0 << "update_linux_x86" << 3120
                                  << "3.1.2" << true;
        QTest::newRow("--nouser TYPE VERSION NAME")
            << QStringList{"--nouser", "update_linux_x86", "3120", "3.1.2"} << none << 0 << 0 << "update_linux_x86"
            << 3120 << "3.1.2" << false;
        QTest::newRow("--nouser TYPE VERSION") << QStringList{"--nouser", "my_type", "3000"} << none << 0 << 0
                                               << "my_type" << 3000 << "" << false;
        // A type without a version is not enough: it is dropped, the default type is used and the
        // server is asked.
        QTest::newRow("--nouser, lone extra argument ignored")
            << QStringList{"--nouser", "my_type"} << none << 0 << 0 << "update_linux_x86" << 3120 << "3.1.2" << true;
        QTest::newRow("--clientupdate") << QStringList{"--clientupdate"} << none << 1 << 0 << "client_linux_x86"
                                        << 3120 << "3.1.2" << true;
        QTest::newRow("--clientupdate, beta channel")
            << QStringList{"--clientupdate"} << beta << 1 << 1 << "client_linux_x86" << 3130 << "3.1.3-beta1" << true;
        QTest::newRow("--clientupdate TYPE VERSION NAME")
            << QStringList{"--clientupdate", "client_linux_x86", "3120", "3.1.2"} << none << 1 << 0
            << "client_linux_x86" << 3120 << "3.1.2" << false;
        // "#" stands for no name. It lets a caller fill the fourth place without claiming a
        // display name.
        QTest::newRow("--clientupdate TYPE VERSION #")
            << QStringList{"--clientupdate", "client_linux_x86", "3120", "#"} << none << 1 << 0 << "client_linux_x86"
            << 3120 << "" << false;
        QTest::newRow("--clientupdate, later elements ignored")
            << QStringList{"--clientupdate", "client_linux_x86", "3120", "3.1.2", "extra", "more"} << none << 1 << 0
            << "client_linux_x86" << 3120 << "3.1.2" << false;
        // Only the number is overridden by the revision. The name still comes from the command
        // line, so 55 is paired with 3.1.2.
        QTest::newRow("--clientupdate, alpha revision wins")
            << QStringList{"--clientupdate", "client_linux_x86", "3120", "3.1.2"} << alpha << 1 << 2
            << "client_linux_x86" << 55 << "3.1.2" << false;
        // With a revision already known the command line's version text is never looked at.
        QTest::newRow("--clientupdate, alpha revision, version with letters")
            << QStringList{"--clientupdate", "client_linux_x86", "abc", "#"} << alpha << 1 << 2 << "client_linux_x86"
            << 55 << "" << false;
        QTest::newRow("update TYPE VERSION, alpha revision, version with letters")
            << QStringList{"client_linux_x86", "abc"} << alpha << 0 << 2 << "client_linux_x86" << 55 << "" << false;
        // The misspelt option counts as a single plain argument, which is ignored, so this behaves
        // like a start without arguments.
        QTest::newRow("options are case-sensitive")
            << QStringList{"--ClientUpdate"} << none << 0 << 0 << "update_linux_x86" << 3120 << "3.1.2" << true;
        // Plain arguments count only as a pair of type and version. One alone, or three, are
        // passed over and the default update is done.
        QTest::newRow("one plain argument ignored")
            << QStringList{"client_linux_x86"} << none << 0 << 0 << "update_linux_x86" << 3120 << "3.1.2" << true;
        QTest::newRow("three plain arguments ignored") << QStringList{"a", "b", "c"} << none << 0 << 0
                                                       << "update_linux_x86" << 3120 << "3.1.2" << true;
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, configIni);
        QFETCH(int, clientUpdate);
        QFETCH(int, channel);
        QFETCH(QString, clientType);
        QFETCH(int, version);
        QFETCH(QString, versionName);
        QFETCH(bool, queried);

        TestEnv env;
        if (!configIni.isEmpty())
            QVERIFY(writeFile(env.configDir() + "/update.ini", configIni));
        VersionServer server;
        QVERIFY(server.listen());
        server.setReply(200, serverReply());

        Configuration config;
        // Has to be set before parsing, because parseCommandLineOptions() may start the query
        // itself.
        config.m_VersionQueryUrl = server.queryUrl();
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // The first element stands for the program name, as in argv, and is not looked at as an
        // option.
        QVERIFY(config.parseCommandLineOptions(QStringList{"update"} + args));
        QCOMPARE(config.m_ClientUpdate, clientUpdate);
        QCOMPARE(config.m_Channel, channel);
        QCOMPARE(config.m_ClientType, clientType);

        // The checker exists as a child object exactly while a query runs, which shows whether one
        // was started. The QPointer turns null by itself when the checker is deleted, so it can
        // still be tested afterwards.
        QPointer<UpdateChecker> checker = config.findChild<UpdateChecker *>();
        QCOMPARE(!checker.isNull(), queried);
        QCOMPARE(config.m_Ready, !queried);
        if (queried) {
            // Parsing returns before the answer is there, so the version must still be unknown at
            // this point.
            QCOMPARE(config.m_Version, 0);
            QVERIFY(ready.wait(10000));
            // Waits instead of checking at once, because the checker may be deleted only on a
            // later turn of the event loop than the one that delivered ready.
            QTRY_VERIFY(checker.isNull());
            QCOMPARE(server.requests().size(), 1);
        } else {
            // Lets the event loop run for a moment, so that a query sent by mistake would have the
            // chance to reach the server and be counted.
            QTest::qWait(50);
            QVERIFY(server.requests().isEmpty());
        }
        // ready is emitted only after a query. When the version is known at once there is no
        // signal, and the caller has to look at m_Ready after parsing.
        QCOMPARE(ready.count(), queried ? 1 : 0);
        QCOMPARE(fatal.count(), 0);
        QVERIFY(config.m_Ready);
        QCOMPARE(config.m_Version, version);
        QCOMPARE(config.m_VersionName, versionName);
        QCOMPARE(config.m_ClientType, clientType);
    }

    void rejectedCommandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("TYPE with letters") << QStringList{"client_linux_x86", "abc"} << "Invalid version nr (abc)";
        QTest::newRow("--clientupdate, letters")
            << QStringList{"--clientupdate", "client_linux_x86", "abc"} << "Invalid version nr (abc)";
        QTest::newRow("--nouser, trailing letters")
            << QStringList{"--nouser", "update_linux_x86", "3120x", "3.1.2"} << "Invalid version nr (3120x)";
        // An empty argument is still an argument: it makes this the form with type and version,
        // and is then refused as a number instead of being treated as left out.
        QTest::newRow("empty version") << QStringList{"client_linux_x86", ""} << "Invalid version nr ()";
        // Numbers are read as decimal only, so a 0x prefix is an error and not 16.
        QTest::newRow("hexadecimal") << QStringList{"client_linux_x86", "0x10"} << "Invalid version nr (0x10)";
    }

    void rejectedCommandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        TestEnv env;
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // A refused line reports exactly one fatalError, returns false and must not fall back to
        // asking the server, which the missing checker at the end confirms.
        QVERIFY(!config.parseCommandLineOptions(QStringList{"update"} + args));
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), error);
        QCOMPARE(config.m_Ready, false);
        QCOMPARE(config.m_Version, 0);
        QVERIFY(!config.findChild<UpdateChecker *>());
    }

    void typeAndVersionHelpers_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("clientType");
        QTest::addColumn<int>("version");
        QTest::newRow("not a number") << "client_linux_x86" << "4x2" << false << "Invalid version nr (4x2)"
                                      << "client_linux_x86" << 0;
        QTest::newRow("both") << "t" << "42" << true << "" << "t" << 42;
    }

    void typeAndVersionHelpers()
    {
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QString, clientType);
        QFETCH(int, version);
        OpenConfiguration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QCOMPARE(config.takeTypeAndVersion(type, text), ok);
        QCOMPARE(fatal.count(), ok ? 0 : 1);
        if (!ok)
            QCOMPARE(fatal.first().first().toString(), error);
        QCOMPARE(config.m_ClientType, clientType);
        QCOMPARE(config.m_Version, version);
    }

    void setVersionKeepsAKnownVersion()
    {
        OpenConfiguration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // With a version already known setVersion() succeeds without reading its text, which is
        // how an alpha revision wins over the command line. Once the version is back to 0 the same
        // text is parsed, fails and is put into the message in place of %1.
        config.m_Version = 55;
        QVERIFY(config.setVersion("garbage", "bad %1"));
        QCOMPARE(config.m_Version, 55);
        config.m_Version = 0;
        QVERIFY(!config.setVersion("garbage", "bad %1"));
        QCOMPARE(config.m_Version, 0);
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), QString("bad garbage"));
    }

    void updateAvailable_data()
    {
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("versionName");

        const QStringList two{"stable=3120/3.1.2", "beta=3130/3.1.3-beta1"};
        QTest::newRow("stable") << two << 0 << "" << 3120 << "3.1.2";
        QTest::newRow("beta") << two << 1 << "" << 3130 << "3.1.3-beta1";
        // The channel picks the key to look up. A missing key is a fatal error and does not fall
        // back to stable, and the version stays 0.
        QTest::newRow("alpha missing") << two << 2 << "Update server returned no version" << 0 << "";
        // The number is taken over as it comes, without a check of its range.
        QTest::newRow("negative number") << QStringList{"stable=-5/x"} << 0 << "" << -5 << "x";
        QTest::newRow("empty display text") << QStringList{"stable=3120/"} << 0 << "" << 3120 << "";
    }

    void updateAvailable()
    {
        QFETCH(QStringList, versions);
        QFETCH(int, channel);
        QFETCH(QString, error);
        QFETCH(int, version);
        QFETCH(QString, versionName);

        Configuration config;
        config.m_Channel = channel;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // Called by name through the meta-object system, which reaches a slot whatever its access.
        // Caller and object share a thread, so the slot runs directly and its signals can be
        // counted on the next lines.
        QVERIFY(QMetaObject::invokeMethod(&config, "on_updateAvailable",
                                          Q_ARG(UpdateVersions, versionsOf(versions))));
        if (error.isEmpty()) {
            QCOMPARE(ready.count(), 1);
            QCOMPARE(fatal.count(), 0);
            QVERIFY(config.m_Ready);
        } else {
            QCOMPARE(ready.count(), 0);
            QCOMPARE(fatal.count(), 1);
            QCOMPARE(fatal.first().first().toString(), error);
            QVERIFY(!config.m_Ready);
        }
        QCOMPARE(config.m_Version, version);
        QCOMPARE(config.m_VersionName, versionName);
    }

    // The name is shown in the window and handed on to the second stage's command line, and
    // the version reply is not signed: a name that is not safe counts as none, from the
    // server as from the command line.
    void versionName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("kept");
        QTest::newRow("plain") << "3.1.2" << true;
        QTest::newRow("letters beyond ASCII, spaces") << QString::fromUtf8("3.1.2 Frühling β") << true;
        // Markup is kept unchanged here, so whatever shows the name has to show it as plain text.
        QTest::newRow("markup, kept as text") << "2.0</div><b style=\"color:red\">Moved!</b>" << true;
        QTest::newRow("64 characters") << QString(64, 'x') << true;
        // The limit of 64 counts whole characters: each of these takes two UTF-16 units, so the
        // string's size() is 128 and it is still accepted.
        QTest::newRow("64 characters outside the BMP") << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(64) << true;
        QTest::newRow("65 characters") << QString(65, 'x') << false;
        // A leading dash is refused, with one dash or two, because Qt would take such an argument
        // for one of its own options when the second stage starts.
        QTest::newRow("Qt's -reverse") << "-reverse" << false;
        QTest::newRow("Qt's --reverse") << "--reverse" << false;
        QTest::newRow("Qt's -stylesheet") << "-stylesheet=/tmp/evil.qss" << false;
        QTest::newRow("line break") << "2.0\nUpdate server moved!" << false;
        QTest::newRow("tab") << "2.0\tx" << false;
        // This separator and the override in the next row are invisible characters that change how
        // the text around them is laid out, so they are refused like the control characters above.
        QTest::newRow("line separator") << QString("2.0") + QChar(0x2028) + "x" << false;
        QTest::newRow("right-to-left override") << QString("2.0") + QChar(0x202E) + "x" << false;
        // Half of a surrogate pair is not a character and has no valid UTF-8 form, so the name
        // could not be handed on unchanged.
        QTest::newRow("lone surrogate") << QString("2.0") + QChar(0xD800) << false;
    }

    void versionName()
    {
        QFETCH(QString, name);
        QFETCH(bool, kept);
        // A refused name is dropped as a whole and not shortened or cleaned up, and the update
        // itself goes on with the version as given.
        const QString expected = kept ? name : QString();
        TestEnv env;

        Configuration fromCommandLine;
        // The command line stays valid with a refused name: the version 3120 is accepted, no query
        // is needed and only the name is left empty.
        QVERIFY(fromCommandLine.parseCommandLineOptions({"update", "--clientupdate", "client_linux_x86", "3120", name}));
        QVERIFY(fromCommandLine.m_Ready);
        QCOMPARE(fromCommandLine.m_Version, 3120);
        QCOMPARE(fromCommandLine.m_VersionName, expected);

        Configuration fromServer;
        QSignalSpy ready(&fromServer, &Configuration::ready);
        QSignalSpy fatal(&fromServer, &Configuration::fatalError);
        UpdateVersions versions;
        versions.insert("stable", qMakePair(3120, name));
        QVERIFY(QMetaObject::invokeMethod(&fromServer, "on_updateAvailable", Q_ARG(UpdateVersions, versions)));
        QCOMPARE(ready.count(), 1);
        QCOMPARE(fatal.count(), 0);
        QCOMPARE(fromServer.m_Version, 3120);
        QCOMPARE(fromServer.m_VersionName, expected);
    }

    // Before QApplication sees argv: Qt takes its options from anywhere on the line.
    void versionNameArgumentGuard_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("guarded");
        const QStringList head{"update", "--clientupdate", "client_linux_x86", "3120"};
        // The argument is replaced by "#", which the parser reads as no name. The number of
        // arguments stays the same, so the type and version keep their places.
        QTest::newRow("-reverse") << head + QStringList{"-reverse"} << head + QStringList{"#"};
        QTest::newRow("-style, --nouser") << QStringList{"update", "--nouser", "update_linux_x86", "3120", "-style=fusion"}
                                          << QStringList{"update", "--nouser", "update_linux_x86", "3120", "#"};
        QTest::newRow("too long") << head + QStringList{QString(65, 'x')} << head + QStringList{"#"};
        QTest::newRow("safe name") << head + QStringList{"3.1.2"} << head + QStringList{"3.1.2"};
        QTest::newRow("#") << head + QStringList{"#"} << head + QStringList{"#"};
        QTest::newRow("no name") << head << head;
        // No name in these forms: the command line stays as it is.
        QTest::newRow("positional form") << QStringList{"update", "client_linux_x86", "-reverse"}
                                         << QStringList{"update", "client_linux_x86", "-reverse"};
        // The guard acts only after --clientupdate or --nouser. Here the dash argument stands in
        // the same fourth place, but no option precedes it, so nothing is changed.
        QTest::newRow("no option") << QStringList{"update", "a", "b", "c", "-reverse"}
                                   << QStringList{"update", "a", "b", "c", "-reverse"};
    }

    void versionNameArgumentGuard()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, guarded);
        QList<QByteArray> bytes;
        for (const QString &a : args)
            bytes << a.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &b : bytes)
            argv.push_back(b.data());
        argv.push_back(nullptr);
        UpdaterCommandLine::guardVersionName(int(args.size()), argv.data());
        QStringList after;
        for (int i = 0; i < args.size(); ++i)
            after << QString::fromLocal8Bit(argv[size_t(i)]);
        QCOMPARE(after, guarded);
    }

    // A failed query, or a server that stays silent, is reported (the window shows a box) and
    // ends the application with the status of a configuration error.
    void failedQueryEndsWithStatusOne_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("reason"); // what the box says; %1 the query's URL
        QTest::newRow("HTTP 404") << "404"
                                  << "The update server gave no usable answer: it answered 404 for %1";
        QTest::newRow("HTTP 500") << "500"
                                  << "The update server gave no usable answer: it answered 500 for %1";
        QTest::newRow("silent server") << "silent"
                                       << "The update server did not answer in time: nothing arrived for 0.3 s";
        // Silent, but the test deadline comes before the query's own time-out.
        QTest::newRow("no answer before the deadline")
            << "deadline" << "The update server did not answer in time: no complete reply within 0.4 s";
        QTest::newRow("refused port") << "refused" << "The update server could not be reached: connection refused";
        QTest::newRow("garbage body")
            << "garbage" << "The update server gave no usable answer: its reply of 16 bytes is not a list of versions";
        // A good answer comes first, and then more without end.
        QTest::newRow("endless reply") << "endless"
                                       << "The update server gave no usable answer: reply larger than 65536 bytes";
        QTest::newRow("trickling reply") << "trickle"
                                         << "The update server did not answer in time: less than 256 bytes arrived "
                                            "in 1 s";
    }

    void failedQueryEndsWithStatusOne()
    {
        QFETCH(QString, server);
        QFETCH(QString, reason);
        const bool silent = server == "silent" || server == "deadline";
        TestEnv env;
        VersionServer versionServer;
        HttpTestServer http;
        QTcpServer mute;
        Configuration config;
        const QByteArray oldDeadline = qgetenv("HRW_TEST_DEADLINE_MS");
        if (silent) {
            // Accepts the connection and never answers.
            QVERIFY(mute.listen(QHostAddress::LocalHost, 0));
            config.m_VersionQueryUrl = "http://127.0.0.1:" + std::to_string(mute.serverPort()) + "/hrw-client-2";
            config.m_VersionQueryTimeoutMs = server == "silent" ? 300 : 30000;
            if (server == "deadline")
                qputenv("HRW_TEST_DEADLINE_MS", "400");
        } else if (server == "refused") {
            config.m_VersionQueryUrl = VersionServer::refusedUrl();
        } else if (server == "404" || server == "500" || server == "garbage") {
            QVERIFY(versionServer.listen());
            if (server == "garbage")
                versionServer.setReply(200, "\xff\xff\xff not protobuf");
            else
                versionServer.setReply(server.toInt(), QByteArray());
            config.m_VersionQueryUrl = versionServer.queryUrl();
        } else {
            http.setContent("/hrw-client-2", serverReply());
            http.setFault("/hrw-client-2", server == "endless" ? HttpTestServer::Fault::endlessBody()
                                                               : HttpTestServer::Fault::slow(1, 100));
            config.m_VersionQueryUrl = (http.baseUrl() + "hrw-client-2").toStdString();
            config.m_VersionQueryMinimumRate = MinimumRate{256, 1000};
        }

        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy failed(&config, &Configuration::versionQueryFailed);
        QVERIFY(config.parseCommandLineOptions({"update"}));
        QVERIFY(!config.m_Ready);

        // Whoever ends the loop first: the configuration's exit(1) or this guard (99).
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
        const int status = QCoreApplication::exec();
        restoreEnvironment("HRW_TEST_DEADLINE_MS", oldDeadline);
        QCOMPARE(status, 1);

        QCOMPARE(failed.count(), 1);
        const QString url = QString::fromStdString(config.m_VersionQueryUrl);
        QCOMPARE(failed.first().first().toString(), reason.contains("%1") ? reason.arg(url) : reason);
        QCOMPARE(ready.count(), 0);
        QCOMPARE(fatal.count(), 0);
        QVERIFY(!config.m_Ready);
        QCOMPARE(config.m_Version, 0);
        if (server == "404" || server == "500" || server == "garbage")
            QCOMPARE(versionServer.requests().size(), 1);
        else if (server == "endless" || server == "trickle")
            QCOMPARE(http.requests().size(), 1);
    }

    // The query goes through update.ini's proxy, as the downloads do (an HTTP proxy gets the
    // absolute URL), and without one straight to the server: never through http_proxy. Qt
    // itself goes round the system's proxy for a loopback host, so the query through a proxy
    // names a host that only a proxy could reach.
    void queryFollowsTheProxySetting_data()
    {
        QTest::addColumn<bool>("proxySet");
        QTest::newRow("proxy in update.ini") << true;
        QTest::newRow("no proxy in update.ini") << false;
    }

    void queryFollowsTheProxySetting()
    {
        QFETCH(bool, proxySet);
        TestEnv env;
        // The first server is the proxy named in update.ini. The second is the one in http_proxy,
        // and it must not see a single request in either row.
        HttpTestServer proxy, environmentProxy;
        VersionServer server;
        QVERIFY(server.listen());
        server.setReply(200, serverReply());
        proxy.setContent("/hrw-client-2", serverReply());
        if (proxySet)
            QVERIFY(writeFile(installIni(), "[update]\nproxy=http://127.0.0.1:" + QByteArray::number(proxy.port()) + "\n"));
        const QByteArray oldHttpProxy = qgetenv("http_proxy");
        const QByteArray oldNoProxy = qgetenv("no_proxy");
        qputenv("http_proxy", environmentProxy.baseUrl().toUtf8());
        // A no_proxy entry for the loopback address would keep requests away from the
        // environment's proxy, and the test would then pass for the wrong reason.
        qunsetenv("no_proxy");

        Configuration config;
        // Names under .invalid are reserved and do not resolve, so an answer to this address can
        // only have come through the proxy.
        config.m_VersionQueryUrl = proxySet ? "http://versions.invalid/hrw-client-2" : server.queryUrl();
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy failed(&config, &Configuration::versionQueryFailed);
        QVERIFY(config.parseCommandLineOptions({"update"}));
        const bool answered = ready.wait(10000);
        // Both variables are put back before the result is checked, because a failing check
        // returns from the function at once and would leave them changed for the tests that
        // follow.
        restoreEnvironment("http_proxy", oldHttpProxy);
        restoreEnvironment("no_proxy", oldNoProxy);

        QVERIFY(answered);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(config.m_Version, 3120);
        QCOMPARE(environmentProxy.requests().size(), 0);
        if (proxySet) {
            QCOMPARE(proxy.requests().size(), 1);
            // A proxy is sent the full address, while the server asked directly in the other
            // branch sees only the path.
            QCOMPARE(proxy.requests().first().target, QByteArray("http://versions.invalid/hrw-client-2"));
        } else {
            QCOMPARE(server.requests(), QList<QByteArray>{"GET /hrw-client-2 HTTP/1.1"});
        }
    }

    void readUpdateSettings_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<int>("streams");
        QTest::newRow("no file") << QByteArray() << "" << 6;
        QTest::newRow("no update group") << QByteArray("[Channel]\nbeta=true\n") << "" << 6;
        QTest::newRow("set") << QByteArray("[update]\nproxy=http://proxy.example.invalid:8080\nstreams=3\n")
                             << "http://proxy.example.invalid:8080" << 3;
        QTest::newRow("streams 0") << QByteArray("[update]\nstreams=0\n") << "" << 6;
        QTest::newRow("streams negative") << QByteArray("[update]\nstreams=-2\n") << "" << 6;
        QTest::newRow("streams not a number") << QByteArray("[update]\nstreams=many\n") << "" << 6;
        QTest::newRow("streams 1") << QByteArray("[update]\nstreams=1\n") << "" << 1;
        // Neither their leading digits nor a wrapped value: the default.
        QTest::newRow("streams with trailing text") << QByteArray("[update]\nstreams=3x\n") << "" << 6;
        QTest::newRow("streams with a sign") << QByteArray("[update]\nstreams=+3\n") << "" << 6;
        QTest::newRow("streams in hex") << QByteArray("[update]\nstreams=0x3\n") << "" << 6;
        QTest::newRow("streams beyond int") << QByteArray("[update]\nstreams=4294967299\n") << "" << 6;
        QTest::newRow("streams empty") << QByteArray("[update]\nstreams=\n") << "" << 6;
        QTest::newRow("streams as a list") << QByteArray("[update]\nstreams=3, 4\n") << "" << 6;
    }

    void readUpdateSettings()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, proxy);
        QFETCH(int, streams);
        TestEnv env;
        if (!ini.isEmpty())
            QVERIFY(writeFile(installIni(), ini));
        // The configuration directory's file is not where these settings live.
        QVERIFY(writeFile(env.configDir() + "/update.ini", "[update]\nproxy=wrong\nstreams=2\n"));
        Configuration config;
        // Starts from a value that no row expects, so even the default of 6 has to be written by
        // the call and cannot simply be left over.
        config.m_Streams = -1;
        config.readUpdateSettings();
        QCOMPARE(config.m_Proxy, proxy);
        QCOMPARE(config.m_Streams, streams);
    }

    void createTempDir_data()
    {
        QTest::addColumn<int>("umask");
        QTest::newRow("usual umask") << 022;
        QTest::newRow("permissive umask") << 0;
        // This umask takes away the owner's write permission: a plain mkdir() with 0700 would end
        // up as 0500. The row passes only if the mode is set again after the directory is made.
        QTest::newRow("restrictive umask") << 0277;
    }

    void createTempDir()
    {
        QFETCH(int, umask);
        TestEnv env;
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // The umask belongs to the whole process, so it is restored straight after the call and
        // before any check can leave the function. The leading :: is needed because the fetched
        // variable hides the system call.
        const mode_t old = ::umask(mode_t(umask));
        const bool ok = config.createTempDir();
        ::umask(old);
        QVERIFY(ok);
        QCOMPARE(fatal.count(), 0);
        QVERIFY2(isSessionName(config.m_TempDir, env), qPrintable(config.m_TempDir));
        QVERIFY(isOwnPrivateDirectory(config.m_TempDir));
    }

    // Another local user who takes every name the updater used to try in turn stops nothing.
    void squattedNamesDoNotStopTheUpdate()
    {
        TestEnv env;
        const QString elsewhere = env.root() + "/elsewhere";
        QVERIFY(QDir().mkdir(elsewhere));
        QStringList squatted;
        for (int n = 0; n < 1000; ++n) {
            const QString name = env.tempDir() + "/harrowdin_temp_" + QString::number(n);
            // The numbers 0 to 999 are shared out evenly among four kinds of obstacle: a
            // directory, a file, a link to nothing and a link to a real directory.
            switch (n % 4) {
            case 0: QVERIFY(QDir().mkdir(name)); break;
            case 1: QVERIFY(writeFile(name, "x")); break;
            case 2: QVERIFY(QFile::link(env.tempDir() + "/nowhere", name)); break;
            default: QVERIFY(QFile::link(elsewhere, name)); break;
            }
            squatted << name;
        }

        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QVERIFY(config.createTempDir());
        QCOMPARE(fatal.count(), 0);
        QVERIFY2(isSessionName(config.m_TempDir, env), qPrintable(config.m_TempDir));
        // The new directory must have a number outside the taken ones, so none of the existing
        // names was reused or replaced.
        QVERIFY(!squatted.contains(config.m_TempDir));
        QVERIFY(isOwnPrivateDirectory(config.m_TempDir));
        // Nothing may have been created through the links: the directory they point to is still
        // empty, and the missing target has not come into being.
        QVERIFY(QDir(elsewhere).isEmpty());
        QVERIFY(!QFileInfo::exists(env.tempDir() + "/nowhere"));
    }

    // A name that exists, whatever it is and whoever made it, is never used: the next number
    // is tried.
    void takenNameIsNeverUsed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("our own private directory") << "private";
        QTest::newRow("someone else's directory") << "foreign";
        QTest::newRow("world-writable directory") << "open";
        QTest::newRow("file") << "file";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("link to a directory") << "link";
    }

    void takenNameIsNeverUsed()
    {
        QFETCH(QString, kind);
        TestEnv env;
        const QString taken = env.tempDir() + "/harrowdin_temp_5";
        const QString elsewhere = env.root() + "/elsewhere";
        QVERIFY(QDir().mkdir(elsewhere));
        const QByteArray native = QFile::encodeName(taken);
        if (kind == "private" || kind == "foreign" || kind == "open") {
            // For the first kind this is exactly what the updater would make itself, same owner
            // and mode. It still must not be used, since a matching look does not show who put it
            // there.
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
            // The mode is set in a second step because mkdir() applies the umask, which would take
            // away the write permission for others that this case is about.
            if (kind == "open")
                QCOMPARE(::chmod(native.constData(), 01777), 0);
            // Only root can give a directory away, so for other users this row is skipped and not
            // counted as failed.
            if (kind == "foreign" && (::geteuid() != 0 || ::chown(native.constData(), 65534, 65534) != 0))
                QSKIP("needs root to give a directory to someone else");
        } else if (kind == "file") {
            QVERIFY(writeFile(taken, "x"));
        } else {
            QVERIFY(QFile::link(kind == "link" ? elsewhere : env.tempDir() + "/nowhere", taken));
        }
        // Records the entry before the call. lstat() is used so that for the two link kinds the
        // link itself is compared later and not what it points to.
        struct stat before;
        QCOMPARE(::lstat(native.constData(), &before), 0);

        ScriptedConfiguration config;
        // The taken number is drawn twice before a free one comes, so the search has to go on
        // after a repeated collision: three draws in all, ending with 6.
        config.numbers = {5, 5, 6};
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QVERIFY(config.createTempDir());
        QCOMPARE(fatal.count(), 0);
        QCOMPARE(config.m_TempDir, env.tempDir() + "/harrowdin_temp_6");
        QCOMPARE(config.drawn, 3);
        QVERIFY(isOwnPrivateDirectory(config.m_TempDir));

        struct stat after;
        QCOMPARE(::lstat(native.constData(), &after), 0);
        // Mode, owner and inode together show that the existing entry was neither adjusted, taken
        // over nor replaced on the way to the next number.
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_ino, before.st_ino);
        QVERIFY(QDir(elsewhere).isEmpty());
        QVERIFY(!QFileInfo::exists(env.tempDir() + "/nowhere"));
    }

    // Only a directory that cannot be written in runs out of numbers.
    void givesUpAfterManyTakenNames()
    {
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/harrowdin_temp_5", "x"));
        ScriptedConfiguration config;
        // Every draw gives the taken number, so the call returns only because the number of
        // attempts is limited.
        config.numbers = {5};
        // A marker: after a failure m_TempDir must hold what it held before, not the last name
        // that was tried.
        config.m_TempDir = "unchanged";
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QVERIFY(!config.createTempDir());
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.first().first().toString(), QString("Unable to create temp directory."));
        QCOMPARE(config.m_TempDir, QString("unchanged"));
        QVERIFY2(config.drawn > 1, "it tried again");
        // The file in the way keeps its content, so none of the repeated attempts wrote to it or
        // removed it.
        QCOMPARE(readFile(env.tempDir() + "/harrowdin_temp_5"), QByteArray("x"));
    }

    void initalizeStart_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<bool>("newDir");
        QTest::newRow("new session") << "" << "" << true;
        QTest::newRow("new session, known installation") << "" << "/opt/hrw" << true;
        // A directory that is passed in is taken over as it stands and no new one is made. It need
        // not exist for this test, as only the stored path is compared.
        QTest::newRow("continued session") << "/tmp/harrowdin_temp_7" << "/opt/hrw" << false;
        QTest::newRow("continued session, no installation") << "/tmp/harrowdin_temp_7" << "" << false;
    }

    void initalizeStart()
    {
        QFETCH(QString, dir);
        QFETCH(QString, installDir);
        QFETCH(bool, newDir);
        TestEnv env;
        Configuration config;
        QVERIFY(config.initalizeStart(dir, installDir));
        // QDir::System is included so that broken links would be listed too, and nothing created
        // under such a name is overlooked.
        const QStringList made = QDir(env.tempDir()).entryList({"harrowdin_temp_*"}, QDir::AllEntries | QDir::System);
        QCOMPARE(made.size(), newDir ? 1 : 0);
        // first() is reached only when the size was checked to be 1, because a failing comparison
        // above leaves the function.
        QCOMPARE(config.m_TempDir, newDir ? env.tempDir() + "/" + made.first() : dir);
        if (newDir)
            QVERIFY(isOwnPrivateDirectory(config.m_TempDir));
        // Without a known installation the updater's own directory is taken as the place to
        // update.
        QCOMPARE(config.m_InstallDir, installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir);
    }

    void initalizeStartFailsWithoutTempDir()
    {
        TestEnv env;
        QVERIFY(writeFile(env.tempDir() + "/harrowdin_temp_5", "x"));
        ScriptedConfiguration config;
        config.numbers = {5};
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QVERIFY(!config.initalizeStart(QString(), QString()));
        // The message comes from createTempDir() alone. initalizeStart() passes the failure on
        // without reporting it a second time.
        QCOMPARE(fatal.count(), 1);
    }
};

// Creates the application object that applicationDirPath(), qApp and the event loop in these tests
// rely on, and runs each private slot as a test.
QTEST_MAIN(TestConfiguration)
#include "tst_configuration.moc"
