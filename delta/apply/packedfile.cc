#include "delta/apply/packedfile.h"

#include <algorithm>
#include <memory>
#include <string>

#include "delta/apply/blockdiff.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/mappedfile.h"
#include "delta/common/outcome.h"
#include "delta/common/outputfile.h"
#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

namespace {

// Plain bodies are decoded and written in pieces of this size.
constexpr size_t kPlainPiece = size_t(1) << 17;

bool fail(const char *text)
{
    NoteFailure(text);
    return false;
}

// Directive 2: re-assembles every element's image into one buffer and applies the block
// diff of the last stream to it. Under a limit on the output, the images (slices of the
// stored file) may hold no more than it, and the body (programs about as large as their
// images, and the diff) no more than twice that.
bool unpackExecutables(ByteSource *body, ByteSink *output)
{
    const uint32_t limit = output->limit();
    ByteSink scratch(TwiceLimit(limit));
    if (!DecodeLzma2Block(body, &scratch))
        return fail("could not decompress file");
    ByteSourceSet set;
    if (!set.Parse(scratch.data(), scratch.length()))
        return fail("could not init dif_and_dis set");
    if (set.count() < 2)
        return fail("dis_and_diff too small");

    const uint32_t elements = set.count() - 1;
    ByteSink images(limit);
    for (uint32_t i = 0; i < elements; ++i) {
        ByteSourceSet programSet;
        const ByteSource *stream = set.stream(i);
        if (!programSet.Parse(stream->position(), stream->Remaining()))
            return fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> program;
        if (LoadEncodedProgram(&programSet, &program) != STATUS_OK)
            return fail("could not read encoded program");
        if (AssembleImage(program.get(), &images) != STATUS_OK)
            return fail("could not assemble program");
    }
    ByteSource old(images);
    if (!ApplyBlockDiff(&old, set.stream(elements), output, false))
        return fail("could not apply diff");
    return true;
}

// The three varints before the body.
bool readHeader(ByteSource *source, uint32_t *checksum, uint32_t *directive)
{
    uint32_t magic;
    if (!source->ReadVarint(&magic) || !source->ReadVarint(checksum) || !source->ReadVarint(directive))
        return fail("could not read lzma header");
    if (magic != kPackedFileMagic)
        return fail("not lzma file");
    return true;
}

// Directive 1 to a writer: decoded piece by piece, checksummed and handed on as it comes, so
// that the stored file is never held whole in memory. The checksum is known only at the end:
// the writer must not let anything take bytes it was given before the call returned true.
bool unpackPlainTo(ByteSource *body, uint32_t checksum, const WriteBytes &write, uint32_t maxSize)
{
    RunningChecksum running;
    bool written = true;
    const auto take = [&](const uint8_t *bytes, size_t length) {
        running.Add(bytes, length);
        written = write(bytes, length);
        return written;
    };
    const bool decoded = DecodeLzma2BlockInPieces(body, kPlainPiece, take, maxSize);
    if (!written)
        return fail("could not write output file");
    if (!decoded)
        return fail("could not decompress file");
    if (running.value() != checksum)
        return fail("crc mismatch");
    return true;
}

// The body after the header, appended to output and checked against the stored checksum.
bool unpackBody(ByteSource *source, uint32_t checksum, uint32_t directive, ByteSink *output)
{
    const uint32_t start = output->length();
    switch (directive) {
    case PACKED_PLAIN:
        if (!DecodeLzma2Block(source, output))
            return fail("could not decompress file");
        break;
    case PACKED_EXECUTABLES:
        if (!unpackExecutables(source, output))
            return false;
        break;
    default:
        return fail("Unknown preprocessing dirrective");
    }
    if (output->failed() || Checksum(output->data() + start, output->length() - start) != checksum)
        return fail("crc mismatch");
    return true;
}

} // namespace

bool UnpackPackedBytes(const uint8_t *bytes, size_t length, ByteSink *output)
{
    ByteSource source(bytes, length);
    uint32_t checksum, directive;
    return readHeader(&source, &checksum, &directive) && unpackBody(&source, checksum, directive, output);
}

namespace {

bool unpackTo(const uint8_t *bytes, size_t length, const WriteBytes &write, uint32_t maxSize)
{
    ByteSource source(bytes, length);
    uint32_t checksum, directive;
    if (!readHeader(&source, &checksum, &directive))
        return false;
    if (directive == PACKED_PLAIN)
        return unpackPlainTo(&source, checksum, write, maxSize);

    ByteSink output(maxSize);
    if (!unpackBody(&source, checksum, directive, &output))
        return false;
    for (uint32_t at = 0; at < output.length();) {
        const uint32_t piece = uint32_t(std::min<size_t>(kPlainPiece, output.length() - at));
        if (!write(output.data() + at, piece))
            return fail("could not write output file");
        at += piece;
    }
    return true;
}

} // namespace

Outcome UnpackPackedBytesTo(const uint8_t *bytes, size_t length, const WriteBytes &write, uint32_t maxSize)
{
    // The container's reader tells no status of its own: the engine's generic failure.
    FailureScope scope;
    return scope.outcome(unpackTo(bytes, length, write, maxSize) ? STATUS_OK : STATUS_FAILED);
}

bool UnpackPackedBytesToFile(const uint8_t *bytes, size_t length, const char *outputPath, std::string *writeError,
                             uint32_t maxSize)
{
    if (writeError)
        writeError->clear();
    if (!outputPath) {
        if (writeError)
            *writeError = "no output path";
        return fail("could not write output file");
    }
    // Nothing replaces outputPath unless every byte was written and the checksum matched.
    ReplacingFile output;
    bool opened = false;
    const auto write = [&](const uint8_t *piece, size_t count) {
        if (!opened && !(opened = output.Open(outputPath, writeError)))
            return false;
        return output.Write(piece, count, writeError);
    };
    if (!UnpackPackedBytesTo(bytes, length, write, maxSize).ok())
        return false;
    if ((!opened && !output.Open(outputPath, writeError)) || !output.Commit(writeError))
        return fail("could not write output file");
    return true;
}

bool UnpackPackedFile(const char *inputPath, const char *outputPath, uint32_t maxSize)
{
    MappedFile input;
    if (!inputPath || !input.Open(inputPath))
        return fail("could not open lzma file");
    return UnpackPackedBytesToFile(input.data(), input.length(), outputPath, nullptr, maxSize);
}

Outcome UnpackPackedFileTo(const char *inputPath, const WriteBytes &write, uint32_t maxSize)
{
    FailureScope scope;
    MappedFile input;
    if (!inputPath || !input.Open(inputPath)) {
        fail("could not open lzma file");
        return scope.outcome(STATUS_FAILED);
    }
    return UnpackPackedBytesTo(input.data(), input.length(), write, maxSize);
}

} // namespace delta
