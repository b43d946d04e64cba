#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The version server's reply, decoded; the licence agreement fields are not carried over.
struct VersionInfo
{
    // Every channel name in reply order, duplicates included.
    std::vector<std::string> channelNames;
    // Name -> (version_number, version_string); the first occurrence of a name wins.
    std::map<std::string, std::pair<int32_t, std::string>> channels;
};

// 0 when `data` is a complete Versions message and `out` was filled; 2 otherwise (`out`
// untouched).
int decodeVersions(const char *data, int length, VersionInfo &out);
