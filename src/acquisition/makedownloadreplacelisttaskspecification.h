#pragma once

#include "acquisition/downloadreplacelists.h"
#include "tasks/asynctaskspecification.h"

#include <QString>

class Configuration;
class QSettings;

// Platform code of an os name of an install command: win32 1, win64 2, linux32 3, linux64 4,
// mac 5 (any case); 0 for anything else. This updater runs the commands for 3.
int osCode(const QString &name);
// The number of keys in all sections of the product ini.
int countKeys(QSettings &settings);
// Whether a path from the product ini stays inside the directory it is taken relative to:
// not empty, not absolute, no ".." component, and not the directory itself.
bool isSafeRelativePath(const QString &path);

// Reads the verified product ini on a pool thread and compares it with the installation and
// the session directory. Every installed file is hashed once, several at a time; the lists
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
