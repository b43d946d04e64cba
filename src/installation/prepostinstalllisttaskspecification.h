#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

// Runs the pre- or post-install commands one after the other; the first required command
// that fails stops the list. Every command weighs 0.1, whatever their number.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config, QObject *parent,
                                        qreal weight);

    void execute() override;
    void reset() override;

    QList<InstallCommand> *m_Commands;
    Configuration *m_Config;
};
