#pragma once

// Writes the block diffs that blockdiff.h applies (the maker's side; sorts suffixes with
// libdivsufsort).

#include "delta/apply/blockdiff.h"
#include "delta/common/streams.h"
#include "delta/make/lzma2encoder.h"

namespace delta {

// Appends a block diff from old's remaining bytes to newBytes' remaining bytes to patch;
// both sources are consumed.
bool GenerateBlockDiff(ByteSource *old, ByteSource *newBytes, ByteSink *patch, bool header, int method,
                       Lzma2Effort effort = Lzma2Normal);

// Rewrites an uncompressed (method 0) diff read from 'uncompressed' in another method, as
// GenerateBlockDiff would have written it, without scanning the files again. The header
// option must be the one the diff was made with.
bool RecompressBlockDiff(ByteSource *uncompressed, ByteSink *patch, bool header, int method,
                         Lzma2Effort effort = Lzma2Normal);

} // namespace delta
