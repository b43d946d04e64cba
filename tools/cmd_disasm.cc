// hrw-tool disasm: shows how the engine sees an executable, and whether its encoded
// form rebuilds the file.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/executable/executabletype.h"
#include "tools/command.h"
#include "tools/toolio.h"

namespace hrwtool {

namespace {

// Runs one executable through the engine's full round trip and reports each stage on standard
// output. The file is detected, disassembled, trimmed, encoded, stored to streams, serialised,
// parsed, loaded and assembled, and the outcome is compared byte by byte with the input. Each
// stage takes the product of the one before, so the first failure ends the run. Earlier forms are
// released on the way, which makes the assembled bytes depend on the serialised data and not on
// objects left over from encoding.
const char kHelp[] = "Usage: hrw-tool disasm FILE\n\n"
                     "Detects the kind of executable FILE is, disassembles it, trims its labels, encodes\n"
                     "it, stores and loads the encoded program and assembles it again, as packing and\n"
                     "patching do. Prints the detected kind and length, the label and instruction\n"
                     "counts, the sizes of the encoded streams, and whether the assembled bytes\n"
                     "reproduce the file (or how many bytes differ).\n\n"
                     "Exit status: 0 when the bytes are reproduced exactly, 1 when the file is not a\n"
                     "recognised executable, a step fails or bytes differ, 2 for a usage error.\n\n"
                     "Options:\n"
                     "  --help  show this text\n";

// Indexed by stream number when the sizes are printed, so the order here has to follow the
// numbering of the sink set.
const char *const kStreamNames[8]
    = {"origins", "ops", "copy bytes", "abs32 indexes", "rel32 indexes", "abs32 rvas", "rel32 rvas", "copy counts"};

int fail(const std::string &step, int status)
{
    std::cout << "result: " << step << " failed: " << statusText(status) << "\n";
    return ExitFailure;
}

int runDisasm(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    int exitStatus;
    if (!parseCommandArgs("disasm", kHelp, args, "FILE", {}, {}, &parsed, &exitStatus))
        return exitStatus;

    std::string error;
    InputFile file;
    if (!file.Open(parsed.positional[0], &error)) {
        reportError("disasm", error);
        return ExitFailure;
    }
    const delta::ByteSource source = file.source();
    // This pointer is read again in the final comparison, so file must stay in scope until the
    // end.
    const uint8_t *bytes = source.start();
    const size_t length = source.Remaining();
    std::cout << "file: " << parsed.positional[0] << " (" << length << " bytes)\n";

    delta::ExecutableType kind;
    size_t detectedLength;
    // Whatever status detection gives, the report shows STATUS_UNKNOWN_EXECUTABLE; the original
    // value is not kept.
    if (delta::DetectImageType(bytes, length, &kind, &detectedLength) != delta::STATUS_OK) {
        std::cout << "kind: not a recognised executable\n";
        return fail("detection", delta::STATUS_UNKNOWN_EXECUTABLE);
    }
    std::cout << "kind: " << delta::ExecutableTypeName(kind) << " (" << kind << ")\n"
              << "length: " << detectedLength << " bytes\n";

    std::unique_ptr<delta::DisassembledProgram> program;
    // The disassembler gets the length of the whole file, not the detected length, which may
    // differ from it.
    int status = delta::DisassembleExecutable(bytes, length, &program);
    if (status != delta::STATUS_OK)
        return fail("disassembly", status);
    // Taken before trimming, since the count afterwards no longer tells how many labels were
    // found. The report mentions it only when the two counts differ.
    const size_t labelsFound = program->rel32Labels().size();
    if (!delta::TrimLabels(program.get()))
        return fail("label trimming", delta::STATUS_LABEL_TRIM_FAILED);
    std::cout << "labels: " << program->abs32Labels().size() << " abs32, " << program->rel32Labels().size() << " rel32";
    if (labelsFound != program->rel32Labels().size())
        std::cout << " (" << labelsFound << " before trimming)";
    std::cout << "\ninstructions: " << program->instructions().size() << "\n";

    std::unique_ptr<delta::EncodedProgram> encoded = delta::EncodeProgram(*program);
    if (!encoded)
        return fail("encoding", delta::STATUS_FAILED);
    // The instruction and label counts are already printed and nothing below reads the program, so
    // its memory is given back before the next stages allocate theirs.
    program.reset();
    std::cout << "ops: " << encoded->m_Ops.size() << " (" << encoded->m_Abs32Ix.size() << " abs32 and "
              << encoded->m_Rel32Ix.size() << " rel32 references, " << encoded->m_CopyCounts.size() << " copies)\n";

    delta::ByteSinkSet sinks;
    if (!delta::StoreEncodedProgram(*encoded, &sinks))
        return fail("storing", delta::STATUS_STREAM_ERROR);
    // From here on only the stored streams carry the program, so loading cannot lean on the
    // encoded object.
    encoded.reset();
    std::cout << "streams:";
    // The separator goes before every entry except the first, which gives a line such as "streams:
    // 0 origins 24, 1 ops 310".
    for (size_t i = 0; i < 8; ++i)
        std::cout << (i ? "," : "") << " " << i << " " << kStreamNames[i] << " " << sinks.stream(i)->length();
    delta::ByteSink serialised;
    if (!sinks.Serialize(&serialised))
        return fail("storing", delta::STATUS_STREAM_ERROR);
    std::cout << "\nserialised: " << serialised.length() << " bytes\n";

    // The set is parsed from the buffer of serialised, which stays alive and unchanged while the
    // program is loaded.
    delta::ByteSourceSet sources;
    if (!sources.Parse(serialised.data(), serialised.length()))
        return fail("parsing", delta::STATUS_STREAM_ERROR);
    std::unique_ptr<delta::EncodedProgram> loaded;
    status = delta::LoadEncodedProgram(&sources, &loaded);
    if (status != delta::STATUS_OK)
        return fail("loading", status);
    delta::ByteSink assembled;
    status = delta::AssembleImage(loaded.get(), &assembled);
    if (status != delta::STATUS_OK)
        return fail("assembly", status);

    // Bytes past the shorter of the two count as differing.
    const size_t common = std::min<size_t>(detectedLength, assembled.length());
    // Starts with the difference in length. For a detected length of 100 and 96 assembled bytes,
    // common is 96 and the count starts at 4; 3 mismatches among the first 96 bytes then bring it
    // to 7.
    size_t differing = std::max<size_t>(detectedLength, assembled.length()) - common;
    // Each comparison adds 0 or 1. The bound keeps both reads in range, and input bytes past the
    // detected length are never compared.
    for (size_t i = 0; i < common; ++i)
        differing += bytes[i] != assembled.data()[i];
    if (differing == 0) {
        std::cout << "result: reproduced exactly\n";
        return ExitOk;
    }
    std::cout << "result: " << differing << " of " << detectedLength << " bytes differ (assembled "
              << assembled.length() << " bytes)\n";
    return ExitFailure;
}

} // namespace

HRW_TOOL_COMMAND(
    disasm, "disasm", "show how an executable is disassembled and whether it reassembles", kHelp, runDisasm);

} // namespace hrwtool
