#pragma once

// Block diff: the byte-level delta of the engine. The new bytes are rebuilt from control
// triples (x, y, z): add the next x diff bytes to the old bytes at the old position, copy
// the next y extra bytes, then move the old position by x + z.
//
// Stream: ["HRDIFF10" + checksum varint, only with the header option], method byte,
// new-size varint, payload (method 0: three length varints and the control, diff and
// extra bytes; 1: the three as LZMA2 blocks; 2: the method-0 payload as one LZMA2 block).

#include <cstdint>

#include "delta/streams.h"

namespace delta {

enum BlockDiffMethod : uint8_t {
    BlockDiffUncompressed = 0,
    BlockDiffThreeLzma2Blocks = 1,
    BlockDiffOneLzma2Block = 2,
};

// Appends the new bytes to output. The old bytes are old's remaining bytes (old is not
// moved); the patch is read from patch's position. Every malformed patch fails without
// reading or writing outside a buffer; output is then partly written.
bool ApplyBlockDiff(ByteSource *old, ByteSource *patch, ByteSink *output, bool header);

// Appends a block diff from old's remaining bytes to newBytes' remaining bytes to patch;
// both sources are consumed.
bool GenerateBlockDiff(ByteSource *old, ByteSource *newBytes, ByteSink *patch, bool header, int method);

// Rewrites an uncompressed (method 0) diff read from 'uncompressed' in another method, as
// GenerateBlockDiff would have written it, without scanning the files again. The header
// option must be the one the diff was made with.
bool RecompressBlockDiff(ByteSource *uncompressed, ByteSink *patch, bool header, int method);

} // namespace delta
