#pragma once

#include "installation/producefiletaskspecification.h"
#include "productini/plannedfile.h"
#include "tasks/composedtaskspecification.h"

#include <QFileDevice>
#include <QStringList>

#include <memory>

class Configuration;
class Installer;
class ProducedFile;
class QNetworkAccessManager;

// Brings one file up to date from its download: a plain copy, an unpack or a patch of the
// installed file, written through its ProducedFile under its "_new_" name beside the
// destination, then (for the last two) checked against the digest the writer computed. Only
// then does it take the destination's place, with its mode, in one rename: the path never
// stands empty, and never holds an unchecked byte. An installed file it replaces is kept as its
// "_old_" name (a second name of the same file; without hard links, it trades places with the
// new file in one step, or a copy is kept) until the commit. The installer journals every
// change first and undoes them when the installation step fails. A patch that does not apply,
// or does not give the listed file, gives way to the whole file its line lists: fetched into
// the session (given a network manager), then produced and checked like any other.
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
    FileReplaceTaskSpecification(const productini::PlannedFile &file, Installer *installer, Configuration *config,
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
    // How much producing the file does, for its share of a list's progress: the size of the
    // result where the release names it, else of what is fetched; at least 1, so that an
    // empty file still counts.
    static qint64 workSize(const productini::PlannedFile &file);

    productini::PlannedFile m_File;
    Installer *m_Installer; // null: nothing is journaled (the session directory)
    Configuration *m_Config;
    Destination m_Destination;
    QNetworkAccessManager *m_NetworkManager; // null: no fallback to the whole file
    bool m_Existed = false; // the installed file was there before: replaced, not added

private:
    QString destinationPath() const;
    // The produce and check steps of the file's source.
    void addProduceTasks();
    // After a failed patch: starts over from the whole file; false when there is none to take.
    bool fallBack();
    // Puts the checked file in the destination's place, with its mode.
    bool moveIn();

    std::shared_ptr<ProducedFile> m_Produced;
    QStringList m_Said;     // by the sub-tasks, in order: why a production failed
    bool m_Aborted = false; // a sibling failed: the step ends, no fallback
};
