#pragma once

#include "productini/plannedfile.h"
#include "tasks/asynctaskspecification.h"

#include <QString>

class Configuration;

// Reads the verified product ini on a pool thread, hashes what the plan compares, and plans
// (productini/updateplan.h) against the installation and the session directory. Every installed file is hashed once, several at a time; the lists
// come out in the order of the product ini.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    MakeDownloadReplaceListFunc(Configuration *config, productini::UpdatePlan *plan);

    bool run() override;

    // Copies of the configuration, which the pool thread must not read while the main thread may.
    int m_ClientUpdate;
    QString m_TempDir;
    QString m_InstallDir;
    productini::UpdatePlan *m_Plan;
};

// Computes the plan into its own record and hands it to the main task's record only when the
// whole product ini was read.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, productini::UpdatePlan *plan, QObject *parent,
                                             qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    Configuration *m_Config;
    productini::UpdatePlan *m_Plan;
    productini::UpdatePlan m_WorkPlan;
};
