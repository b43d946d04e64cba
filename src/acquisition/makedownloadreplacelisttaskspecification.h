#pragma once

#include "productini/downloadreplacelists.h"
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
    MakeDownloadReplaceListFunc(Configuration *config, DownloadReplaceLists *lists);

    bool run() override;

    // Copies of the configuration, which the pool thread must not read while the main thread may.
    int m_ClientUpdate;
    QString m_TempDir;
    QString m_InstallDir;
    DownloadReplaceLists *m_Lists;
};

// Computes the update lists into its own record and hands them to the main task's record
// only when the whole product ini was read.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, DownloadReplaceLists *lists, QObject *parent,
                                             qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    Configuration *m_Config;
    DownloadReplaceLists *m_Lists;
    DownloadReplaceLists m_WorkLists;
};
