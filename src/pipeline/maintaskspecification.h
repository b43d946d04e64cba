#pragma once

#include "acquisition/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class QNetworkAccessManager;

// Root of the task tree of one update: the product ini, the lists, the downloads, the
// install commands and either the client's files (client stage) or the new updater in the
// session directory (updater stage), one step after the other. Owns the update lists.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent, qreal weight);
    ~MainTaskSpecification() override;

    void execute() override;
    void reset() override;

    QNetworkAccessManager *m_NetworkManager;
    Configuration *m_Config;
    DownloadReplaceLists m_Lists;

public slots:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
};
