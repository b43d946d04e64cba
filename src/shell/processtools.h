#pragma once

#include <QString>
#include <QStringList>

// Starts the program that follows the updater, detached so that it outlives us.
class ProcessTools
{
public:
    // Runs the client's run script in the installation directory `dir`.
    static void startHrwClient(const QString &dir);
    // Runs the new updater from the session directory `dir`; false when it did not start.
    static bool startClientUpdater(const QString &dir, const QStringList &arguments);
};
