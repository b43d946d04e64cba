#pragma once

#include "installation/rollback.h"

#include <QHash>
#include <QString>
#include <QStringList>

// How long the installation step waits for the installation's lock, and a start-up before it
// finds the installation busy: a start-up holds it for moments, an installation for minutes.
constexpr int kInstallLockWaitMs = 30000;
constexpr int kStartUpLockWaitMs = 2000;

// The installation's lock: a lock on its directory, held by the journal's writer for the whole
// installation step and by a start-up from its recovery until it has removed the files of
// earlier updates, so that neither acts on what the other still needs. Released when the
// process ends, however it ends.
class InstallLock
{
public:
    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock &) = delete;
    InstallLock &operator=(const InstallLock &) = delete;

    // False at once when another holder has it (or the directory cannot be locked).
    bool tryLock(const QString &installDir);
    // Waits up to waitMs for it.
    bool lock(const QString &installDir, int waitMs);
    void unlock();
    bool isLocked() const { return m_Fd >= 0; }
    // After a failed tryLock(): whether another holder has it (rather than no directory).
    bool isContended() const { return m_Contended; }
    // Whether this lock is the one of installDir.
    bool covers(const QString &installDir) const;
    // Takes other's lock over, releasing its own.
    void take(InstallLock &other);

private:
    int m_Fd = -1;
    bool m_Contended = false;
    QString m_Dir;
};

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
//   "swap PATH NEW ASIDE INODE"
//                       where no second name can be made: an installed file about to trade
//                       places with its replacement NEW (the file INODE) in one step, then
//                       kept as ASIDE until the commit
//   "commit"            every new file is on disk: what was kept aside may go
// A last line the kill cut short (no newline) was never acted upon and is ignored; any whole
// line that does not read as one of these makes the journal unreadable: nothing it names is
// touched. The writer holds the installation's lock (InstallLock) and a lock on the file, so
// that a recovery never undoes the work of a running installation.
class InstallJournal
{
public:
    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal &) = delete;
    InstallJournal &operator=(const InstallJournal &) = delete;

    static QString journalPath(const QString &installDir);

    // Starts an empty journal for the installation in installDir; an earlier one must have
    // been settled (recover()) first. Waits up to waitMs for the installation's lock, which a
    // start-up holds while it recovers and removes old files, unless held already has it
    // (then the journal takes it over).
    bool open(const QString &installDir, int waitMs = kInstallLockWaitMs, InstallLock *held = nullptr);
    bool isOpen() const { return m_Fd >= 0; }
    bool isCommitted() const { return m_Committed; }
    QString installDir() const { return m_Dir; }
    QString errorString() const { return m_Error; }
    // What has been announced so far, oldest first.
    const RollbackDataList &entries() const { return m_Entries; }

    // Announces a change; returns once its line is on disk. Paths are absolute and must lie
    // in the installation directory. A line that could not be written whole is cut off again
    // (and when even that fails, nothing more is written): the journal never holds a line
    // glued to a fragment.
    bool record(const RollbackData &entry);
    // The entry this step recorded for path kept aside as aside, if any.
    const RollbackData *entryKeeping(const QString &aside) const;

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
        Incomplete, // some change could not be settled, or the journal cannot be read; it stays
    };
    // Brings an installation whose step was interrupted to one version and removes the
    // journal when that succeeded. Safe to repeat. warnings receives one line per change
    // that could not be settled. An unreadable journal settles nothing. With keep, the
    // installation's lock taken for the recovery is handed over to the caller (unless Busy),
    // so that nothing can start installing before the caller has done what must follow; when
    // keep holds it already, the recovery runs under it.
    static Recovery recover(const QString &installDir, QStringList *warnings = nullptr,
                            InstallLock *keep = nullptr);
    // True when installDir holds a journal that cannot be read (as recover() would find it).
    static bool isUnreadable(const QString &installDir);

    // Flushes a file or a directory to disk.
    static bool syncPath(const QString &path);

    // Reads a journal's bytes into its entries (paths in dirPath), as recover() does: false
    // with a reason when a whole line is not one of ours.
    static bool parse(const QByteArray &text, const QString &dirPath, RollbackDataList *entries, bool *committed,
                      QString *error);

private:
    bool append(const QByteArray &line);
    void remove();
    // The one way back to a whole version, in process and after a kill.
    static bool settle(const RollbackDataList &entries, bool committed, QStringList *warnings);

    int m_Fd = -1;
    qint64 m_Length = 0;  // what is on disk of whole lines
    bool m_Broken = false; // a failed line could not be cut off: nothing more may follow it
    InstallLock m_Lock;
    QString m_Dir;
    QString m_Path;
    QString m_Error;
    RollbackDataList m_Entries;
    QHash<QString, int> m_Kept; // a name kept aside: its first entry
    bool m_Committed = false;
};

