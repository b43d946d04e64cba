#include "shell/processtools.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

void ProcessTools::startHrwClient(const QString &dir)
{
    qDebug() << "startHrwClient";
    startHrwClient_linux(dir);
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    startNewUpdater_linux(dir, arguments);
}

void startHrwClient_linux(const QString &dir)
{
    const QString program = dir + QStringLiteral("/hrwclient_runscript.sh");
    qDebug() << "starting " << program;
    QProcess::startDetached(program, QStringList(), dir);
}

void startNewUpdater_linux(const QString &dir, const QStringList &arguments)
{
    const QString program = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << program;
    if (QFile::exists(program)) {
        qDebug() << "starting" << program;
        QProcess::startDetached(program, arguments, dir);
    } else {
        qDebug() << "Failed to find" << program;
    }
}
