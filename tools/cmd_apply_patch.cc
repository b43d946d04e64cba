// hrw-tool apply-patch: rebuilds NEW from OLD and an ensemble patch, as the updater does.

#include <string>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/status.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool apply-patch OLD PATCH NEW\n\n"
    "Applies the ensemble patch PATCH (either format) to OLD and writes the result to\n"
    "NEW, with the updater's own code. NEW is written only when every check passed, the checksum of\n"
    "the result included; on failure NEW is left as it was and the engine's status is\n"
    "printed as its number and name, e.g. \"status 8 (STATUS_BAD_CHECKSUM)\".\n\n"
    "Options:\n"
    "  --help  show this text\n";

int runApplyPatch(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("apply-patch", kHelp, args, "OLD PATCH NEW", {}, {}, &parsed, &exitStatus))
        return exitStatus;
    const std::string &oldPath = parsed.positional[0];
    const std::string &patchPath = parsed.positional[1];
    const std::string &newPath = parsed.positional[2];
    // The c_str() pointers come from strings inside parsed, which must stay unchanged until the
    // call returns.
    const int status = delta::ApplyEnsemblePatchFiles(oldPath.c_str(), patchPath.c_str(), newPath.c_str());
    // Every engine failure gives the same exit status, so the number and name in the message are
    // all that tells one cause from another.
    if (status != delta::STATUS_OK) {
        reportError("apply-patch", "could not apply '" + patchPath + "' to '" + oldPath + "': status " +
                                       std::to_string(status) + " (" + delta::StatusName(status) + ")");
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(apply_patch, "apply-patch", "rebuild a new file from an old file and an ensemble patch", kHelp,
                 runApplyPatch);

} // namespace hrwtool
