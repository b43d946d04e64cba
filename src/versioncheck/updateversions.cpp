/*
 * Finds a channel's entry by using its code as the index of its name, so the order of the names is
 * significant.
 */
#include "versioncheck/updateversions.h"

std::optional<QPair<int, QString>> versionForChannel(const UpdateVersions &versions, int channel)
{
    static const char *const keys[] = {"stable", "beta", "alpha"};
    if (channel < 0 || channel > 2)
        return std::nullopt;
    const auto entry = versions.constFind(QString::fromLatin1(keys[channel]));
    if (entry == versions.constEnd())
        return std::nullopt;
    return *entry;
}
