#pragma once

// Writes the block diffs that blockdiff.h applies (the maker's side; sorts suffixes with
// libdivsufsort).

#include <cstdint>
#include <vector>

#include "delta/apply/blockdiff.h"
#include "delta/common/streams.h"
#include "delta/make/lzma2encoder.h"

namespace delta {

// Appends a block diff from old's remaining bytes to newBytes' remaining bytes to patch;
// both sources are consumed.
bool GenerateBlockDiff(ByteSource *old, ByteSource *newBytes, ByteSink *patch, bool header, int method,
                       Lzma2Effort effort = Lzma2Normal);

// New bytes [newStart, newEnd) that are known to equal the old bytes from oldStart on.
struct KnownMatch
{
    uint64_t newStart;
    uint64_t newEnd;
    uint64_t oldStart;
};

// GenerateBlockDiff without header for old bytes of which only the first searchLength are
// searched for matches (and sorted): inside a known match (in ascending order, apart) the
// scan also tries that one. For a prediction whose end holds the new file's elements as
// they are, this sorts the base alone instead of the whole prediction.
bool GenerateBlockDiffWithKnownMatches(ByteSource *old, ByteSource *newBytes, size_t searchLength,
                                       const std::vector<KnownMatch> &known, ByteSink *patch, int method);

// Appends the uncompressed (method 0) block diff, without header, from old bytes of oldLength
// to new bytes that equal old's bytes from offset on: the scan's own result for such a whole
// match, made without sorting the old bytes.
bool WriteCopyBlockDiff(size_t oldLength, size_t offset, size_t newLength, ByteSink *patch);

// Rewrites an uncompressed (method 0) diff read from 'uncompressed' in another method, as
// GenerateBlockDiff would have written it, without scanning the files again. The header
// option must be the one the diff was made with.
bool RecompressBlockDiff(ByteSource *uncompressed, ByteSink *patch, bool header, int method,
                         Lzma2Effort effort = Lzma2Normal);

} // namespace delta
