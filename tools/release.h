#pragma once

// hrw-tool release: turns a directory of new client (or updater) files into a signed
// release in the update file server's layout (docs/update-file-server.md).

#include <string>
#include <vector>

namespace hrwtool {

struct ReleaseCommand
{
    bool postInstall = false;
    bool optional = false;
    // "PROGRAM [--ARG]...": PROGRAM is a file of the tree, each ARG is passed as written.
    std::string line;
};

struct ReleaseOptions
{
    std::string keyPath;
    // When given, the key's public half must be this DER key (the one the updaters embed).
    std::string publicKeyPath;
    std::string product; // "client" or "updater"
    int version = 0;
    std::vector<std::string> fromTrees;
    std::vector<ReleaseCommand> commands;
    std::string tree;
    std::string outDir;
    bool force = false;
    // The one installed version this release may replace although it is newer; 0: none.
    int allowDowngradeFrom = 0;
    unsigned jobs = 0; // 0: one per core
    // The patches' format, 1 or 2; 0 chooses by product. The updater's own files are patched
    // by the updater installed in the field, which reads only format 1; the client's files
    // by the updater the first stage has just installed, which reads both.
    int patchFormat = 0;
};

// The patch format a release of the product writes: the given one, else 2 for the client and
// 1 for the updater. 0 when the given one may not be used for the product (format 2 for the
// updater's own files) or is no format.
int releasePatchFormat(const std::string &product, int given);

// Writes OUT_DIR/VERSION whole or not at all; on failure *error says why.
bool makeRelease(const ReleaseOptions &options, std::string *error);

} // namespace hrwtool
