#pragma once

#include "tasks/taskspecification.h"

class Configuration;
class QNetworkAccessManager;

// Root of the task tree of one update.
// Stand-in until the acquisition and installation pipeline exists: it says so and fails,
// so that no run can report an update it did not perform.
class MainTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent, qreal weight);

    void execute() override;

    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
};
