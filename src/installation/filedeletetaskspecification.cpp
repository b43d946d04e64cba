#include "installation/filedeletetaskspecification.h"

#include "installation/installer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>


FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight, Installer *installer)
    : FastFileOpTaskSpecification(path, installer, parent, weight)
    , m_MustSucceed(mustSucceed)
    , m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const bool ok = m_Installer ? moveAside() : deleteNow();
    if (m_MustSucceed && !ok) {
        emit message(QStringLiteral("Could not delete '%1'").arg(m_Path));
        return false;
    }
    return true;
}

bool FileDeleteTaskSpecification::deleteNow()
{
    bool ok;
    const QFileInfo info(m_Path);
    // A link to a directory is removed as the link it is: following it would empty a
    // directory that the installation only points to.
    if (!info.isDir() || info.isSymLink()) {
        ok = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << ok;
        if (ok)
            tellDeleted(false);
    } else if (m_Recursive) {
        ok = QDir(m_Path).removeRecursively();
        qDebug() << "Recursively deleted directory" << m_Path << ok;
        if (ok)
            tellDeleted(true);
    } else {
        // Also removes the parents that this leaves empty.
        ok = QDir().rmpath(m_Path);
        qDebug() << "Deleted directory" << m_Path << ok;
        if (ok)
            tellDeleted(true);
    }
    return ok;
}

void FileDeleteTaskSpecification::tellDeleted(bool directory)
{
    const QString name = m_ShownName.isEmpty() ? m_Path : m_ShownName;
    if (!directory)
        emit message(QStringLiteral("%1 deleted").arg(name));
    else if (m_Recursive)
        emit message(QStringLiteral("%1/ deleted, with what it held").arg(name));
    else
        emit message(QStringLiteral("%1/ deleted").arg(name));
}

bool FileDeleteTaskSpecification::moveAside()
{
    const QFileInfo info(m_Path);
    if (!info.exists() && !info.isSymLink()) {
        qDebug() << "Nothing to delete at" << m_Path;
        return true;
    }
    const bool directory = info.isDir() && !info.isSymLink();
    // Only an empty directory goes without its contents; one that holds what the release
    // does not delete stays.
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (directory && !m_Recursive && !QDir(m_Path).isEmpty(everything)) {
        qDebug() << "Not deleting" << m_Path << "it is not empty";
        return true;
    }
    QString reason;
    if (!m_Installer->remove(m_Path, &reason)) {
        if (!reason.isEmpty())
            emit message(reason);
        return false;
    }
    tellDeleted(directory);
    return true;
}
