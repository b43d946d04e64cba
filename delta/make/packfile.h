#pragma once

// The writer of the packed file container (the maker's side; the format is in packedfile.h).

#include <cstddef>
#include <cstdint>

#include "delta/apply/packedfile.h"
#include "delta/common/streams.h"
#include "delta/executable/executabletype.h"

namespace delta {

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
