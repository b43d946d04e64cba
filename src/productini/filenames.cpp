#include "productini/filenames.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace filenames {

namespace {
const QString packedSuffix = QStringLiteral("._lzma2_");
} // namespace

const QString patchSuffix = QStringLiteral("_patch_");
const QString journal = QStringLiteral("update.journal");
const QString updateIni = QStringLiteral("update.ini");
const QString state = QStringLiteral("update.state");
const QString sessionPrefix = QStringLiteral("harrowdin_temp_");
const QString logMarker = QStringLiteral("hrw_update_log");
const QString logDirectory = QStringLiteral("harrowdin_update_log");
const QString rebootNow = QStringLiteral("hrw_force_update");
const QString rebootLater = QStringLiteral("hrw_force_update_check");
const QString configDirectory = QStringLiteral(".hrwclient");
const QString clientRunScript = QStringLiteral("hrwclient_runscript.sh");
const QString translations = QStringLiteral("translations");
const QString updaterTranslation = QStringLiteral("update_");
const QString qtTranslation = QStringLiteral("qt_");

QString logFile(const QString &stamp)
{
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}
const QString installPrograms = QStringLiteral("hrw_install");
const QString updater = QStringLiteral("update");
const QString newPrefix = QStringLiteral("_new_");
const QString oldPrefix = QStringLiteral("_old_");

namespace {
// The client's programs and the updater, installed executable by name.
const QStringList programNames = {
    QStringLiteral("hrwclient_linux_x86"), QStringLiteral("hrwclient_linux_amd64"),
    clientRunScript, updater,
    QStringLiteral("error_report"), QStringLiteral("package_inst"),
    QStringLiteral("QtWebEngineProcess"),
};
// Shared libraries, by the complete suffix of their name.
const QStringList librarySuffixes = {
    QStringLiteral("so"), QStringLiteral("so.0"), QStringLiteral("so.1"),
    QStringLiteral("so.4"), QStringLiteral("so.5"),
};
} // namespace

bool isProgramName(const QString &path)
{
    const QFileInfo info(path);
    return programNames.contains(info.fileName()) || librarySuffixes.contains(info.completeSuffix());
}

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
