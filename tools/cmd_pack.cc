// hrw-tool pack: writes the packed file container the updater unpacks.

#include <iostream>

#include "delta/apply/packedfile.h"
#include "delta/make/packfile.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Packs one file into a container built in memory, then writes it out. The flag chooses between
// two packing functions that take the same bytes and fill the same sink, so the error check and
// the output step after them are shared. A failure at any point before the output step leaves the
// output path alone.
const char kHelp[] =
    "Usage: hrw-tool pack [--preprocess] IN OUT\n\n"
    "Packs IN into the container the updater unpacks (\"hrw-tool unpack\") and\n"
    "writes it to OUT. OUT is written only when packing succeeded.\n\n"
    "Options:\n"
    "  --preprocess  store the executable images found in IN (ELF, PE, Mach-O,\n"
    "                also the slices of a universal Mach-O file) as encoded\n"
    "                programs when that makes OUT smaller; IN is packed plain\n"
    "                when none is found, preprocessing fails or gains nothing\n"
    "  --help        show this text\n";

int runPack(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("pack", kHelp, args, "IN OUT", {"--preprocess"}, {}, &parsed, &exitStatus))
        return exitStatus;

    std::string error;
    InputFile input;
    if (!input.Open(parsed.positional[0], &error)) {
        reportError("pack", error);
        return ExitFailure;
    }
    // Nothing has been read from the source yet, so its position and remaining count cover the
    // whole input. The input object must outlive the packing call.
    const delta::ByteSource bytes = input.source();
    delta::ByteSink container;
    // Exactly one of the two calls runs. --preprocess is the one flag the parser accepts here, so
    // an empty list selects PackBytes.
    const bool packed = parsed.flags.empty() ? delta::PackBytes(bytes.position(), bytes.Remaining(), false, &container)
                                             : delta::PackSmallest(bytes.position(), bytes.Remaining(), &container);
    if (!packed) {
        reportError("pack", "could not pack '" + parsed.positional[0] + "'");
        return ExitFailure;
    }
    return writeOutputOrReport("pack", parsed.positional[1], container) ? ExitOk : ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(pack, "pack", "pack a file into the container the updater unpacks", kHelp, runPack);

} // namespace hrwtool
