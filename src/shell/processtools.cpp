#include "shell/processtools.h"

#include "productini/filenames.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

void ProcessTools::startHrwClient(const QString &dir)
{
    qDebug() << "startHrwClient";
    const QString program = dir + QLatin1Char('/') + filenames::clientRunScript;
    qDebug() << "starting " << program;
    const bool started = QProcess::startDetached(program, QStringList(), dir);
    TestHooks::event("started-client", started ? QStringLiteral("ok") : QStringLiteral("failed"));
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    const QString program = dir + QLatin1Char('/') + filenames::updater;
    // The step keeps its old name in the log, where readers of logs look for it.
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        return false;
    }
    qDebug() << "starting" << program;
    const bool started = QProcess::startDetached(program, arguments, dir);
    qDebug() << "started" << started;
    TestHooks::event("started-updater", (started ? QStringLiteral("ok ") : QStringLiteral("failed "))
                                            + (QStringList{program} + arguments).join(QLatin1Char(' ')));
    return started;
}
