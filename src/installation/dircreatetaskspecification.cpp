#include "installation/dircreatetaskspecification.h"

#include "installation/installer.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path, Installer *installer,
                                                       QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, installer, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    // "x/y/" would name an empty last component: its parent would be x/y itself, which
    // gets made and then receives a spurious y, and the journal would hold "x/y/".
    return createDir(QDir::cleanPath(m_Path));
}

bool DirCreateTaskSpecification::createDir(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QStringLiteral("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    const QDir parent = info.dir();
    if (parent.path() == QLatin1String(".") || info.isRoot()) {
        emit message(QStringLiteral("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!parent.exists() && !createDir(parent.path()))
        return false;
    QString reason;
    if (m_Installer ? !m_Installer->makeDirectory(path, &reason) : !parent.mkdir(QDir(path).dirName())) {
        emit message(reason.isEmpty() ? QStringLiteral("unable to create dir %1").arg(path) : reason);
        return false;
    }
    return true;
}
