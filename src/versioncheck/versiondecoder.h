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
    // The signed part and its signature, when the reply has them (both or neither is
    // reported); what they say is only read by decodeSignedVersions once the signature holds.
    bool hasSignature = false;
    std::string signedVersions;
    std::string signature;
    // Of the signed part, filled by decodeSignedVersions.
    uint64_t sequence = 0;
    int64_t expires = 0;
};

// What the reply's signature is made over: this text, then the signed part's bytes, so that
// no other signed file of the maker passes for a reply.
extern const char signedVersionsContext[];

// 0 when `data` is a complete Versions message and `out` was filled; 2 otherwise (`out`
// untouched).
int decodeVersions(const char *data, int length, VersionInfo &out);
// 0 when `data` is a complete SignedVersions message: `out` then holds its channels, sequence
// and expiry and nothing else; 2 otherwise (`out` untouched).
int decodeSignedVersions(const std::string &data, VersionInfo &out);
