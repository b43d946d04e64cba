// hrw-tool verify: a published release checked as an updater would check it.

#include <iostream>

#include "tools/command.h"
#include "tools/toolio.h"
#include "tools/verify.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool verify --public-key PUBLIC_KEY_DER [--from TREE] RELEASE_DIR VERSION\n\n"
    "Checks the release RELEASE_DIR/VERSION as the update file server publishes it, with the\n"
    "updater's own code, for both products (the updater's ini first, then the client's):\n"
    "  - the packed product ini unpacks, and its signature is good by PUBLIC_KEY_DER (the key\n"
    "    the updaters embed, HRW_UPDATE_PUBLIC_KEY); so is its SHA-256 signature (\".sig256\"),\n"
    "    which new updaters require for the client's ini and check for the updater's where\n"
    "    it is there;\n"
    "  - the ini reads as the updater reads it, no line passed over;\n"
    "  - every listed file and patch is there with the size and SHA-512 digest listed, and\n"
    "    every packed (or gzip) file unpacks to the installed file's size and digest;\n"
    "  - with --from TREE, an installation holding TREE: every patch the updater would pick\n"
    "    for it applies to TREE's file and rebuilds the new one.\n"
    "Prints each check; stops at the first fault and names it.\n\n"
    "Exit status: 0 the release is good, 1 a fault (named on stderr), 2 a bad command line.\n\n"
    "Options:\n"
    "  --public-key DER   the public key the installed updaters check signatures with\n"
    "  --from TREE        an installed version's files, to apply the patches to\n"
    "  --help             show this text\n";

int runVerify(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("verify", kHelp, args, "RELEASE_DIR VERSION", {}, {"--public-key", "--from"}, &parsed,
                          &status))
        return status;
    VerifyOptions options;
    options.releaseDir = parsed.positional[0];
    if (!parseInt(parsed.positional[1], &options.version) || options.version <= 0) {
        reportError("verify", "VERSION must be a positive whole number, not '" + parsed.positional[1] + "'");
        return ExitUsage;
    }
    for (const auto &option : parsed.options) {
        std::string &field = option.first == "--public-key" ? options.publicKeyPath : options.fromTree;
        if (!field.empty()) {
            reportError("verify", option.first + " is given twice");
            return ExitUsage;
        }
        field = option.second;
    }
    if (options.publicKeyPath.empty()) {
        reportError("verify", "--public-key is required: a release is good only for the updaters of one key");
        return ExitUsage;
    }
    std::string fault;
    if (!verifyRelease(options, std::cout, &fault)) {
        reportError("verify", fault);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(verify, "verify", "check a published release as an updater would", kHelp, runVerify);

} // namespace hrwtool
