// hrw-tool unpack: the updater's reader of the packed file container.

#include <iostream>

#include "delta/apply/packedfile.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

const char kHelp[] =
    "Usage: hrw-tool unpack IN OUT\n\n"
    "Unpacks the packed file IN (written by \"hrw-tool pack\") to OUT, as the\n"
    "updater does. OUT is written only when IN unpacked completely and the stored\n"
    "checksum matched; on failure it is left as it was.\n\n"
    "Options:\n"
    "  --help  show this text\n";

// IN is opened before the unpacker is given OUT's name, so an IN that cannot be opened ends the
// command before OUT is touched.
int runUnpack(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    // After a false return exitStatus already holds the command's result and is passed on
    // unchanged. Past this point positional[0] is IN and positional[1] is OUT.
    if (!parseCommandArgs("unpack", kHelp, args, "IN OUT", {}, {}, &parsed, &exitStatus))
        return exitStatus;

    std::string error;
    InputFile input;
    if (!input.Open(parsed.positional[0], &error)) {
        reportError("unpack", error);
        return ExitFailure;
    }
    // Written as it is decoded, as the updater does.
    const delta::ByteSource bytes = input.source();
    if (delta::UnpackPackedBytesToFile(bytes.position(), bytes.Remaining(), parsed.positional[1].c_str(), &error))
        return ExitOk;
    // The unpacker's error text tells the two failures apart: text means that OUT could not be
    // written, and an empty string means that the bytes of IN were refused.
    if (!error.empty())
        reportError("unpack", cannotWrite(parsed.positional[1], error));
    else
        reportError("unpack", "'" + parsed.positional[0] + "' is not a valid packed file");
    return ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(unpack, "unpack", "unpack a packed file as the updater does", kHelp, runUnpack);

} // namespace hrwtool
