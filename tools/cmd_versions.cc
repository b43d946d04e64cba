// hrw-tool versions: the version server's reply body.

#include <iostream>

#include <sys/stat.h>

#include "UpdateMessage.pb.h"
#include "tools/command.h"
#include "tools/productini.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// What hrw-tool release puts in place last: both products' packed ini and its signature.
// Empty when DIR/N holds them, else what is missing.
std::string missingRelease(const std::string &dir, int version)
{
    const std::string at = dir + "/" + std::to_string(version) + "/";
    for (const char *product : {"updater", "client"}) {
        for (const char *suffix : {"._lzma2_", ".sig"}) {
            const std::string path = at + productIniName(product) + suffix;
            struct stat info;
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                return "'" + path + "' is missing";
        }
    }
    return std::string();
}

const char kHelp[] =
    "Usage: hrw-tool versions [--license ID] [--releases DIR] --stable N[:TEXT] [--beta N[:TEXT]]\n"
    "                         [--alpha N[:TEXT]] OUT_FILE\n\n"
    "Writes to OUT_FILE the serialised Versions message (proto/UpdateMessage.proto) that the\n"
    "version server answers \"GET /hrw-client-2\" with: for every channel given, its current\n"
    "version number N (a positive whole number, the release directory on the update file\n"
    "server) and the text shown to users, TEXT (default: N).\n\n"
    "Options:\n"
    "  --license ID      licence agreement id of the installed clients (default 0)\n"
    "  --releases DIR    the update file server's directory: a channel's version N is refused\n"
    "                    unless DIR/N holds a complete release of both products (each product\n"
    "                    ini packed and signed; hrw-tool verify checks the rest)\n"
    "  --stable N[:TEXT] the stable channel (required)\n"
    "  --beta N[:TEXT]   the beta channel\n"
    "  --alpha N[:TEXT]  the alpha channel (installations that name their own alpha\n"
    "                    revision in update.ini do not ask)\n"
    "  --help            show this text\n";

int runVersions(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("versions", kHelp, args, "OUT_FILE", {}, {"--license", "--releases", "--stable", "--beta", "--alpha"},
                          &parsed, &status))
        return status;

    com::harrowdin::update::Versions versions;
    versions.set_licenseagreementid(0);
    bool stable = false;
    std::vector<std::string> seen;
    std::string releases;
    for (const auto &option : parsed.options) {
        if (option.first == "--releases")
            releases = option.second;
    }
    for (const auto &option : parsed.options) {
        if (option.first == "--releases")
            continue;
        if (option.first == "--license") {
            int id;
            if (!parseInt(option.second, &id)) {
                reportError("versions", "--license needs a whole number, not '" + option.second + "'");
                return ExitUsage;
            }
            versions.set_licenseagreementid(id);
            continue;
        }
        const std::string name = option.first.substr(2);
        for (const std::string &other : seen) {
            if (other == name) {
                reportError("versions", "the " + name + " channel is given twice");
                return ExitUsage;
            }
        }
        seen.push_back(name);
        stable = stable || name == "stable";
        const size_t colon = option.second.find(':');
        const std::string number = option.second.substr(0, colon);
        int version;
        if (!parseInt(number, &version) || version <= 0) {
            reportError("versions", option.first + " needs a positive version number, not '" + number + "'");
            return ExitUsage;
        }
        const std::string missing = releases.empty() ? std::string() : missingRelease(releases, version);
        if (!missing.empty()) {
            reportError("versions", option.first + " names version " + number + ", of which '" + releases +
                                        "' holds no complete release: " + missing);
            return ExitFailure;
        }
        auto *channel = versions.add_channels();
        channel->set_name(name);
        channel->set_version_number(version);
        channel->set_version_string(colon == std::string::npos ? number : option.second.substr(colon + 1));
    }
    if (!stable) {
        reportError("versions", "--stable is required: installations without a channel setting follow the stable channel");
        return ExitUsage;
    }

    std::string bytes;
    std::string error;
    if (!versions.SerializeToString(&bytes) ||
        !writeOutputFile(parsed.positional[0], reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                         &error)) {
        reportError("versions", error.empty() ? "could not serialise the message" : error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(versions, "versions", "write the version server's reply", kHelp, runVersions);

} // namespace hrwtool
