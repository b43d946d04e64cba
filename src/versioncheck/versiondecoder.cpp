#include "versioncheck/versiondecoder.h"

#include "UpdateMessage.pb.h"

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
    return 0;
}
