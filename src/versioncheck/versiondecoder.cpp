#include "versioncheck/versiondecoder.h"

#include "UpdateMessage.pb.h"

const char signedVersionsContext[] = "Harrowdin version reply\n";

int decodeVersions(const char *data, int length, VersionInfo &out)
{
    if (length < 0 || (length > 0 && !data))
        return 2;
    com::harrowdin::update::Versions versions;
    // Checked in two steps so that a refused reply is not also printed by the library.
    if (!versions.ParsePartialFromArray(data, length) || !versions.IsInitialized())
        return 2;
    for (const auto &channel : versions.channels()) {
        out.channelNames.push_back(channel.name());
        out.channels.emplace(channel.name(), std::make_pair(channel.version_number(), channel.version_string()));
    }
    if (versions.has_signed_versions() && versions.has_signature()) {
        out.hasSignature = true;
        out.signedVersions = versions.signed_versions();
        out.signature = versions.signature();
    }
    return 0;
}

int decodeSignedVersions(const std::string &data, VersionInfo &out)
{
    com::harrowdin::update::SignedVersions versions;
    if (data.size() > (1u << 30) || !versions.ParsePartialFromString(data) || !versions.IsInitialized())
        return 2;
    VersionInfo info;
    for (const auto &channel : versions.channels()) {
        info.channelNames.push_back(channel.name());
        info.channels.emplace(channel.name(), std::make_pair(channel.version_number(), channel.version_string()));
    }
    info.sequence = versions.sequence();
    info.expires = versions.expires();
    out = std::move(info);
    return 0;
}
