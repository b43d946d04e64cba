#pragma once

#include "acquisition/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

// The updater's self-update: produces the new updater and its files in the session directory
// (each checked against its digest), makes the new updater executable, writes the session's
// update.ini for it and copies the translations next to it. The installation is not touched.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaceList, Configuration *config, QObject *parent,
                                     qreal weight);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    void makeSubtasksAndStart();

    QList<ReplaceEntry> *m_ReplaceList;
    Configuration *m_Config;

private:
    void copyTranslations();
};
