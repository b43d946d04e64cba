/*
 * Rebuilds the stored file fully in memory and checks it before the output path is touched.
 * UnpackPackedFile maps the input and passes its bytes to UnpackPackedBytes, which reads the three
 * header varints and lets the directive choose the plain or the executable route. Both routes meet
 * at one checksum comparison, so a mismatch returns before WriteFileReplacing is called.
 */
#include "delta/packedfile.h"

#include <memory>
#include <string>

#include "delta/assembler.h"
#include "delta/blockdiff.h"
#include "delta/checksum.h"
#include "delta/encodedprogram.h"
#include "delta/mappedfile.h"
#include "delta/outputfile.h"
#include "delta/status.h"
#include "log/log.h"

namespace delta {

namespace {

// Returns false so that a caller can log and give up in one return statement.
bool fail(const char *text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
    return false;
}

// Directive 2: re-assembles every element's image into one buffer and applies the block
// diff of the last stream to it.
bool unpackExecutables(ByteSource *body, ByteSink *output)
{
    ByteSink scratch;
    if (!body->ReadLzma2Block(&scratch))
        return fail("could not decompress file");
    ByteSourceSet set;
    if (!set.Parse(scratch.data(), scratch.length()))
        return fail("could not init dif_and_dis set");
    if (set.count() < 2)
        return fail("dis_and_diff too small");

    // The last stream is the diff: a set of three holds programs at 0 and 1 and the diff at 2. The
    // check above keeps this at one or more.
    const uint32_t elements = set.count() - 1;
    ByteSink images;
    for (uint32_t i = 0; i < elements; ++i) {
        ByteSourceSet programSet;
        const ByteSource *stream = set.stream(i);
        if (!programSet.Parse(stream->position(), stream->Remaining()))
            return fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        if (LoadEncodedProgram(&programSet, &program) != STATUS_OK)
            return fail("could not read encoded program");
        // All programs assemble into the same sink in stream order, because the diff's old side is
        // their concatenation.
        if (AssembleImage(program.get(), &images) != STATUS_OK)
            return fail("could not assemble program");
    }
    ByteSource old(images);
    if (!ApplyBlockDiff(&old, set.stream(elements), output, false))
        return fail("could not apply diff");
    return true;
}

} // namespace

bool UnpackPackedBytes(const uint8_t *bytes, size_t length, ByteSink *output)
{
    ByteSource source(bytes, length);
    uint32_t magic, checksum, directive;
    if (!source.ReadVarint(&magic) || !source.ReadVarint(&checksum) || !source.ReadVarint(&directive))
        return fail("could not read lzma header");
    if (magic != kPackedFileMagic)
        return fail("not lzma file");

    // The checksum covers only what this call appends: with start 100 and a final length of 350,
    // the last 250 bytes.
    const uint32_t start = output->length();
    switch (directive) {
    case PACKED_PLAIN:
        if (!source.ReadLzma2Block(output))
            return fail("could not decompress file");
        break;
    case PACKED_EXECUTABLES:
        // No message here, since unpackExecutables has already logged its own.
        if (!unpackExecutables(&source, output))
            return false;
        break;
    default:
        return fail("Unknown preprocessing dirrective");
    }
    if (output->failed() || Checksum(output->data() + start, output->length() - start) != checksum)
        return fail("crc mismatch");
    return true;
}

bool UnpackPackedFile(const char *inputPath, const char *outputPath)
{
    MappedFile input;
    if (!inputPath || !input.Open(inputPath))
        return fail("could not open lzma file");
    ByteSink output;
    if (!UnpackPackedBytes(input.data(), input.length(), &output))
        return false;
    input.Close();
    if (!outputPath || !WriteFileReplacing(outputPath, output.data(), output.length()))
        return fail("could not write output file");
    return true;
}

} // namespace delta
