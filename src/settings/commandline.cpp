#include "settings/commandline.h"

#include "settings/configuration.h"

#include <QDebug>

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
