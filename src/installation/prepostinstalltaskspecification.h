#pragma once

#include "productini/downloadreplacelists.h"
#include "tasks/asynctaskspecification.h"

class Configuration;

// Runs one install command from the session directory and waits for its end (pool thread).
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand *entry, const Configuration *config);

    bool run() override;

    // Whether the exit code asks for a reboot (the command then counts as successful).
    static bool asksForReboot(int exitCode);

    const InstallCommand *m_Entry;
    const Configuration *m_Config;

signals:
    void reboot_with_confirmation();
};

// One install command; a failure fails the task only when the command is required.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(const InstallCommand *entry, const Configuration *config, QObject *parent,
                                    qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    const InstallCommand *m_Entry;
    const Configuration *m_Config;
};
