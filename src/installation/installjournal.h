#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The installation step's journal on disk, in the session directory. Every change to the
// installation is written here and flushed before it is made, so that after a kill or a power
// loss the next start can put the installation back to the version it was before:
//   "dir PATH"          a directory about to be created
//   "aside PATH ASIDE"  an installed file about to be moved aside to ASIDE
//   "file PATH"         a file about to be written
//   "commit"            every new file is on disk: what was moved aside may go
// Paths are percent-encoded. A line the kill cut short was never acted upon and is ignored.
// The writer holds a lock on the file, so that recovery never undoes the work of a running
// installation.
class InstallJournal
{
public:
    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal &) = delete;
    InstallJournal &operator=(const InstallJournal &) = delete;

    static QString journalPath(const QString &sessionDir);

    // Starts an empty journal (an earlier one must have been recovered first).
    bool open(const QString &sessionDir);
    bool isOpen() const { return m_Fd >= 0; }
    QString errorString() const { return m_Error; }

    bool dirCreate(const QString &path);
    bool moveAside(const QString &path, const QString &aside);
    bool fileCreate(const QString &path);
    // Flushes the files and directories the journal names, then records that the new
    // version is complete.
    bool commit();
    // The journal has nothing more to protect: removes it.
    void discard();
    // Stops writing but keeps the file (and lets go of its lock) for a later recovery.
    void close();

    enum Recovery {
        NoJournal,  // nothing was interrupted
        RolledBack, // the installation is back at the version before the interrupted step
        Completed,  // the step had completed: the files it moved aside were removed
        Busy,       // another process is installing with this journal: nothing was touched
        Incomplete, // some step could not be undone; the journal stays for the next attempt
    };
    // Brings an installation whose step was interrupted to one version, and removes the
    // journal when that succeeded. Safe to repeat. messages receives one line per change.
    static Recovery recover(const QString &sessionDir, QStringList *messages = nullptr);

    // Flushes a file or a directory to disk.
    static bool syncPath(const QString &path);

private:
    bool append(const QByteArray &line);

    int m_Fd = -1;
    QString m_Path;
    QString m_Error;
    QStringList m_Written; // files and directories that commit() must flush
};
