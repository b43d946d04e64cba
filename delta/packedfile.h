#pragma once

// The packed file container: one stored file behind a header of three varints (magic, the
// stored file's checksum, a preprocessing directive) and one LZMA2 block. With directive 1
// the block is the stored file; with directive 2 it is a stream set "dis_and_diff" of one
// encoded program per executable element plus a block diff from the concatenated
// re-assembled images to the stored file.
//
// The reader (packedfile.cc) is what the updater uses; the writer (packfile.cc) is the
// maker's side and only linked where it is called.

#include <cstddef>
#include <cstdint>

#include "delta/executabletype.h"
#include "delta/streams.h"

namespace delta {

constexpr uint32_t kPackedFileMagic = 132781929; // bytes E9 AE A8 3F

enum PackedFileDirective : uint32_t {
    PACKED_PLAIN = 1,
    PACKED_EXECUTABLES = 2,
};

// Unpacks the container at inputPath into outputPath. True only when the stored file's
// checksum matched and the output has been written completely. The output is replaced
// whole (delta/outputfile.h): on false it is as it was and no temporary file remains.
// Messages go to the diagnostic log at LogLevel_ERROR.
bool UnpackPackedFile(const char *inputPath, const char *outputPath);

// The reader over a container in memory: appends the stored file to output, which should
// start empty. False on every malformed container and on a checksum mismatch, with the
// same messages as UnpackPackedFile; output is then partly written.
bool UnpackPackedBytes(const uint8_t *bytes, size_t length, ByteSink *output);

// ---- Writer ----------------------------------------------------------------------------

// At most nine elements fit a container: the set holds ten streams, one is the diff.
constexpr uint32_t kMaxPackedElements = ByteSourceSet::kMaxStreams - 1;

// One executable image inside the input, preprocessed as an encoded program of its own.
struct PackedElement
{
    uint32_t m_Offset = 0;
    uint32_t m_Length = 0;
    ExecutableType m_Kind = EXE_UNKNOWN;
};

struct PackedElements
{
    uint32_t m_Count = 0;
    PackedElement m_Items[kMaxPackedElements];
};

// The executable images of the input: the recognised slices of a universal Mach-O file,
// or else the whole file when it is recognised. False when there are none. Logs
// "detected <kind>" at LogLevel_DEBUG for each one.
bool FindPackedElements(const uint8_t *bytes, size_t length, PackedElements *elements);

// Appends a container of the bytes to output. With preprocess, executable images are
// stored as encoded programs (directive 2) when that works and the result unpacks to the
// input again; otherwise, and without preprocess, the plain container (directive 1).
bool PackBytes(const uint8_t *bytes, size_t length, bool preprocess, ByteSink *output);

// The packing tool's choice: the container with preprocessing when that is the smaller one,
// else the plain container. Small images, and some whose code gains little, pack smaller
// plain, since the encoded form carries tables of its own.
bool PackSmallest(const uint8_t *bytes, size_t length, ByteSink *output);

// Packs the file at inputPath into outputPath (replaced whole, as by the reader). An empty
// input gives the container of an empty file.
bool PackFile(const char *inputPath, const char *outputPath, bool preprocess);

} // namespace delta
