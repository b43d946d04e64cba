/*
 * Builds a record's installed path; a prefix goes before the last component only, so "update"
 * becomes "_old_update", without "./".
 */
#include "productini/downloadreplacelists.h"

#include <QFileInfo>

QString ReplaceEntry::targetName(const QString &prefix) const
{
    const QString name = hasInstalledName() ? installedName : fileName;
    if (prefix.isEmpty())
        return name;
    const QFileInfo info(name);
    const QString dir = info.path();
    return (dir == QLatin1String(".") ? QString() : dir + QLatin1Char('/')) + prefix + info.fileName();
}
