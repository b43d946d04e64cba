/*
 * Turns the command list into one subtask per command and starts them. An empty list gives no
 * message but still goes through startSubtasks().
 */
#include "installation/prepostinstalllisttaskspecification.h"

#include "installation/prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand> *commands,
                                                                         Configuration *config, QObject *parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Commands(commands)
    , m_Config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty())
        emit message(QStringLiteral("Starting install condition"));
    // Each subtask keeps a pointer into the list, so the list must stay alive and unchanged until
    // they end.
    for (const InstallCommand &entry : qAsConst(*m_Commands))
        addSubTask(new PrePostInstallTaskSpecification(&entry, m_Config, this, 0.1));
    startSubtasks();
}

// execute() adds a new set of subtasks on each run, so the former set is dropped first.
void PrePostInstallListTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
