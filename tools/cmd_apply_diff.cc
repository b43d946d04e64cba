// hrw-tool apply-diff: rebuilds NEW from OLD and a block diff.

#include "delta/apply/blockdiff.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Rebuilds a file from an old copy and a block diff, holding the whole result in memory until it
// is complete. Arguments are parsed first, then both inputs are opened, the diff is applied into a
// sink, and the sink goes to the output path as the last step. Any failure before that returns
// early, so the output path is not touched.
const char kHelp[] =
    "Usage: hrw-tool apply-diff [--header] OLD PATCH NEW\n\n"
    "Applies the block diff PATCH to OLD and writes the result to NEW.\n"
    "NEW is written only when the whole diff applied.\n\n"
    "Options:\n"
    "  --header  the diff starts with the \"HRDIFF10\" magic and a checksum,\n"
    "            which is checked against the result\n"
    "  --help    show this text\n";

int runApplyDiff(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("apply-diff", kHelp, args, "OLD PATCH NEW", {"--header"}, {}, &parsed, &exitStatus))
        return exitStatus;
    // The parser is given one flag name, so any entry in the list means --header.
    const bool header = !parsed.flags.empty();

    std::string error;
    InputFile oldFile, patchFile;
    if (!oldFile.Open(parsed.positional[0], &error) || !patchFile.Open(parsed.positional[1], &error)) {
        reportError("apply-diff", error);
        return ExitFailure;
    }
    // The sources are views taken from the two InputFile objects, which are declared earlier and
    // so outlive them.
    delta::ByteSource oldSource = oldFile.source();
    delta::ByteSource patchSource = patchFile.source();
    delta::ByteSink output;
    if (!delta::ApplyBlockDiff(&oldSource, &patchSource, &output, header)) {
        reportError("apply-diff", "could not apply the diff '" + parsed.positional[1] + "'");
        return ExitFailure;
    }
    return writeOutputOrReport("apply-diff", parsed.positional[2], output) ? ExitOk : ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(apply_diff, "apply-diff", "rebuild a new file from an old file and a block diff", kHelp,
                 runApplyDiff);

} // namespace hrwtool
