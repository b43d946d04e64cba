// hrw-tool pack: writes the packed file container the updater unpacks.

#include <iostream>

#include "delta/packedfile.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool pack [--preprocess] IN OUT\n\n"
    "Packs IN into the container the updater unpacks (\"hrw-tool unpack\") and\n"
    "writes it to OUT. OUT is written only when packing succeeded.\n\n"
    "Options:\n"
    "  --preprocess  store the executable images found in IN (ELF, PE, Mach-O,\n"
    "                also the slices of a universal Mach-O file) as encoded\n"
    "                programs, which compress better; IN is packed plain when none\n"
    "                is found or preprocessing fails\n"
    "  --help        show this text\n";

int runPack(const std::vector<std::string> &args)
{
    const ParsedArgs parsed = parseArgs(args, {"--preprocess"}, {});
    if (parsed.help) {
        std::cout << kHelp;
        return ExitOk;
    }
    if (!parsed.error.empty() || parsed.positional.size() != 2) {
        reportError("pack", parsed.error.empty() ? "expected IN OUT" : parsed.error);
        std::cerr << kHelp;
        return ExitUsage;
    }
    const bool preprocess = !parsed.flags.empty();

    std::string error;
    InputFile input;
    if (!input.Open(parsed.positional[0], &error)) {
        reportError("pack", error);
        return ExitFailure;
    }
    const delta::ByteSource bytes = input.source();
    delta::ByteSink container;
    if (!delta::PackBytes(bytes.position(), bytes.Remaining(), preprocess, &container)) {
        reportError("pack", "could not pack '" + parsed.positional[0] + "'");
        return ExitFailure;
    }
    if (!writeOutputFile(parsed.positional[1], container.data(), container.length(), &error)) {
        reportError("pack", error);
        return ExitFailure;
    }
    return ExitOk;
}

} // namespace

HRW_TOOL_COMMAND(pack, "pack", "pack a file into the container the updater unpacks", kHelp, runPack);

} // namespace hrwtool
