#pragma once

#include "installation/rollback.h"

#include <QString>
#include <QStringList>

// The installation step's journal: every change to the installation is written here and
// flushed before it is made, so that the step can always be brought to one whole version,
// by the running updater when the step fails and by the next start after a kill or a power
// cut. Both read the same entries and settle them with the same code (rollback.h).
//
// It lives in the installation directory, beside update.ini, where a reboot that empties
// the temporary directory does not take it. One line per entry, paths relative to the
// installation directory and percent-encoded:
//   "dir PATH"          a directory about to be created
//   "file PATH"         a file about to be written where none was: a new file's temporary
//                       name, or the new file itself
//   "aside PATH ASIDE"  an installed file about to be replaced; it is kept as ASIDE until
//                       the commit
//   "delete PATH ASIDE" an installed file or directory about to be deleted; moved to ASIDE
//                       until the commit
//   "commit"            every new file is on disk: what was kept aside may go
// A line the kill cut short was never acted upon and is ignored. The writer holds a lock on
// the file, so that a recovery never undoes the work of a running installation.
class InstallJournal
{
public:
    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal &) = delete;
    InstallJournal &operator=(const InstallJournal &) = delete;

    static QString journalPath(const QString &installDir);

    // Starts an empty journal for the installation in installDir; an earlier one must have
    // been settled (recover()) first.
    bool open(const QString &installDir);
    bool isOpen() const { return m_Fd >= 0; }
    bool isCommitted() const { return m_Committed; }
    QString installDir() const { return m_Dir; }
    QString errorString() const { return m_Error; }
    // What has been announced so far, oldest first.
    const RollbackDataList &entries() const { return m_Entries; }

    // Announces a change; returns once its line is on disk. Paths are absolute and must lie
    // in the installation directory.
    bool record(const RollbackData &entry);

    // Flushes every file and directory the journal names, then records the commit.
    bool commit();
    // After the commit: removes what was kept aside, then the journal. When something could
    // not be removed the journal stays, with its commit, for the next start.
    bool complete(QStringList *warnings = nullptr);
    // Before the commit: undoes every change announced, newest first, and removes the
    // journal. When some change could not be undone the journal stays for the next start.
    bool rollBack(QStringList *warnings = nullptr);
    // Stops writing; the file stays (and its lock goes) for a later recovery.
    void close();

    enum Recovery {
        NoJournal,  // nothing was interrupted
        RolledBack, // the installation is back at the version before the interrupted step
        Completed,  // the step had committed: what it kept aside was removed
        Busy,       // another process is installing with this journal: nothing was touched
        Incomplete, // some change could not be settled; the journal stays for the next attempt
    };
    // Brings an installation whose step was interrupted to one version and removes the
    // journal when that succeeded. Safe to repeat. warnings receives one line per change
    // that could not be settled.
    static Recovery recover(const QString &installDir, QStringList *warnings = nullptr);

    // Flushes a file or a directory to disk.
    static bool syncPath(const QString &path);

private:
    bool append(const QByteArray &line);
    void remove();
    // The one way back to a whole version, in process and after a kill.
    static bool settle(const RollbackDataList &entries, bool committed, QStringList *warnings);

    int m_Fd = -1;
    QString m_Dir;
    QString m_Path;
    QString m_Error;
    RollbackDataList m_Entries;
    bool m_Committed = false;
};
