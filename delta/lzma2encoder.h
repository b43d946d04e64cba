#pragma once

// Writes the LZMA2 blocks that lzma2.h reads (the maker's side).

#include <cstddef>
#include <cstdint>

#include "delta/streams.h"

namespace delta {

// Compresses the bytes at preset 9 and appends the block to sink. The dictionary is as
// large as the input (a larger one finds nothing more); maxDictionary, when not 0, caps it
// further to bound the encoder's memory (about eleven times the dictionary).
bool WriteLzma2Block(const uint8_t *bytes, size_t length, ByteSink *sink, uint32_t maxDictionary = 0);
// The same for the source's remaining bytes, which are consumed on success.
bool WriteLzma2Block(ByteSource *input, ByteSink *sink);

} // namespace delta
