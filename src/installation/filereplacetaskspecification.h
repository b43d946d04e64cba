#pragma once

#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

#include <QFileDevice>

class Configuration;
class InstallJournal;
class QNetworkAccessManager;

// Brings one file up to date from its download: a plain copy, an unpack or a patch of the
// installed file, written whole under a temporary name beside the destination, then (for
// the last two) checked against its digest. Only then does it take the destination's place,
// in one rename: the path never stands empty, and never holds an unchecked byte. An
// installed file it replaces is kept as its "_old_" name (a second name of the same file;
// without hard links, it trades places with the new file in one step, or a copy is kept)
// until the journal's commit. Every change is announced in the journal first; the journal's
// owner undoes them when the installation step fails. A patch that does not apply, or does
// not give the listed file, gives way to the whole file its line lists: fetched into the
// session (given a network manager), then produced and checked like any other.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Where the file is produced: into the installation (the client update) or into the
    // session directory (the updater's own files during its self-update: nothing in the
    // installation is touched and the record must have an installed name).
    enum Destination { Installation, SessionDirectory };

    // The file's targetPath lies in the installation or in the session directory, as the
    // destination says.
    FileReplaceTaskSpecification(const productini::PlannedFile &file, InstallJournal *journal, Configuration *config,
                                 QObject *parent, qreal weight, Destination destination = Installation,
                                 QNetworkAccessManager *networkManager = nullptr);

    void execute() override;
    void subtasksDone() override;
    void reset() override;
    void abort(TaskSpecification *other) override;
    void connectSubTask(TaskSpecification *task) override;

    void makeSubtasksAndStart();
    // 0755: read and execute for everyone, write for the owner only, so that nobody else can
    // replace a program or library that others run.
    static QFileDevice::Permissions executableMode();
    // The names beside path: the new file while it is written and checked, and the installed
    // one while its replacement is not committed.
    static QString temporaryPath(const QString &path);
    static QString asidePath(const QString &path);

    productini::PlannedFile m_File;
    InstallJournal *m_Journal; // null: nothing is journaled (the session directory)
    Configuration *m_Config;
    Destination m_Destination;
    QNetworkAccessManager *m_NetworkManager; // null: no fallback to the whole file

private:
    QString destinationPath() const;
    // The unpack, patch or copy task that writes the temporary file.
    TaskSpecification *makeProduceTask(const QString &tmpFile);
    // After a failed patch: starts over from the whole file; false when there is none to take.
    bool fallBack();
    // Puts the checked temporary file in the destination's place.
    bool moveIn();
    // The installed dst, replaced by tmp, kept as aside: a second name, else an exchange, else
    // a copy, each announced in the journal first.
    bool moveAsideAndIn(const QString &dst, const QString &tmp, const QString &aside);

    QStringList m_Said;     // by the sub-tasks, in order: why a production failed
    bool m_Aborted = false; // a sibling failed: the step ends, no fallback
};
