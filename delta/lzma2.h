#pragma once

// LZMA2 blocks: a properties byte, the unpacked size as a varint, then a raw LZMA2
// stream with its end marker. Writing them is the maker's side (lzma2encoder.h).

#include <cstddef>
#include <cstdint>

#include "delta/streams.h"

namespace delta {

// Decodes the block at the source's position and appends its bytes to sink. On failure
// the source has not moved and the sink is as it was. ByteSource::ReadLzma2Block calls it.
bool DecodeLzma2Block(ByteSource *source, ByteSink *sink);

} // namespace delta
