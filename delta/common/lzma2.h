#pragma once

// LZMA2 blocks: a properties byte, the unpacked size as a varint, then a raw LZMA2
// stream with its end marker. Writing them is the maker's side (lzma2encoder.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "delta/common/streams.h"

namespace delta {

// Decodes the block at the source's position and appends its bytes to sink. On failure
// the source has not moved and the sink is as it was. A block that declares more bytes
// than the sink has room for under its limit is refused before decoding.
bool DecodeLzma2Block(ByteSource *source, ByteSink *sink);

// Decodes the block at the source's position in pieces of at most 'piece' bytes and hands
// them to 'take' in order, for outputs that need not be held whole. The same checks and
// messages as DecodeLzma2Block, except that the pieces before a fault have been handed
// on. False on a malformed block, on a declared size above 'limit' (before decoding), or
// at once when 'take' returns false (not logged: the caller knows why). On failure the
// source has not moved.
bool DecodeLzma2BlockInPieces(ByteSource *source, size_t piece,
                              const std::function<bool(const uint8_t *, size_t)> &take,
                              uint32_t limit = ByteSink::kNoLimit);

// Moves the source past the block at its position without decoding it: its header and
// chunk headers are read, and must add up to the declared size. On failure the source has
// not moved.
bool SkipLzma2Block(ByteSource *source);

// A block of a megabyte or more whose stream has dictionary resets is cut there into two
// parts of about equal decoding time, decoded at once on two threads into one buffer. These
// are the unpacked offsets where the later parts start; empty when the block decodes in one
// piece (then also when it is malformed, which the one-piece decoder reports).
std::vector<uint32_t> Lzma2BlockCuts(const uint8_t *block, size_t length);

} // namespace delta
