// hrw-tool versions: the version server's reply body.

#include <ctime>
#include <iostream>
#include <vector>

#include <sys/stat.h>

#include "UpdateMessage.pb.h"
#include "tools/command.h"
#include "tools/productini.h"
#include "tools/signing.h"
#include "tools/toolio.h"
#include "versioncheck/versiondecoder.h"

namespace hrwtool {

namespace {

// What hrw-tool release puts in place last: both products' packed ini and its signature,
// and the client's SHA-256 signature, without which new updaters refuse the release (the
// updater's is checked only where it is there). Empty when DIR/N holds them, else what is
// missing.
std::string missingRelease(const std::string &dir, int version)
{
    const std::string at = dir + "/" + std::to_string(version) + "/";
    for (const char *product : {"updater", "client"}) {
        const std::string ini = productIniName(product);
        std::vector<std::string> parts = {packedName(ini), signatureName(ini)};
        if (std::string(product) == "client")
            parts.push_back(signature256Name(ini));
        for (const std::string &part : parts) {
            const std::string path = at + part;
            struct stat info;
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                return "'" + path + "' is missing";
        }
    }
    return std::string();
}

const char kHelp[] =
    "Usage: hrw-tool versions [--license ID] [--releases DIR]\n"
    "                         [--key PRIVATE_KEY [--sequence S] [--expires DAYS]]\n"
    "                         --stable N[:TEXT] [--beta N[:TEXT]] [--alpha N[:TEXT]] OUT_FILE\n\n"
    "Writes to OUT_FILE the serialised Versions message (proto/UpdateMessage.proto) that the\n"
    "version server answers \"GET /hrw-client-2\" with: for every channel given, its current\n"
    "version number N (a positive whole number, the release directory on the update file\n"
    "server) and the text shown to users, TEXT (default: N).\n\n"
    "With --key the reply is also signed: the channels, a sequence number S and an expiry\n"
    "time, in fields updaters of before pass over, with an RSASSA-PSS signature (SHA-256).\n"
    "An updater that has taken a signed reply refuses unsigned ones, replies with a lower\n"
    "sequence number and expired ones from then on: publish a new reply before the last\n"
    "one expires, each with a higher S.\n\n"
    "Options:\n"
    "  --license ID      licence agreement id of the installed clients (default 0)\n"
    "  --releases DIR    the update file server's directory: a channel's version N is refused\n"
    "                    unless DIR/N holds a complete release of both products (each product\n"
    "                    ini packed and signed, the client's also with SHA-256; hrw-tool\n"
    "                    verify checks the rest)\n"
    "  --stable N[:TEXT] the stable channel (required)\n"
    "  --beta N[:TEXT]   the beta channel\n"
    "  --alpha N[:TEXT]  the alpha channel (installations that name their own alpha\n"
    "                    revision in update.ini do not ask)\n"
    "  --key PRIVATE_KEY sign the reply (PEM RSA private key, the update key)\n"
    "  --sequence S      the signed reply's sequence number (default: the time now, in\n"
    "                    seconds since 1970, which grows from one reply to the next)\n"
    "  --expires DAYS    the signed reply is refused DAYS days from now (default 30)\n"
    "  --help            show this text\n";

int runVersions(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("versions", kHelp, args, "OUT_FILE", {},
                          {"--license", "--releases", "--stable", "--beta", "--alpha", "--key", "--sequence", "--expires"},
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
    std::string keyPath;
    const long long now = static_cast<long long>(std::time(nullptr));
    unsigned long long sequence = static_cast<unsigned long long>(now);
    int expiresDays = 30;
    bool sequenceGiven = false, expiresGiven = false;
    for (const auto &option : parsed.options) {
        if (option.first == "--releases")
            continue;
        if (option.first == "--key") {
            keyPath = option.second;
            continue;
        }
        if (option.first == "--sequence") {
            const std::string &v = option.second;
            if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
                reportError("versions", "--sequence needs a whole number, not '" + v + "'");
                return ExitUsage;
            }
            sequence = std::stoull(v);
            sequenceGiven = true;
            continue;
        }
        if (option.first == "--expires") {
            if (!parseInt(option.second, &expiresDays) || expiresDays <= 0 || expiresDays > 3650) {
                reportError("versions", "--expires needs a number of days from 1 to 3650, not '" + option.second + "'");
                return ExitUsage;
            }
            expiresGiven = true;
            continue;
        }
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

    if (keyPath.empty() && (sequenceGiven || expiresGiven)) {
        reportError("versions", "--sequence and --expires are parts of the signed reply: give --key");
        return ExitUsage;
    }
    std::string error;
    if (!keyPath.empty()) {
        com::harrowdin::update::SignedVersions signedPart;
        *signedPart.mutable_channels() = versions.channels();
        signedPart.set_sequence(sequence);
        signedPart.set_expires(now + static_cast<long long>(expiresDays) * 86400);
        std::string signedBytes;
        PrivateKey key;
        std::vector<uint8_t> signature;
        if (!signedPart.SerializeToString(&signedBytes)) {
            reportError("versions", "could not serialise the signed part");
            return ExitFailure;
        }
        const std::string message = signedVersionsContext + signedBytes;
        if (!initSigning(&error) || !key.read(keyPath, &error) ||
            !key.sign(reinterpret_cast<const uint8_t *>(message.data()), message.size(), &signature, &error,
                      SignatureHash::Sha256)) {
            reportError("versions", error);
            return ExitFailure;
        }
        versions.set_signed_versions(signedBytes);
        versions.set_signature(signature.data(), signature.size());
    }

    std::string bytes;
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
