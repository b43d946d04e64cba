#pragma once

#include <QString>

class IniFile;

// The release section of a product ini: which product and version the signed ini describes,
// and the one installed version it may replace by a lower one. Every value is one field, so
// that an updater that does not know the section reads its lines as invalid file lines and
// passes over them.
namespace productini {

extern const QString releaseSection;       // "release"
extern const QString releaseProductKey;    // "product": client_linux_x86 or update_linux_x86
extern const QString releaseVersionKey;    // "version": the release's version number
extern const QString releaseDowngradeKey;  // "allow_downgrade_from": an installed version

struct ReleaseSection
{
    QString product;
    int version = 0;
    int allowDowngradeFrom = 0; // 0: no downgrade permitted
};

// Reads the release section of a parsed ini. False, with the reason, when it is missing or a
// value is not what the section allows (a version is a positive decimal number without signs,
// spaces or leading zeros); keys it does not know are left to later updaters.
bool readReleaseSection(const IniFile &ini, ReleaseSection *out, QString *error);

// Why the release may not be installed by an updater that asked for `product` at `version`
// with `installedVersion` installed (0: not known); empty when it may.
QString releaseRefusal(const ReleaseSection &release, const QString &product, int version, int installedVersion);

// A version number as the section writes it; 0 when `text` is not one.
int releaseVersionNumber(const QString &text);

} // namespace productini
