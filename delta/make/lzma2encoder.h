#pragma once

// Writes the LZMA2 blocks that lzma2.h reads (the maker's side).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "delta/common/streams.h"

namespace delta {

// How hard the encoder works. Normal is preset 9. Smallest adds the extreme match search
// and drops the literal position bits (pb 0): block diffs of programs come out about 7
// percent smaller, for about 2.5 times the encoding time. Any LZMA2 decoder reads both.
enum Lzma2Effort {
    Lzma2Normal,
    Lzma2Smallest,
};

// Compresses the bytes (preset 9 unless told otherwise) and appends the block to sink. The
// dictionary is as large as the input (a larger one finds nothing more); maxDictionary,
// when not 0, caps it further to bound the encoder's memory (about eleven times the
// dictionary).
bool WriteLzma2Block(const uint8_t *bytes, size_t length, ByteSink *sink, uint32_t maxDictionary = 0,
                     Lzma2Effort effort = Lzma2Normal);
// The same for the source's remaining bytes, which are consumed on success.
bool WriteLzma2Block(ByteSource *input, ByteSink *sink);

// Bytes compressed on their own as raw LZMA2 chunks that start with a
// dictionary reset and lack the end marker, so that runs compressed apart, on any thread,
// join into one block that unpacks to their bytes in order.
struct Lzma2Run
{
    ByteSink chunks;
    uint32_t dictionary = 0; // the dictionary the chunks were made with
    uint32_t length = 0;     // the bytes they unpack to
    bool over = false;       // given up past its limit: no chunks, and larger than the limit
};

// Compresses the bytes into run; the dictionary is chosen as for WriteLzma2Block. With
// limits, the compression stops as soon as the chunks pass either (read as it goes, so
// another thread may lower them): the run is then over, with true returned.
bool CompressLzma2Run(const uint8_t *bytes, size_t length, uint32_t maxDictionary, Lzma2Run *run,
                      Lzma2Effort effort = Lzma2Normal, const std::atomic<uint64_t> *limit = nullptr,
                      const std::atomic<uint64_t> *otherLimit = nullptr);
// Appends one LZMA2 block made of the runs in order: its size is one properties byte, the
// unpacked-size varint, the runs' chunks and one end marker byte.
bool WriteLzma2Runs(const Lzma2Run *const *runs, size_t count, ByteSink *sink);

} // namespace delta
