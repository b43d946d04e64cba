#include "productini/releasesection.h"

#include "productini/inifile.h"
#include "productini/productini.h"

namespace productini {

const QString releaseSection = QStringLiteral("release");
const QString releaseProductKey = QStringLiteral("product");
const QString releaseVersionKey = QStringLiteral("version");
const QString releaseDowngradeKey = QStringLiteral("allow_downgrade_from");

int releaseVersionNumber(const QString &text)
{
    // At most nine digits: always an int, whatever its size.
    if (text.isEmpty() || text.size() > 9 || text.startsWith(QLatin1Char('0')))
        return 0;
    int value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

bool readReleaseSection(const IniFile &ini, ReleaseSection *out, QString *error)
{
    *out = ReleaseSection();
    error->clear();
    if (!ini.sections().contains(releaseSection)) {
        *error = QStringLiteral("The release description names no product and version");
        return false;
    }
    const QMap<QString, QVariant> keys = ini.section(releaseSection);
    // A value that is a list or holds the field separator would be read by an updater of
    // before as something other than an invalid line.
    const auto text = [&](const QString &key, QString *value) {
        const auto found = keys.constFind(key);
        if (found == keys.constEnd())
            return false;
        if (found->type() != QVariant::String || found->toString().contains(fieldSeparator)) {
            *error = QStringLiteral("The release description's %1 is not one value").arg(key);
            return false;
        }
        *value = found->toString();
        return true;
    };
    QString product, version, downgrade;
    if (!text(releaseProductKey, &product) || product.isEmpty()) {
        if (error->isEmpty())
            *error = QStringLiteral("The release description names no product");
        return false;
    }
    if (!text(releaseVersionKey, &version)) {
        if (error->isEmpty())
            *error = QStringLiteral("The release description names no version");
        return false;
    }
    const int number = releaseVersionNumber(version);
    if (number == 0) {
        *error = QStringLiteral("The release description's version \"%1\" is not a version number").arg(version);
        return false;
    }
    int from = 0;
    if (keys.contains(releaseDowngradeKey)) {
        if (!text(releaseDowngradeKey, &downgrade))
            return false;
        from = releaseVersionNumber(downgrade);
        if (from == 0) {
            *error = QStringLiteral("The release description's %1 \"%2\" is not a version number")
                         .arg(releaseDowngradeKey, downgrade);
            return false;
        }
    }
    out->product = product;
    out->version = number;
    out->allowDowngradeFrom = from;
    return true;
}

QString releaseRefusal(const ReleaseSection &release, const QString &product, int version, int installedVersion)
{
    if (release.product != product || release.version != version)
        return QStringLiteral("The release description is for %1 %2, not %3 %4")
            .arg(release.product)
            .arg(release.version)
            .arg(product)
            .arg(version);
    if (installedVersion > 0 && version < installedVersion && release.allowDowngradeFrom != installedVersion)
        return QStringLiteral("Version %1 of %2 is older than the installed version %3, and its release "
                              "description does not permit going down from it")
            .arg(version)
            .arg(product)
            .arg(installedVersion);
    return QString();
}

} // namespace productini
