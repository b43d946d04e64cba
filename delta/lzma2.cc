#include "delta/lzma2.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <lzma.h>

#include "log/log.h"

namespace delta {

namespace {

void logError(const std::string &text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
}

// A forged unpacked size must not decide what we allocate. LZMA spends at least a few
// hundredths of a bit on each of the fourteen decisions of a longest match (273 bytes), so
// no stream expands beyond about 7100 times its compressed size; this bounds the dictionary.
constexpr uint64_t kMaxExpansion = 8192;
// The output is reserved from a guess of this many times the compressed input and grows
// while decoding, never past the declared size.
constexpr uint64_t kFirstGuessExpansion = 16;
constexpr uint64_t kSmallestGuess = 4096;

// Decodes the raw LZMA2 stream in 'in' into the empty sink 'out', at most 'size' bytes.
// Returns the decoder's last result code (LZMA_OK when the stream ended; the caller
// compares the length with the size).
lzma_ret decodeRaw(uint8_t properties, const uint8_t *in, size_t inSize, uint32_t size, ByteSink *out,
                   size_t *consumed, bool *outOfMemory)
{
    *consumed = 0;
    *outOfMemory = false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, &properties, 1);
    if (ret != LZMA_OK)
        return ret;
    // The output is the whole history the stream may refer to, so a dictionary larger than
    // the output can ever be is never needed; this bounds what a hostile properties byte
    // or size can make the decoder allocate up front.
    const uint64_t possible = std::min<uint64_t>(size, static_cast<uint64_t>(inSize) * kMaxExpansion);
    const uint64_t dictionaryLimit = std::max<uint64_t>(possible, LZMA_DICT_SIZE_MIN);
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    if (options->dict_size > dictionaryLimit)
        options->dict_size = static_cast<uint32_t>(dictionaryLimit);

    lzma_stream stream = LZMA_STREAM_INIT;
    ret = lzma_raw_decoder(&stream, filters);
    std::free(filters[0].options);
    if (ret != LZMA_OK)
        return ret;

    stream.next_in = in;
    stream.avail_in = inSize;
    const uint64_t guess = std::max(static_cast<uint64_t>(inSize) * kFirstGuessExpansion, kSmallestGuess);
    uint64_t room = std::min<uint64_t>(size, guess);
    for (;;) {
        // Full but not yet at the declared size: grow. At the declared size the decoder is
        // called once more without room and fails if the stream goes on.
        if (out->length() == room && room < size)
            room = std::min<uint64_t>(size, room * 2);
        const size_t space = static_cast<size_t>(room - out->length());
        if (!out->Reserve(space)) {
            *outOfMemory = true;
            break;
        }
        stream.next_out = out->tail();
        stream.avail_out = space;
        ret = lzma_code(&stream, LZMA_FINISH);
        out->Commit(space - stream.avail_out);
        if (ret != LZMA_OK)
            break;
    }
    *consumed = inSize - stream.avail_in;
    lzma_end(&stream);
    if (*outOfMemory)
        return LZMA_MEM_ERROR;
    return ret == LZMA_STREAM_END ? LZMA_OK : ret;
}

} // namespace

bool DecodeLzma2Block(ByteSource *source, ByteSink *sink)
{
    // Read from a copy: the source moves only when the whole block decoded.
    ByteSource in = *source;
    uint8_t properties;
    if (!in.ReadByte(&properties)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    const auto fail = [](const std::string &text) {
        logError(text);
        return false;
    };
    uint32_t size;
    if (!in.ReadVarint(&size))
        return fail("Error read LZMA2 unpack size");
    if (sink->failed() || size > UINT32_MAX - sink->length())
        return fail("unable to allocate sink space");

    // Decoded apart, so that a failure leaves the sink as it was.
    ByteSink out;
    size_t consumed = 0;
    bool outOfMemory = false;
    const lzma_ret ret = decodeRaw(properties, in.position(), in.Remaining(), size, &out, &consumed, &outOfMemory);
    if (outOfMemory)
        return fail("unable to allocate sink space");
    if (ret != LZMA_OK || out.length() != size)
        return fail("Error uncompressing data " + std::to_string(static_cast<int>(ret)));
    // The usual sink is empty and simply takes the buffer over.
    if (sink->length() == 0)
        *sink = std::move(out);
    else if (!sink->Append(&out))
        return fail("unable to allocate sink space");
    in.Skip(consumed);
    *source = in;
    return true;
}

} // namespace delta
