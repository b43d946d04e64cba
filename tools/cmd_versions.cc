// hrw-tool versions: the version server's reply body.

#include <iostream>

#include "UpdateMessage.pb.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool versions [--license ID] --stable N[:TEXT] [--beta N[:TEXT]] [--alpha N[:TEXT]] OUT_FILE\n\n"
    "Writes to OUT_FILE the serialised Versions message (proto/UpdateMessage.proto) that the\n"
    "version server answers \"GET /hrw-client-2\" with: for every channel given, its current\n"
    "version number N (a positive whole number, the release directory on the update file\n"
    "server) and the text shown to users, TEXT (default: N).\n\n"
    "Options:\n"
    "  --license ID      licence agreement id of the installed clients (default 0)\n"
    "  --stable N[:TEXT] the stable channel (required)\n"
    "  --beta N[:TEXT]   the beta channel\n"
    "  --alpha N[:TEXT]  the alpha channel (installations that name their own alpha\n"
    "                    revision in update.ini do not ask)\n"
    "  --help            show this text\n";

// The whole message is built in memory and written at the end, so a bad option leaves OUT_FILE
// untouched. Channels appear in the message in the order in which parsed.options holds them.
int runVersions(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("versions", kHelp, args, "OUT_FILE", {}, {"--license", "--stable", "--beta", "--alpha"},
                          &parsed, &status))
        return status;

    com::harrowdin::update::Versions versions;
    // Set even when --license is not given, so that the field is present in the message with the
    // documented default.
    versions.set_licenseagreementid(0);
    bool stable = false;
    std::vector<std::string> seen;
    for (const auto &option : parsed.options) {
        if (option.first == "--license") {
            int id;
            if (!parseInt(option.second, &id)) {
                reportError("versions", "--license needs a whole number, not '" + option.second + "'");
                return ExitUsage;
            }
            versions.set_licenseagreementid(id);
            continue;
        }
        // Dropping the leading "--" turns the option into the channel name sent to clients:
        // "--beta" becomes "beta".
        const std::string name = option.first.substr(2);
        // A repeated channel is refused rather than overwritten, since add_channels() would append
        // a second entry of the same name.
        for (const std::string &other : seen) {
            if (other == name) {
                reportError("versions", "the " + name + " channel is given twice");
                return ExitUsage;
            }
        }
        seen.push_back(name);
        stable = stable || name == "stable";
        // The first colon splits the value, so TEXT may hold colons itself: "12:Spring: new" gives
        // the number 12 and the text "Spring: new". Without a colon, find() returns npos and
        // substr(0, npos) takes the whole value as the number.
        const size_t colon = option.second.find(':');
        const std::string number = option.second.substr(0, colon);
        int version;
        // parseInt() accepts whole numbers in general, so zero and negative versions are turned
        // away by the second test.
        if (!parseInt(number, &version) || version <= 0) {
            reportError("versions", option.first + " needs a positive version number, not '" + number + "'");
            return ExitUsage;
        }
        auto *channel = versions.add_channels();
        channel->set_name(name);
        channel->set_version_number(version);
        // Without a colon the text is the number as it was typed, so "--stable 12" shows users
        // "12".
        channel->set_version_string(colon == std::string::npos ? number : option.second.substr(colon + 1));
    }
    if (!stable) {
        reportError("versions", "--stable is required: installations without a channel setting follow the stable channel");
        return ExitUsage;
    }

    std::string bytes;
    std::string error;
    // Serialising comes first in the condition, so that a message that fails to serialise is not
    // written.
    if (!versions.SerializeToString(&bytes) ||
        !writeOutputFile(parsed.positional[0], reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                         &error)) {
        // A failed serialisation leaves error empty, which is how it is told from a failed write
        // here.
        reportError("versions", error.empty() ? "could not serialise the message" : error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(versions, "versions", "write the version server's reply", kHelp, runVersions);

} // namespace hrwtool
