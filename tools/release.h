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
    unsigned jobs = 0; // 0: one per core
};

// Writes OUT_DIR/VERSION whole or not at all; on failure *error says why.
bool makeRelease(const ReleaseOptions &options, std::string *error);

} // namespace hrwtool
