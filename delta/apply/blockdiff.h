#pragma once

// Block diff: the byte-level delta of the engine. The new bytes are rebuilt from control
// triples (x, y, z): add the next x diff bytes to the old bytes at the old position, copy
// the next y extra bytes, then move the old position by x + z.
//
// Stream: ["HRDIFF10" + checksum varint, only with the header option], method byte,
// new-size varint, payload (method 0: three length varints and the control, diff and
// extra bytes; 1: the three as LZMA2 blocks; 2: the method-0 payload as one LZMA2 block).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "delta/common/streams.h"

namespace delta {

enum BlockDiffMethod : uint8_t {
    BlockDiffUncompressed = 0,
    BlockDiffThreeLzma2Blocks = 1,
    BlockDiffOneLzma2Block = 2,
};

// Appends the new bytes to output. The old bytes are old's remaining bytes (old is not
// moved); the patch is read from patch's position. Every malformed patch fails without
// reading or writing outside a buffer; output is then partly written. Under an output
// limit, a new size past it is refused before decoding, and no compressed region is
// decoded into more than twice the limit.
bool ApplyBlockDiff(ByteSource *old, ByteSource *patch, ByteSink *output, bool header);
// The same with the old bytes in two parts, read as one: oldFirst's, then oldSecond's.
bool ApplyBlockDiff(const uint8_t *oldFirst, size_t oldFirstLength, const uint8_t *oldSecond, size_t oldSecondLength,
                    ByteSource *patch, ByteSink *output, bool header);

// The same without the header option, for outputs that need not be held whole: the new
// bytes go to take in pieces, in order, and a method-1 diff region is decoded as it is
// used rather than whole. False on the same patches as above (the pieces before the fault
// have been handed on) or at once when take returns false. The patch is read past the
// diff only where it succeeds.
bool ApplyBlockDiffInPieces(const uint8_t *oldFirst, size_t oldFirstLength, const uint8_t *oldSecond,
                            size_t oldSecondLength, ByteSource *patch,
                            const std::function<bool(const uint8_t *, size_t)> &take);

// The magic of a diff written with the header option.
constexpr uint8_t kBlockDiffMagic[8] = {'H', 'R', 'D', 'I', 'F', 'F', '1', '0'};

// The three regions of a method-0 payload, read in place.
struct BlockDiffRegions
{
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

// Reads the three length varints and takes the regions; false when they do not fit.
bool ReadBlockDiffRegions(ByteSource *in, BlockDiffRegions *regions);

} // namespace delta
