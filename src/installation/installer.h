#pragma once

#include "installation/installjournal.h"

#include <QObject>
#include <QString>
#include <QStringList>

class TaskSpecification;

// The installation step of one update, and the only user of its journal: opening it,
// directories, new and replaced files, deletions, the commit and the way back all happen
// here, each change journaled before it is made. The tasks of the step call it on the main
// thread and never see the journal. The step is undone in one place: when a task it watches
// ends other than finished, or when the installer goes while the step is open.
class Installer : public QObject
{
    Q_OBJECT
public:
    explicit Installer(QObject *parent = nullptr);
    // Not committed: waits for every writer on the pool, then undoes the step.
    ~Installer() override;

    // Opens the step in installDir, after settling what an interrupted one left there (a
    // journal that appeared after the start's own recovery). said receives the lines to tell.
    bool begin(const QString &installDir, QStringList *said = nullptr, QString *reason = nullptr);
    bool isOpen() const { return m_Journal.isOpen(); }
    bool isCommitted() const { return m_Journal.isCommitted(); }
    QString installDir() const { return m_Journal.installDir(); }
    // What the step has journaled so far, oldest first.
    const RollbackDataList &entries() const { return m_Journal.entries(); }

    // Creates one directory whose parent exists.
    bool makeDirectory(const QString &path, QString *reason = nullptr);
    // Journals the file about to be written where none is (a produced file's temporary name):
    // whatever a kill leaves of it is then known to be ours.
    bool startFile(const QString &path, QString *reason = nullptr);
    // Gives produced (complete, checked, with its mode) destination's name; an installed file
    // there is kept aside until the commit.
    bool putInPlace(const QString &produced, const QString &destination, QString *reason = nullptr);
    // Moves path aside until the commit. False when it could not; reason says why only when
    // the journal could not be written.
    bool remove(const QString &path, QString *reason = nullptr);
    // Flushes the new version and records the commit, then removes what was kept aside
    // (what cannot be removed now goes to warnings and stays in the journal for the next start).
    bool commit(QStringList *warnings = nullptr, QString *reason = nullptr);

    // The one way back: undoes the step when it is open and not committed, with the lines to
    // tell in said. True when there was nothing to undo or everything was undone.
    bool rollBack(QStringList *said = nullptr);
    // A task of the step: when it ends other than finished, the step is undone and the lines
    // are told through it. Call before anything else connects to the task's end.
    void watch(TaskSpecification *task);
    // Leaves the step where it stands, its journal on disk as a kill leaves it, for the next
    // start's recovery (nothing is undone now).
    void abandon();

private:
    bool moveAsideAndIn(const QString &dst, const QString &tmp, const QString &aside, QString *reason);

    InstallJournal m_Journal;
};
