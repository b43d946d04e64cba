#include "productini/filenames.h"

#include <QDir>

namespace filenames {

namespace {
const QString packedSuffix = QStringLiteral("._lzma2_");
} // namespace

const QString patchSuffix = QStringLiteral("_patch_");
const QString journal = QStringLiteral("update.journal");
const QString updateIni = QStringLiteral("update.ini");
const QString state = QStringLiteral("update.state");
const QString sessionPrefix = QStringLiteral("harrowdin_temp_");
const QString installPrograms = QStringLiteral("hrw_install");
const QString updater = QStringLiteral("update");
const QString newPrefix = QStringLiteral("_new_");
const QString oldPrefix = QStringLiteral("_old_");

QString productIni(bool client)
{
    return client ? QStringLiteral("hrw_client_linux_x86.ini") : QStringLiteral("update_linux_x86.ini");
}

QString packed(const QString &name)
{
    return name + packedSuffix;
}

bool isPacked(const QString &name)
{
    return name.endsWith(packedSuffix);
}

QString signature(const QString &name)
{
    return name + QStringLiteral(".sig");
}

QString signature256(const QString &name)
{
    return name + QStringLiteral(".sig256");
}

QString patch(const QString &path, const QString &baseDigest)
{
    return path + QLatin1Char('.') + baseDigest.left(32) + QLatin1Char('.') + patchSuffix;
}

QString partial(const QString &path)
{
    return path + QStringLiteral(".partial");
}

QString beside(const QString &path, const QString &prefix)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = prefix + path.mid(slash + 1);
    if (slash < 0)
        return name;
    // The directory as QDir gives it, without "." or doubled separators.
    const QString dir = QDir::cleanPath(path.left(slash + 1));
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

QString produced(const QString &path)
{
    return beside(path, newPrefix);
}

QString aside(const QString &path)
{
    return beside(path, oldPrefix);
}

QString asideCopy(const QString &aside)
{
    return aside + QStringLiteral(".copy");
}

} // namespace filenames
