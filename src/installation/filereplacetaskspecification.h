#pragma once

#include "productini/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

#include <QFileDevice>

class Configuration;
class InstallJournal;

// Brings one file up to date from its download: a plain copy, an unpack or a patch of the
// installed file, written whole under a temporary name beside the destination, then (for
// the last two) checked against its digest. Only then does it take the destination's place,
// in one rename: the path never stands empty, and never holds an unchecked byte. An
// installed file it replaces is kept as its "_old_" name (a second name of the same file;
// without hard links, it trades places with the new file in one step, or a copy is kept)
// until the journal's commit. Every change is announced in the journal first; the journal's
// owner undoes them when the installation step fails.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Where the file is produced: into the installation (the client update) or into the
    // session directory (the updater's own files during its self-update: nothing in the
    // installation is touched and the record must have an installed name).
    enum Destination { Installation, SessionDirectory };

    FileReplaceTaskSpecification(const ReplaceEntry &record, InstallJournal *journal, Configuration *config,
                                 QObject *parent, qreal weight, Destination destination = Installation);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    void makeSubtasksAndStart();
    // Known executables and shared libraries become executable.
    static bool isExecutableName(const QString &path);
    static void makeSingleFileExecutable(const QString &path);
    // 0755: read and execute for everyone, write for the owner only, so that nobody else can
    // replace a program or library that others run.
    static QFileDevice::Permissions executableMode();
    // The names beside path: the new file while it is written and checked, and the installed
    // one while its replacement is not committed.
    static QString temporaryPath(const QString &path);
    static QString asidePath(const QString &path);
    // How much producing the file does, for its share of a list's progress: the size of the
    // result where the release names it, else of `source` (the download, or the file copied);
    // at least 1, so that an empty file still counts.
    static qint64 workSize(const ReplaceEntry &record, const QString &source);

    ReplaceEntry m_Record;
    InstallJournal *m_Journal; // null: nothing is journaled (the session directory)
    Configuration *m_Config;
    Destination m_Destination;
    bool m_Existed = false; // the installed file was there before: replaced, not added

private:
    QString destinationPath() const;
    // The unpack, patch or copy task that writes the temporary file.
    TaskSpecification *makeProduceTask(const QString &srcFile, const QString &oldFile, const QString &patchFile,
                                       const QString &tmpFile);
    // Puts the checked temporary file in the destination's place.
    bool moveIn();
    // The installed dst, replaced by tmp, kept as aside: a second name, else an exchange, else
    // a copy, each announced in the journal first.
    bool moveAsideAndIn(const QString &dst, const QString &tmp, const QString &aside);
};
