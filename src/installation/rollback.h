#pragma once

#include <QList>
#include <QString>

class QObject;

enum RollbackOperation {
    FILE_RENAME = 0, // undone by moving the file back to its former name
    FILE_CREATE = 1, // undone by deleting the file
    DIR_CREATE = 2,  // undone by removing the directory if it is empty
};

// One completed file operation that a failed update undoes. The journal lives in memory only.
class RollbackData
{
public:
    // FILE_RENAME only.
    RollbackData(int op, const QString &from, const QString &to);
    // FILE_CREATE and DIR_CREATE.
    RollbackData(int op, const QString &path);

    // Undoes this entry; a failure is reported to messageTarget as a warning line.
    bool rollback(QObject *messageTarget) const;
    // Emits text through target's message(QString); a null target hears nothing.
    static void message(QObject *target, QString text);

    QString m_Path;    // what the operation produced (for a rename: the new name)
    QString m_OldPath; // a renamed file's former name
    int m_Op;
};

// Entries in the order their operations succeeded; undone newest first.
typedef QList<RollbackData> RollbackDataList;

// Undoes and removes every entry of list, newest first, also after a failed step;
// true only if every step succeeded.
bool rollbackAll(RollbackDataList &list, QObject *messageTarget);
