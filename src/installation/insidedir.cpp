/*
 * Compares two cleaned absolute paths as text, without resolving symbolic links.
 */
#include "installation/insidedir.h"

#include <QDir>
#include <QFileInfo>

bool isInsideDir(const QDir &dir, const QString &path)
{
    const QString root = QDir::cleanPath(dir.absolutePath());
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The added slash keeps /opt/app2 out of /opt/app; for the root directory it would give "//",
    // hence the second test.
    return cleaned.startsWith(root + QLatin1Char('/')) || (root == QLatin1String("/") && cleaned != root);
}
