#include "settings/commandline.h"

#include "buildconfig.h"
#include "settings/configuration.h"

#include <QDebug>

#include <cstdio>

const QString UpdaterCommandLine::clientStageOption = QStringLiteral("--clientupdate");
const QString UpdaterCommandLine::noUserOption = QStringLiteral("--nouser");
const QString UpdaterCommandLine::noVersionName = QStringLiteral("#");

UpdaterCommandLine UpdaterCommandLine::read(const QStringList &args)
{
    UpdaterCommandLine line;
    line.clientStage = args.size() >= 2 && args[1] == clientStageOption;
    line.option = args.size() >= 2 && (args[1] == noUserOption || args[1] == clientStageOption);
    if (line.option) {
        if (args.size() >= 4) {
            line.typeAndVersion = true;
            line.clientType = args[2];
            line.version = args[3];
        }
        if (args.size() >= 5 && args[4] != noVersionName) {
            if (Configuration::isSafeVersionName(args[4]))
                line.versionName = args[4];
            else
                line.refusedName = args[4];
        }
    } else if (args.size() == 3) {
        line.typeAndVersion = true;
        line.clientType = args[1];
        line.version = args[2];
    }
    return line;
}

QStringList UpdaterCommandLine::clientStageArguments(int version, const QString &versionName)
{
    // Qt would take a name beginning with "-" for one of its options in the new process.
    return {clientStageOption, Configuration::defaultClientType(true), QString::number(version),
            Configuration::isSafeVersionName(versionName) ? versionName : noVersionName};
}

bool UpdaterCommandLine::isClientStage(int argc, char **argv)
{
    return argc >= 2 && clientStageOption == QLatin1String(argv[1]);
}

void UpdaterCommandLine::guardVersionName(int argc, char **argv)
{
    if (argc < 5 || (clientStageOption != QLatin1String(argv[1]) && noUserOption != QLatin1String(argv[1])))
        return;
    // Decoded as QCoreApplication will decode it.
    const QString name = QString::fromLocal8Bit(argv[4]);
    if (name == noVersionName || Configuration::isSafeVersionName(name))
        return;
    qDebug() << "Version name on the command line refused:" << name;
    static char missing[] = "#";
    argv[4] = missing;
}

namespace {
bool isOption(const QString &arg)
{
    return arg == UpdaterCommandLine::noUserOption || arg == UpdaterCommandLine::clientStageOption;
}

// A client type or version that Qt would take for one of its options, or none at all.
bool isBadValue(const QString &arg)
{
    return arg.isEmpty() || arg.startsWith(QLatin1Char('-'));
}
} // namespace

UpdaterCommandLine::Request UpdaterCommandLine::check(const QStringList &args, QString *problem)
{
    const auto refuse = [problem](const QString &why) {
        if (problem)
            *problem = why;
        return Malformed;
    };
    const QStringList a = args.mid(1);
    if (a.isEmpty())
        return Update;
    if (a.size() == 1 && (a[0] == QLatin1String("--help") || a[0] == QLatin1String("-h")))
        return Help;
    if (a.size() == 1 && a[0] == QLatin1String("--version"))
        return Version;
    int values = 0; // where the client type is
    if (isOption(a[0])) {
        if (a.size() == 2)
            return refuse(QStringLiteral("%1 takes a client type and a version, or nothing").arg(a[0]));
        if (a.size() > 4)
            return refuse(QStringLiteral("too many arguments after %1: \"%2\"").arg(a[0], a[4]));
        values = 1;
    } else if (a[0].startsWith(QLatin1Char('-'))) {
        return refuse(QStringLiteral("unknown option \"%1\"").arg(a[0]));
    } else if (a.size() != 2) {
        return refuse(a.size() == 1 ? QStringLiteral("a client type needs a version after it")
                                    : QStringLiteral("too many arguments: \"%1\"").arg(a[2]));
    }
    // The name after them may be anything: guardVersionName takes care of it.
    for (int i = values; i < values + 2 && i < a.size(); ++i) {
        if (isBadValue(a[i]))
            return refuse(QStringLiteral("\"%1\" is no %2").arg(a[i], i == values ? QStringLiteral("client type")
                                                                                   : QStringLiteral("version")));
    }
    return Update;
}

QString UpdaterCommandLine::usage()
{
    return QStringLiteral(
        "Usage:\n"
        "  update                                  update the installation beside this program to the\n"
        "                                          version its channel's server names\n"
        "  update CLIENTTYPE VERSION               update to that package and version\n"
        "  update --nouser [CLIENTTYPE VERSION [NAME|#]]\n"
        "                                          the same (the client starts the updater so)\n"
        "  update --clientupdate [CLIENTTYPE VERSION [NAME|#]]\n"
        "                                          the second stage, started by the first from its\n"
        "                                          session directory\n"
        "  update --help                           this text\n"
        "  update --version                        the updater's version\n"
        "\n"
        "Environment:\n"
        "  HRW_CONFIG_DIR     the client's configuration directory, whose update.ini selects the\n"
        "                     channel (default: ~/.hrwclient/)\n"
        "  TMPDIR             where the session directories harrowdin_temp_* are kept; a file named\n"
        "                     hrw_update_log there switches the log on (written to\n"
        "                     harrowdin_update_log/ beside it)\n"
        "  QT_QPA_PLATFORM    offscreen runs without a display: no window, the progress on stdout,\n"
        "                     errors on stderr, and a failure ends the program\n"
        "\n"
        "Exit status: 0 updated (or handed over to the second stage, or another updater runs),\n"
        "1 bad command line or configuration, 2 engine error, 3 update failed or cancelled.\n");
}

int UpdaterCommandLine::answerWithoutUpdate(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QString problem;
    switch (check(args, &problem)) {
    case Update:
        return -1;
    case Help:
        fputs(usage().toLocal8Bit().constData(), stdout);
        return 0;
    case Version:
        fprintf(stdout, "update %s\n", HRW_UPDATER_VERSION);
        return 0;
    case Malformed:
        break;
    }
    fprintf(stderr, "update: %s\n\n%s", problem.toLocal8Bit().constData(), usage().toLocal8Bit().constData());
    return 1;
}
