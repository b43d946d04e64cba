// hrw-tool release: a complete, signed release in the update file server's layout.

#include <iostream>

#include "tools/command.h"
#include "tools/release.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool release --key PRIVATE_KEY [--public-key PUBLIC_KEY_DER]\n"
    "                        --product client|updater --version N\n"
    "                        [--from OLD_TREE]... [--pre-install CMD] [--post-install CMD]\n"
    "                        [--allow-downgrade-from M] [--force] [--jobs N] [--patch-format 1|2]\n"
    "                        TREE OUT_DIR\n\n"
    "Publishes the files of TREE as version N of the product in OUT_DIR/N, laid out as the\n"
    "update file server serves them (docs/update-file-server.md):\n"
    "  N/<product ini>._lzma2_  the product ini, packed\n"
    "  N/<product ini>.sig      its signature by PRIVATE_KEY (of the unpacked ini)\n"
    "  N/<product ini>.sig256   the same with SHA-256, which new updaters require for the client\n"
    "  N/<section>/...          every file, packed file and patch the ini lists\n"
    "The product ini is hrw_client_linux_x86.ini for the client and update_linux_x86.ini\n"
    "for the updater; the section is named after the product (client, updater). The ini's\n"
    "[release] section names the product and N, which the updater checks.\n\n"
    "Every file of TREE is listed packed (executables preprocessed) when that is smaller,\n"
    "else as it is. For every OLD_TREE, a patch is made for each file whose content differs\n"
    "and listed when it is smaller than the whole download. Paths that the older trees have\n"
    "and TREE lacks are deleted. Packing and patching run on all cores, one line per file.\n"
    "OUT_DIR/N appears only when the release is complete.\n\n"
    "Options:\n"
    "  --key PRIVATE_KEY    PEM RSA private key (hrw-tool keygen, openssl genpkey)\n"
    "  --public-key DER     the public key the updaters embed (HRW_UPDATE_PUBLIC_KEY): a\n"
    "                       PRIVATE_KEY whose public half differs is refused\n"
    "  --product P          client or updater\n"
    "  --version N          the release's version number (a positive whole number)\n"
    "  --from OLD_TREE      an earlier release's files, to patch from; repeatable\n"
    "  --pre-install CMD    run \"PROGRAM [--ARG]...\" before the files are installed;\n"
    "                       PROGRAM is a path relative to TREE; the updater replaces\n"
    "                       __HRW_DIR__ in an argument by the installation directory;\n"
    "                       repeatable\n"
    "  --post-install CMD   the same, after the files are installed\n"
    "  --optional-pre-install CMD, --optional-post-install CMD\n"
    "                       the same, but a failure does not fail the update\n"
    "  --allow-downgrade-from M\n"
    "                       permit installations of version M (above N) to go down to N;\n"
    "                       without it the updater refuses a version below the installed one\n"
    "  --force              replace an existing OUT_DIR/N\n"
    "  --jobs N             packing and patching threads (default: one per core)\n"
    "  --patch-format F     the patches' format: by default 2 for the client (its files\n"
    "                       are patched by the updater the first stage installs) and 1\n"
    "                       for the updater (patched by the installed one, which reads\n"
    "                       only format 1); 2 is refused for the updater\n"
    "  --help               show this text\n";

int runRelease(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int status;
    if (!parseCommandArgs("release", kHelp, args, "TREE OUT_DIR", {"--force"},
                          {"--key", "--public-key", "--product", "--version", "--from", "--pre-install",
                           "--post-install", "--optional-pre-install", "--optional-post-install", "--jobs",
                           "--patch-format", "--allow-downgrade-from"},
                          &parsed, &status))
        return status;

    ReleaseOptions options;
    options.tree = parsed.positional[0];
    options.outDir = parsed.positional[1];
    options.force = !parsed.flags.empty();
    for (const auto &option : parsed.options) {
        const std::string &name = option.first;
        const std::string &value = option.second;
        if (name == "--key") {
            options.keyPath = value;
        } else if (name == "--public-key") {
            options.publicKeyPath = value;
        } else if (name == "--product") {
            options.product = value;
        } else if (name == "--version") {
            if (!parseInt(value, &options.version) || options.version <= 0) {
                reportError("release", "--version needs a positive whole number, not '" + value + "'");
                return ExitUsage;
            }
        } else if (name == "--jobs") {
            int jobs = 0;
            if (!parseInt(value, &jobs) || jobs <= 0) {
                reportError("release", "--jobs needs a positive whole number, not '" + value + "'");
                return ExitUsage;
            }
            options.jobs = unsigned(jobs);
        } else if (name == "--patch-format") {
            if (value != "1" && value != "2") {
                reportError("release", "--patch-format must be 1 or 2, not '" + value + "'");
                return ExitUsage;
            }
            options.patchFormat = value[0] - '0';
        } else if (name == "--allow-downgrade-from") {
            if (!parseInt(value, &options.allowDowngradeFrom) || options.allowDowngradeFrom <= 0) {
                reportError("release", "--allow-downgrade-from needs a positive whole number, not '" + value + "'");
                return ExitUsage;
            }
        } else if (name == "--from") {
            options.fromTrees.push_back(value);
        } else {
            ReleaseCommand command;
            command.postInstall = name.find("post") != std::string::npos;
            command.optional = name.find("optional") != std::string::npos;
            command.line = value;
            options.commands.push_back(command);
        }
    }
    for (const char *required : {"--key", "--product", "--version"}) {
        bool given = false;
        for (const auto &option : parsed.options)
            given = given || option.first == required;
        if (!given) {
            reportError("release", std::string(required) + " is required");
            return ExitUsage;
        }
    }
    if (options.product != "client" && options.product != "updater") {
        reportError("release", "--product must be client or updater, not '" + options.product + "'");
        return ExitUsage;
    }
    if (releasePatchFormat(options.product, options.patchFormat) == 0) {
        reportError("release", "--patch-format 2 cannot be used for the updater: its patches are applied by the "
                               "updater installed in the field, which reads only format 1");
        return ExitUsage;
    }

    std::string error;
    if (!makeRelease(options, &error)) {
        reportError("release", error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(release, "release", "publish a signed release with packed files and patches", kHelp, runRelease);

} // namespace hrwtool
