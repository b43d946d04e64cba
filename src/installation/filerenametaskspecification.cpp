/*
 * Moves one file to a new path: doOp() makes the missing parent directory, journals the rename and
 * then carries it out, and its result goes back through the base class's execute().
 */
#include "installation/filerenametaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &from, const QString &to,
                                                         InstallJournal *journal, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(to, journal, parent, weight)
    , m_FromPath(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    // One level only, and not journaled: the rename itself fails if more is missing.
    const QString dir = QFileInfo(m_Path).path();
    if (!QDir().exists(dir))
        QDir().mkdir(dir);
    if (!announce(RollbackData(FILE_RENAME, m_FromPath, m_Path)))
        return false;
    // QFile::rename() does not overwrite: if m_Path already exists it returns false and both files
    // stay as they are.
    const bool ok = QFile::rename(m_FromPath, m_Path);
    if (!ok)
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_FromPath, m_Path));
    return ok;
}
