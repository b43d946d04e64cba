// The updater's command line: every form it is started with, and the client stage's, written
// by the updater stage and read back by the program that runs it.
#include "settings/commandline.h"
#include "settings/configuration.h"

#include "testenv.h"

#include <QtTest>

#include <vector>

namespace {
QString show(const UpdaterCommandLine &line)
{
    return QStringList{line.clientStage ? "client stage" : "updater stage", line.option ? "option" : "no option",
                       line.typeAndVersion ? "type " + line.clientType + " version " + line.version : "no version",
                       "name " + line.versionName, "refused " + line.refusedName}
        .join(", ");
}

// What QApplication would see after the guard has run over `args`.
QStringList guarded(const QStringList &args)
{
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
    return after;
}
} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    // What main asks before anything runs: every accepted form is an update, and every command
    // line the lenient reader would have taken some other way is refused.
    void checks_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("problem");
        const int update = UpdaterCommandLine::Update, malformed = UpdaterCommandLine::Malformed;
        QTest::newRow("none") << QStringList{} << update << "";
        QTest::newRow("type and version") << QStringList{"client_linux_x86", "5"} << update << "";
        QTest::newRow("--nouser") << QStringList{"--nouser"} << update << "";
        QTest::newRow("--clientupdate with all") << QStringList{"--clientupdate", "client_linux_x86", "5", "3.1"}
                                                 << update << "";
        // The guard makes it "#" before Qt sees it.
        QTest::newRow("name like an option") << QStringList{"--clientupdate", "client_linux_x86", "5", "-reverse"}
                                             << update << "";
        QTest::newRow("what the updater stage hands on")
            << UpdaterCommandLine::clientStageArguments(5, "3.1") << update << "";
        QTest::newRow("--help") << QStringList{"--help"} << int(UpdaterCommandLine::Help) << "";
        QTest::newRow("-h") << QStringList{"-h"} << int(UpdaterCommandLine::Help) << "";
        QTest::newRow("--version") << QStringList{"--version"} << int(UpdaterCommandLine::Version) << "";
        QTest::newRow("unknown option") << QStringList{"--force"} << malformed << "unknown option \"--force\"";
        QTest::newRow("--version with more") << QStringList{"--version", "2"} << malformed
                                             << "unknown option \"--version\"";
        QTest::newRow("option and one argument") << QStringList{"--clientupdate", "x"} << malformed
                                                 << "--clientupdate takes a client type and a version, or nothing";
        QTest::newRow("too many after an option")
            << QStringList{"--nouser", "t", "5", "n", "more"} << malformed << "too many arguments after --nouser: \"more\"";
        QTest::newRow("one positional") << QStringList{"t"} << malformed << "a client type needs a version after it";
        QTest::newRow("three positional") << QStringList{"t", "5", "n"} << malformed << "too many arguments: \"n\"";
        QTest::newRow("type like an option") << QStringList{"--nouser", "-style", "5"} << malformed
                                             << "\"-style\" is no client type";
        QTest::newRow("empty version") << QStringList{"t", ""} << malformed << "\"\" is no version";
    }

    void checks()
    {
        QFETCH(QStringList, args);
        QFETCH(int, request);
        QFETCH(QString, problem);
        QString told;
        QCOMPARE(int(UpdaterCommandLine::check(QStringList{"update"} + args, &told)), request);
        QCOMPARE(told, problem);
    }

    void reads_data()
    {
        QTest::addColumn<QStringList>("args"); // after the program
        QTest::addColumn<QString>("read");
        const QString none = "updater stage, no option, no version, name , refused ";
        QTest::newRow("nothing") << QStringList() << none;
        QTest::newRow("type and version") << QStringList{"client_linux_x86", "3120"}
                                          << "updater stage, no option, type client_linux_x86 version 3120, name , refused ";
        QTest::newRow("one plain argument") << QStringList{"client_linux_x86"} << none;
        QTest::newRow("three plain arguments") << QStringList{"a", "b", "c"} << none;
        QTest::newRow("--nouser") << QStringList{"--nouser"} << "updater stage, option, no version, name , refused ";
        QTest::newRow("--nouser and one more") << QStringList{"--nouser", "client_linux_x86"}
                                               << "updater stage, option, no version, name , refused ";
        QTest::newRow("--clientupdate") << QStringList{"--clientupdate"}
                                        << "client stage, option, no version, name , refused ";
        QTest::newRow("--clientupdate, type and version")
            << QStringList{"--clientupdate", "client_linux_x86", "12"}
            << "client stage, option, type client_linux_x86 version 12, name , refused ";
        QTest::newRow("a name") << QStringList{"--nouser", "update_linux_x86", "12", "3.1 beta", "ignored"}
                                << "updater stage, option, type update_linux_x86 version 12, name 3.1 beta, refused ";
        QTest::newRow("no name") << QStringList{"--clientupdate", "client_linux_x86", "12", "#"}
                                 << "client stage, option, type client_linux_x86 version 12, name , refused ";
        QTest::newRow("a name Qt would take for an option")
            << QStringList{"--clientupdate", "client_linux_x86", "12", "-reverse"}
            << "client stage, option, type client_linux_x86 version 12, name , refused -reverse";
        // Two plain arguments are a type and a version, whatever they say (the configuration
        // then refuses that version).
        QTest::newRow("the option in second place")
            << QStringList{"x", "--clientupdate"} << "updater stage, no option, type x version --clientupdate, name , refused ";
        QTest::newRow("the option in second place, four arguments") << QStringList{"x", "--clientupdate", "1", "2"} << none;
    }

    void reads()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, read);
        QCOMPARE(show(UpdaterCommandLine::read(QStringList{"update"} + args)), read);
    }

    // What the updater stage writes, the client stage reads as it was meant, and Qt never sees
    // a name it would take for one of its options.
    void roundTrip_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("handedOn"); // what the client stage reads
        QTest::newRow("named") << 3120 << "3.1.2" << "3.1.2";
        QTest::newRow("spaces and markup") << 7 << "Harrowdin <b>3</b> beta" << "Harrowdin <b>3</b> beta";
        QTest::newRow("beyond Latin-1") << 8 << QString::fromUtf8("Frühling \xe2\x9c\x93") << QString::fromUtf8("Frühling \xe2\x9c\x93");
        QTest::newRow("unnamed") << 9 << "" << "";
        QTest::newRow("the no-name mark itself") << 9 << "#" << "";
        QTest::newRow("an option of Qt's") << 10 << "-stylesheet=/tmp/evil.qss" << "";
        QTest::newRow("a line break") << 11 << "3.1\n-reverse" << "";
        QTest::newRow("65 characters") << 12 << QString(65, '9') << "";
        QTest::newRow("64 characters") << 12 << QString(64, '9') << QString(64, '9');
    }

    void roundTrip()
    {
        QFETCH(int, version);
        QFETCH(QString, name);
        QFETCH(QString, handedOn);
        const QStringList written = QStringList{"update"} + UpdaterCommandLine::clientStageArguments(version, name);
        QCOMPARE(written.size(), 5);
        QCOMPARE(guarded(written), written);

        const UpdaterCommandLine line = UpdaterCommandLine::read(written);
        QVERIFY(line.clientStage && line.option && line.typeAndVersion);
        QCOMPARE(line.clientType, Configuration::defaultClientType(true));
        QCOMPARE(line.version, QString::number(version));
        QCOMPARE(line.versionName, handedOn);
        QVERIFY(line.refusedName.isEmpty());

        // And the configuration of the stage that starts so.
        TestEnv env;
        Configuration config;
        QVERIFY(config.parseCommandLineOptions(written));
        QCOMPARE(config.m_ClientUpdate, 1);
        QCOMPARE(config.m_ClientType, QString("client_linux_x86"));
        QCOMPARE(config.m_Version, version);
        QCOMPARE(config.m_VersionName, handedOn);
        QVERIFY(config.m_Ready);
    }

    void stageBeforeQApplication_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("clientStage");
        QTest::newRow("the client stage's own") << UpdaterCommandLine::clientStageArguments(1, "x") << true;
        QTest::newRow("--clientupdate alone") << QStringList{"--clientupdate"} << true;
        QTest::newRow("--nouser") << QStringList{"--nouser"} << false;
        QTest::newRow("nothing") << QStringList() << false;
        QTest::newRow("not first") << QStringList{"a", "--clientupdate"} << false;
    }

    void stageBeforeQApplication()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, clientStage);
        QList<QByteArray> bytes{"update"};
        for (const QString &a : args)
            bytes << a.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &b : bytes)
            argv.push_back(b.data());
        argv.push_back(nullptr);
        QCOMPARE(UpdaterCommandLine::isClientStage(int(bytes.size()), argv.data()), clientStage);
        QCOMPARE(UpdaterCommandLine::read(QStringList{"update"} + args).clientStage, clientStage);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
