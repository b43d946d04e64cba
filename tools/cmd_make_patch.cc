// hrw-tool make-patch: writes the ensemble patch that turns OLD into NEW.

#include <string>

#include "delta/common/status.h"
#include "delta/make/ensemblegenerator.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool make-patch [--format 1|2] OLD NEW PATCH\n\n"
    "Writes to PATCH the ensemble patch that the updater (and apply-patch) applies to\n"
    "OLD to obtain NEW. Executable images found in both files are carried through\n"
    "their encoded programs when that makes the patch smaller; the rest of the change\n"
    "is the patch's final block diff. Every diff takes the method whose compressed\n"
    "patch is smallest. PATCH is written only when the whole patch was made.\n\n"
    "Options:\n"
    "  --format N  the patch format: 2 (the default) finds more kinds of references\n"
    "              in executables and is read only by updaters that know it; 1 is\n"
    "              the format every installed updater reads\n"
    "  --help      show this text\n";

int runMakePatch(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("make-patch", kHelp, args, "OLD NEW PATCH", {}, {"--format"}, &parsed, &exitStatus))
        return exitStatus;
    delta::PatchFormat format = delta::PATCH_FORMAT_NEWEST;
    for (const auto &option : parsed.options) {
        if (option.second != "1" && option.second != "2") {
            reportError("make-patch", "--format must be 1 or 2, not '" + option.second + "'");
            return ExitUsage;
        }
        format = option.second == "1" ? delta::PATCH_FORMAT_1 : delta::PATCH_FORMAT_2;
    }

    std::string error;
    InputFile oldFile, newFile;
    if (!oldFile.Open(parsed.positional[0], &error) || !newFile.Open(parsed.positional[1], &error)) {
        reportError("make-patch", error);
        return ExitFailure;
    }
    delta::ByteSink patch;
    const int status = delta::GenerateEnsemblePatch(oldFile.source(), newFile.source(), &patch, format);
    if (status != delta::STATUS_OK) {
        reportError("make-patch", "could not make the patch: status " + std::to_string(status) + " (" +
                                      delta::StatusName(status) + ")");
        return ExitFailure;
    }
    return writeOutputOrReport("make-patch", parsed.positional[2], patch) ? ExitOk : ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(make_patch, "make-patch", "write the ensemble patch from an old file to a new one", kHelp,
                 runMakePatch);

} // namespace hrwtool
