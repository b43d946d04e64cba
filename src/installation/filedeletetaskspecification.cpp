#include "installation/filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , m_MustSucceed(mustSucceed)
    , m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    bool ok;
    const QFileInfo info(m_Path);
    // A link to a directory is removed as the link it is: following it would empty a
    // directory that the installation only points to.
    if (!info.isDir() || info.isSymLink()) {
        ok = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Deleted file '%1'").arg(m_Path));
    } else if (m_Recursive) {
        ok = QDir(m_Path).removeRecursively();
        qDebug() << "Recursively deleted directory" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Recursively deleted directory '%1'").arg(m_Path));
    } else {
        // Also removes the parents that this leaves empty.
        ok = QDir().rmpath(m_Path);
        qDebug() << "Deleted directory" << m_Path << ok;
        if (ok)
            emit message(QStringLiteral("Deleted directory '%1'").arg(m_Path));
    }
    if (m_MustSucceed && !ok) {
        emit message(QStringLiteral("Could not delete '%1'").arg(m_Path));
        return false;
    }
    return true;
}
