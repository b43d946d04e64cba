#include "installation/prepostinstalltaskspecification.h"

#include "installation/insidedir.h"
#include "settings/configuration.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <limits>

namespace {
const int kRebootExitCode = 1010;
// Only the low 8 bits of an exit status reach the parent on Linux: a program that exits with
// 1010 is seen as 242.
const int kRebootExitStatus = kRebootExitCode & 0xff;

// "30 minutes", or the seconds of a shorter limit.
QString durationText(std::chrono::milliseconds limit)
{
    const qint64 ms = limit.count();
    if (ms >= 60000 && ms % 60000 == 0)
        return QStringLiteral("%1 minutes").arg(ms / 60000);
    return QStringLiteral("%1 seconds").arg(double(ms) / 1000);
}

int waitMs(std::chrono::milliseconds limit)
{
    return int(std::min<qint64>(limit.count(), std::numeric_limits<int>::max()));
}
} // namespace

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand *entry, const Configuration *config,
                                       std::chrono::milliseconds timeLimit)
    : m_Entry(entry)
    , m_Config(config)
    , m_TimeLimit(timeLimit)
{
}

// Accepts the full code as well as its low byte: 1010 is 0x3F2, and 0x3F2 & 0xff is 0xF2, or 242.
bool PrePostInstallFunc::asksForReboot(int exitCode)
{
    return exitCode == kRebootExitCode || exitCode == kRebootExitStatus;
}

bool PrePostInstallFunc::run()
{
    const QString &command = m_Entry->command;
    const bool required = m_Entry->required;
    QStringList args;
    for (const QString &arg : m_Entry->args)
        args << QStringLiteral("--") + arg;
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_Config->m_TempDir;
    emit message(QStringLiteral("Starting %1").arg(command));

    const QString program = m_Config->m_TempDir + QDir::separator() + command;
    if (!isInsideDir(QDir(m_Config->m_TempDir), program)) {
        qDebug() << "Not starting" << program << "outside the session directory";
        emit message(QStringLiteral("Failed to start %1: %2").arg(command, QStringLiteral("not in the session directory")));
        return !required;
    }
    // Downloads arrive without the execute permission, and the program must be able to start.
    if (QFile::exists(program))
        QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);

    TestHooks::event("command", command);
    QProcess process;
    // Nobody reads the output: discard it rather than let it pile up in memory.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();

    if (!process.waitForStarted(30000)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to start %1: %2").arg(command, process.errorString()));
        return !required;
    }
    qDebug() << "Wait for started completed";
    bool ended = false;
    if (!process.waitForFinished(waitMs(m_TimeLimit))) {
        if (process.error() != QProcess::Timedout) {
            qDebug() << "Failed to run process, state =" << process.state() << ", error =" << process.errorString();
            emit message(QStringLiteral("Failed to run %1: %2").arg(command, process.errorString()));
            return !required;
        }
        // A command that never ends would hold the update, and the installation, for good.
        qDebug() << "Process did not end within" << durationText(m_TimeLimit) << ", terminating";
        emit message(QStringLiteral("%1 had not ended after %2 and was stopped").arg(command, durationText(m_TimeLimit)));
        process.terminate();
        if (!process.waitForFinished(waitMs(std::min<std::chrono::milliseconds>(m_TimeLimit, std::chrono::seconds(10))))) {
            qDebug() << "Process did not end when asked, killing";
            process.kill();
            process.waitForFinished(-1);
        }
        ended = true;
    }
    qDebug() << "Wait for finished completed";
    // A command that had to be stopped counts as crashed, whatever status it ended with.
    const int exitCode = !ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    TestHooks::event("command-done", command + QLatin1Char(' ') + QString::number(exitCode));

    if (exitCode == 0) {
        emit message(QStringLiteral("%1 completed sucessfully").arg(command));
        return true;
    }
    if (asksForReboot(exitCode)) {
        emit message(QStringLiteral("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    }
    if (exitCode == 1)
        emit message(QStringLiteral("Failed to complete %1, exit code: %2").arg(command).arg(exitCode));
    return !required;
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *entry,
                                                                 const Configuration *config, QObject *parent,
                                                                 qreal weight, std::chrono::milliseconds timeLimit)
    : ASyncTaskSpecification(parent, weight)
    , m_Entry(entry)
    , m_Config(config)
    , m_TimeLimit(timeLimit)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Entry, m_Config, m_TimeLimit);
    // Queued from the pool thread to the configuration's; whoever listens there (the window) asks.
    if (m_Config)
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, m_Config, &Configuration::rebootRequested,
                Qt::QueuedConnection);
    return func;
}

// A failed optional command already arrives here as ok, so the required flag is not looked at
// again.
void PrePostInstallTaskSpecification::runDone(bool ok)
{
    if (ok)
        reportFinished();
    else
        reportFailed();
}
