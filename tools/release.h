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
};

// Writes OUT_DIR/VERSION whole or not at all; on failure *error says why.
bool makeRelease(const ReleaseOptions &options, std::string *error);

} // namespace hrwtool
