#pragma once

#include "productini/plannedfile.h"
#include "tasks/asynctaskspecification.h"

#include <chrono>

class Configuration;

// How long an install command may run before it is ended and counts as crashed.
constexpr std::chrono::milliseconds kCommandTimeLimit = std::chrono::minutes(30);

// Runs one install command from the session directory and waits for its end (pool thread),
// at most `timeLimit`: then it is asked to end (SIGTERM) and, should it not within the
// shorter of ten seconds and the limit, killed.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand *entry, const Configuration *config,
                       std::chrono::milliseconds timeLimit = kCommandTimeLimit);

    bool run() override;

    // Whether the exit code asks for a reboot (the command then counts as successful).
    static bool asksForReboot(int exitCode);

    const InstallCommand *m_Entry;
    const Configuration *m_Config;
    std::chrono::milliseconds m_TimeLimit;

signals:
    void reboot_with_confirmation();
};

// One install command; a failure fails the task only when the command is required.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(const InstallCommand *entry, const Configuration *config, QObject *parent,
                                    qreal weight, std::chrono::milliseconds timeLimit = kCommandTimeLimit);

    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    const InstallCommand *m_Entry;
    const Configuration *m_Config;
    std::chrono::milliseconds m_TimeLimit;
};
