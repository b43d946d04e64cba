#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class QNetworkAccessManager;

// The updater's self-update: puts the new updater together in the session directory, from
// its produced files (unpacked or patched, each checked against its digest before it takes
// its name) and from copies of the installed files that are already current (each checked
// the same way), makes the new updater executable, writes the session's update.ini for it
// and copies the translations next to it. The installation is not touched. It finishes only
// when every file of the new updater matches its digest: the new updater is started from
// nothing else.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // The plan's files to install produce into the session directory; its current files are
    // copied there. A patch that does not serve falls back to its whole file through
    // networkManager (none: it fails).
    UpdateSelfUnzipTaskSpecification(const productini::UpdatePlan *plan, Configuration *config, QObject *parent,
                                     qreal weight, QNetworkAccessManager *networkManager = nullptr);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    void makeSubtasksAndStart();

    const productini::UpdatePlan *m_Plan;
    Configuration *m_Config;
    QNetworkAccessManager *m_NetworkManager;

private:
    void copyTranslations();
};
