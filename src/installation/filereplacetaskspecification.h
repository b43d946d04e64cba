#pragma once

#include "acquisition/downloadreplacelists.h"
#include "installation/rollback.h"
#include "tasks/composedtaskspecification.h"

#include <QFileDevice>

class Configuration;
class InstallJournal;

// Brings one file up to date from its download: a plain copy, an unpack or a patch, then (for
// the last two) a digest check of the result. An installed file in the way is first moved
// aside to its "_old_" name, so that undoing the journal puts it back unchanged. On success
// the journal goes up to the replace list; on failure it is undone at once.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Where the file is produced: into the installation (the client update) or into the
    // session directory (the updater's own files during its self-update: nothing in the
    // installation is touched and the record must have an installed name).
    enum Destination { Installation, SessionDirectory };

    FileReplaceTaskSpecification(const ReplaceEntry &record, RollbackDataList *parentRollbackList,
                                 Configuration *config, QObject *parent, qreal weight,
                                 Destination destination = Installation);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    void makeSubtasksAndStart();
    // Before execute(): each change to the installation is announced there first.
    void setJournal(InstallJournal *journal) { m_Journal = journal; }
    // Known executables and shared libraries become executable.
    static void makeSingleFileExecutable(const QString &path);
    // 0755: read and execute for everyone, write for the owner only, so that nobody else can
    // replace a program or library that others run.
    static QFileDevice::Permissions executableMode();

    ReplaceEntry m_Record;
    RollbackDataList *m_ParentRollbackList; // may be null: the journal is then dropped on success
    RollbackDataList m_RollbackList;
    Configuration *m_Config;
    Destination m_Destination;

private:
    QString destinationPath() const;
    // The "_old_" name the installed file is moved aside to.
    QString asidePath() const;
    // Moves the installed file out of the way first, journaled, so that undoing puts it back.
    void addMoveAside(const QString &dstFile);
    // Writes the journal lines of the changes about to be made; false when it could not.
    bool announce(const QString &dstFile, bool moveAside);
    // The unpack or patch task that produces the destination from the download.
    TaskSpecification *makeProduceTask(const QString &srcFile, const QString &oldFile, const QString &patchFile,
                                       const QString &dstFile);
    // The replacement of an installed file takes over its mode.
    void keepModeOfMovedAside();
    void undo();

    TaskSpecification *m_ProduceTask = nullptr; // writes the destination
    InstallJournal *m_Journal = nullptr;        // null: nothing is journaled on disk
};
