#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// What the installation step is about to change, as the journal records it (installjournal.h).
// Each entry is written before its change is made, so undoing it must also work when the
// change never happened: every undo first looks at what is there.
enum RollbackOperation {
    FILE_RENAME = 0, // an installed file kept under another name while its replacement comes in;
                     // undone by moving it back over whatever took its place
    FILE_CREATE = 1, // a file written where none was; undone by deleting it
    DIR_CREATE = 2,  // undone by removing the directory if it is empty
    FILE_DELETE = 3, // an installed file or directory moved aside to go at the commit; undone by
                     // moving it back
    FILE_EXCHANGE = 4, // where no second name can be made: an installed file traded places with
                       // its replacement in one step, then kept under another name; undone by
                       // moving it back from wherever it is (the inode tells which is which)
};

class RollbackData
{
public:
    // FILE_RENAME and FILE_DELETE: from is the installed path, to the name it is kept under.
    RollbackData(int op, const QString &from, const QString &to);
    // FILE_CREATE and DIR_CREATE.
    RollbackData(int op, const QString &path);
    // FILE_EXCHANGE: the installed path, the replacement's name and inode, the name kept aside.
    RollbackData(const QString &installed, const QString &replacement, quint64 replacementInode,
                 const QString &aside);

    // Undoes this entry; true when what it would change is as before. A failure adds a
    // warning line to warnings (when given).
    bool rollback(QStringList *warnings) const;
    // After the commit: removes what the new version no longer needs (the files kept aside).
    bool complete(QStringList *warnings) const;

    QString m_Path;    // what the operation produces (for FILE_RENAME and FILE_DELETE: the name kept aside)
    QString m_OldPath; // FILE_RENAME, FILE_DELETE and FILE_EXCHANGE: the installed path
    QString m_NewPath; // FILE_EXCHANGE: the replacement's name before the exchange
    quint64 m_Inode = 0; // FILE_EXCHANGE: the replacement's inode
    int m_Op;

    // Where FILE_RENAME's copy of the installed file is written before it takes the name kept aside.
    static QString copyingPath(const QString &aside);
};

// Entries in the order they were announced; undone newest first.
typedef QList<RollbackData> RollbackDataList;
