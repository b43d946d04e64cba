#pragma once

#include "installation/producefiletaskspecification.h"
#include "productini/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

#include <QFileDevice>

#include <memory>

class Configuration;
class Installer;
class ProducedFile;

// Brings one file up to date from its download: a plain copy, an unpack or a patch of the
// installed file, written through its ProducedFile under its "_new_" name beside the
// destination, then (for the last two) checked against the digest the writer computed. Only
// then does it take the destination's place, with its mode, in one rename: the path never
// stands empty, and never holds an unchecked byte. An installed file it replaces is kept as its
// "_old_" name (a second name of the same file; without hard links, it trades places with the
// new file in one step, or a copy is kept) until the commit. The installer journals every
// change first and undoes them when the installation step fails.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Where the file is produced: into the installation (the client update) or into the
    // session directory (the updater's own files during its self-update: nothing in the
    // installation is touched and the record must have an installed name).
    enum Destination { Installation, SessionDirectory };

    FileReplaceTaskSpecification(const ReplaceEntry &record, Installer *installer, Configuration *config,
                                 QObject *parent, qreal weight, Destination destination = Installation);

    void execute() override;
    void subtasksDone() override;
    void reset() override;

    void makeSubtasksAndStart();
    // 0755: read and execute for everyone, write for the owner only, so that nobody else can
    // replace a program or library that others run.
    static QFileDevice::Permissions executableMode();
    // How much producing the file does, for its share of a list's progress: the size of the
    // result where the release names it, else of `source` (the download, or the file copied);
    // at least 1, so that an empty file still counts.
    static qint64 workSize(const ReplaceEntry &record, const QString &source);

    ReplaceEntry m_Record;
    Installer *m_Installer; // null: nothing is journaled (the session directory)
    Configuration *m_Config;
    Destination m_Destination;
    bool m_Existed = false; // the installed file was there before: replaced, not added

private:
    QString destinationPath() const;
    // Puts the checked file in the destination's place, with its mode.
    bool moveIn();

    std::shared_ptr<ProducedFile> m_Produced;
    Production m_Production = Production::Copy;
};
