#pragma once

#include "productini/plannedfile.h"
#include "installation/installer.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class QNetworkAccessManager;

// Root of the task tree of one update: the product ini, the lists, the downloads, the
// install commands and either the client's files (client stage) or the new updater in the
// session directory (updater stage), one step after the other. Owns the session's plan and the
// installer of the installation step: the replacements, the deletions and their commit. A
// tree that ends before the commit leaves the installation as it was (the installer watches
// the root too, for a cancel between two of the step's tasks); once committed, the new
// version stays, also when a post-install command then fails.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    productini::UpdatePlan m_Plan;
    Installer m_Installer;
public slots:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    // With a warning when the new version is installed but something after the commit failed:
    // what the user must hear once the session is over (reason()).
    void finish(const QString &warning = QString());

    TaskSpecification *m_Commit = nullptr;
    TaskSpecification *m_PostInstall = nullptr;
};
