#pragma once

#include "acquisition/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

// Deletes the entries of the delete list one after the other, after the file updates.
// A path that is gone or cannot be deleted never fails the update.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes, Configuration *config, QObject *parent,
                                    qreal weight);

    void execute() override;
    void reset() override;

    QList<DeleteEntry> *m_Deletes;
    Configuration *m_Config;
};
