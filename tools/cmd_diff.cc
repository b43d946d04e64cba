// hrw-tool diff: writes the block diff that turns OLD into NEW.

#include "delta/apply/blockdiff.h"
#include "delta/make/blockdiffgenerator.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Makes a block diff between two files and writes it out once it is complete. The method and
// header choices are settled before any file is opened, so a bad option costs no work. The
// generator then reads both inputs and fills a sink, which is written to the patch path last.
const char kHelp[] =
    "Usage: hrw-tool diff [--method 0|1|2] [--header] OLD NEW PATCH\n\n"
    "Writes to PATCH the block diff that rebuilds NEW from OLD.\n\n"
    "Options:\n"
    "  --method N  payload compression: 0 none, 1 three LZMA2 blocks,\n"
    "              2 one LZMA2 block (default 2)\n"
    "  --header    start the diff with the \"HRDIFF10\" magic and the checksum of NEW;\n"
    "              the updater's own diffs have no header\n"
    "  --help      show this text\n";

int runDiff(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("diff", kHelp, args, "OLD NEW PATCH", {"--header"}, {"--method"}, &parsed, &exitStatus))
        return exitStatus;
    int method = delta::BlockDiffOneLzma2Block;
    // Each entry is checked, so one bad value ends the run even if a valid one follows. With
    // several valid entries the last in the list wins.
    for (const auto &option : parsed.options) {
        // The whole string is compared, which turns down an empty value, "02" and "10". What
        // passes is exactly one digit, as the subtraction below needs: '1' - '0' gives 1.
        if (option.second != "0" && option.second != "1" && option.second != "2") {
            reportError("diff", "--method must be 0, 1 or 2, not '" + option.second + "'");
            return ExitUsage;
        }
        method = option.second[0] - '0';
    }
    const bool header = !parsed.flags.empty();

    std::string error;
    InputFile oldFile, newFile;
    if (!oldFile.Open(parsed.positional[0], &error) || !newFile.Open(parsed.positional[1], &error)) {
        reportError("diff", error);
        return ExitFailure;
    }
    delta::ByteSource oldSource = oldFile.source();
    delta::ByteSource newSource = newFile.source();
    delta::ByteSink patch;
    if (!delta::GenerateBlockDiff(&oldSource, &newSource, &patch, header, method)) {
        reportError("diff", "could not generate the diff");
        return ExitFailure;
    }
    return writeOutputOrReport("diff", parsed.positional[2], patch) ? ExitOk : ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(diff, "diff", "write the block diff from an old file to a new one", kHelp, runDiff);

} // namespace hrwtool
