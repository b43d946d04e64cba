#include "delta/common/lzma2.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <lzma.h>

#include "delta/common/jobs.h"
#include "delta/common/largebuffer.h"
#include "delta/common/outcome.h"

namespace delta {

namespace {

void logError(const std::string &text)
{
    NoteFailure(text);
}

// A forged unpacked size must not decide what we allocate. LZMA spends at least a few
// hundredths of a bit on each of the fourteen decisions of a longest match (273 bytes), so
// no stream expands beyond about 7100 times its compressed size; this bounds the dictionary.
constexpr uint64_t kMaxExpansion = 8192;
// The output is reserved from a guess of this many times the compressed input and grows
// while decoding, never past the declared size.
constexpr uint64_t kFirstGuessExpansion = 16;
constexpr uint64_t kSmallestGuess = 4096;

// The decoder's dictionary is as large as the output it holds: large ones get huge pages.
void *allocateAdvised(void *, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    return AllocateBuffer(count * size);
}

void freeAdvised(void *, void *data)
{
    std::free(data);
}

const lzma_allocator kAdvisedAllocator = {allocateAdvised, freeAdvised, nullptr};

// Sets up 'stream' to decode the raw LZMA2 stream 'in' that unpacks to 'size'. On failure
// nothing needs ending.
lzma_ret startDecoder(uint8_t properties, const uint8_t *in, size_t inSize, uint32_t size, lzma_stream *stream)
{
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

    *stream = LZMA_STREAM_INIT;
    stream->allocator = &kAdvisedAllocator;
    ret = lzma_raw_decoder(stream, filters);
    std::free(filters[0].options);
    stream->next_in = in;
    stream->avail_in = inSize;
    return ret;
}

// Reads a block's properties byte and unpacked size, logging what is missing.
bool readBlockHeader(ByteSource *in, uint8_t *properties, uint32_t *size)
{
    if (!in->ReadByte(properties)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    if (!in->ReadVarint(size)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    return true;
}

void logDecodingError(lzma_ret ret)
{
    logError("Error uncompressing data " + std::to_string(static_cast<int>(ret)));
}

// A declared size past what the caller allows is refused before anything is decoded.
bool withinLimit(uint32_t size, uint32_t limit)
{
    if (size <= limit)
        return true;
    logError("LZMA2 unpack size " + std::to_string(size) + " above the limit of " + std::to_string(limit));
    return false;
}

// A run of chunks that starts with a dictionary reset: it decodes without the bytes before it.
struct Segment
{
    size_t inStart = 0, inEnd = 0;     // its chunks, within the stream
    uint64_t outStart = 0, outEnd = 0; // the bytes they unpack to, within the block
};

// Blocks smaller than this decode faster than a thread starts.
constexpr uint64_t kSplitDecodeMinimum = uint64_t(1) << 20;

// Walks the chunk headers of the raw LZMA2 stream without decoding. True when it is a
// well-formed sequence of chunks, starting with a dictionary reset, that unpacks to exactly
// 'size' bytes; then 'streamLength' is its length with the end marker and, when asked for,
// 'resets' the runs of chunks that start with a dictionary reset.
bool walkChunks(const uint8_t *in, size_t inSize, uint32_t size, std::vector<Segment> *resets, size_t *streamLength)
{
    size_t p = 0;
    uint64_t out = 0;
    for (;;) {
        if (p >= inSize)
            return false;
        const uint8_t control = in[p];
        if (control == 0x00)
            break;
        size_t unpacked, packed, header;
        bool reset;
        if (control == 0x01 || control == 0x02) {
            if (inSize - p < 3)
                return false;
            unpacked = ((size_t(in[p + 1]) << 8) | in[p + 2]) + 1;
            packed = unpacked;
            header = 3;
            reset = control == 0x01;
        } else if (control >= 0x80) {
            if (inSize - p < 5)
                return false;
            unpacked = ((size_t(control & 0x1F) << 16) | (size_t(in[p + 1]) << 8) | in[p + 2]) + 1;
            packed = ((size_t(in[p + 3]) << 8) | in[p + 4]) + 1;
            header = control >= 0xC0 ? 6 : 5;
            reset = control >= 0xE0;
        } else {
            return false;
        }
        if (p == 0 && !reset)
            return false;
        if (reset && resets) {
            if (!resets->empty()) {
                resets->back().inEnd = p;
                resets->back().outEnd = out;
            }
            resets->push_back(Segment{p, 0, out, 0});
        }
        if (inSize - p < header + packed)
            return false;
        p += header + packed;
        out += unpacked;
        if (out > size)
            return false;
    }
    if (out != size)
        return false;
    if (resets && !resets->empty()) {
        resets->back().inEnd = p;
        resets->back().outEnd = out;
    }
    *streamLength = p + 1;
    return true;
}

// Decodes the raw LZMA2 stream in 'in' into the empty sink 'out', at most 'size' bytes.
// Returns the decoder's last result code (LZMA_OK when the stream ended; the caller
// compares the length with the size).
lzma_ret decodeRaw(uint8_t properties, const uint8_t *in, size_t inSize, uint32_t size, ByteSink *out,
                   size_t *consumed, bool *outOfMemory)
{
    *consumed = 0;
    *outOfMemory = false;
    lzma_stream stream;
    lzma_ret ret = startDecoder(properties, in, inSize, size, &stream);
    if (ret != LZMA_OK)
        return ret;

    // Where the chunk headers add up to the declared size (and the input could hold it), the
    // output is reserved whole at once: growing a sink of megabytes copies it again and again.
    const uint64_t guess = std::max(static_cast<uint64_t>(inSize) * kFirstGuessExpansion, kSmallestGuess);
    size_t streamLength;
    const bool known = size <= static_cast<uint64_t>(inSize) * kMaxExpansion &&
                       walkChunks(in, inSize, size, nullptr, &streamLength);
    uint64_t room = known ? size : std::min<uint64_t>(size, guess);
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

// Cuts the raw LZMA2 stream at its dictionary resets into at most 'parts' segments of
// about equal decoding time. False when walkChunks finds the stream malformed or there is
// no reset to cut at; the caller then decodes it in one piece, which reports what is wrong.
bool findSegments(const uint8_t *in, size_t inSize, uint32_t size, size_t parts, std::vector<Segment> *segments,
                  size_t *streamLength)
{
    std::vector<Segment> resets;
    if (!walkChunks(in, inSize, size, &resets, streamLength) || resets.size() < 2)
        return false;
    const size_t p = *streamLength - 1;
    const uint64_t out = size;

    // Joins neighbouring resets into 'parts' segments of about equal decoding time, which
    // grows about six times as fast with the compressed bytes as with the unpacked ones.
    const auto cost = [&resets](size_t i) { return 6 * uint64_t(resets[i].inStart) + resets[i].outStart; };
    const uint64_t total = 6 * uint64_t(p) + out;
    segments->clear();
    Segment current = resets.front();
    for (size_t i = 1; i < resets.size(); ++i) {
        const uint64_t share = total * (segments->size() + 1) / parts;
        // Cut before reset i when it lies nearer the share than the next reset does.
        const bool last = i + 1 == resets.size();
        const uint64_t here = cost(i) > share ? cost(i) - share : share - cost(i);
        const uint64_t next = last ? UINT64_MAX : (cost(i + 1) > share ? cost(i + 1) - share : share - cost(i + 1));
        if (segments->size() + 1 < parts && here <= next) {
            segments->push_back(current);
            current = resets[i];
        } else {
            current.inEnd = resets[i].inEnd;
            current.outEnd = resets[i].outEnd;
        }
    }
    segments->push_back(current);
    return segments->size() > 1;
}

// Decodes one segment into exactly its bytes at 'out'.
bool decodeSegment(uint8_t properties, const uint8_t *in, const Segment &segment, uint8_t *out)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, &properties, 1) != LZMA_OK)
        return false;
    // The segment refers to nothing before it, so its own length bounds the dictionary.
    const uint64_t length = segment.outEnd - segment.outStart;
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    options->dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(options->dict_size, std::max<uint64_t>(length, LZMA_DICT_SIZE_MIN)));
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kAdvisedAllocator;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    std::free(filters[0].options);
    if (ret != LZMA_OK)
        return false;
    stream.next_in = in + segment.inStart;
    stream.avail_in = segment.inEnd - segment.inStart;
    stream.next_out = out + segment.outStart;
    stream.avail_out = static_cast<size_t>(length);
    // Every chunk's header was checked: the segment ends on a chunk boundary and its
    // chunks unpack to exactly its length, so all input and all room must be used up.
    do
        ret = lzma_code(&stream, LZMA_RUN);
    while (ret == LZMA_OK && stream.avail_in != 0 && stream.avail_out != 0);
    const bool ok = ret == LZMA_OK && stream.avail_in == 0 && stream.avail_out == 0;
    lzma_end(&stream);
    return ok;
}

// The segments a block's stream decodes in on two cores; false when it decodes in one piece.
bool planSplit(const uint8_t *in, size_t inSize, uint32_t size, std::vector<Segment> *segments, size_t *streamLength)
{
    return size >= kSplitDecodeMinimum && size <= static_cast<uint64_t>(inSize) * kMaxExpansion &&
           findSegments(in, inSize, size, 2, segments, streamLength);
}

// Decodes a large stream whose dictionary resets cut it into independent segments on both
// cores, into the empty sink 'out'. False when it cannot (too small, no reset, a malformed
// chunk sequence, a decoding error, no memory): the caller then decodes in one piece.
bool decodeSplit(uint8_t properties, const uint8_t *in, size_t inSize, uint32_t size, ByteSink *out,
                 size_t *consumed)
{
    std::vector<Segment> segments;
    size_t streamLength = 0;
    if (!planSplit(in, inSize, size, &segments, &streamLength))
        return false;
    if (!out->Reserve(size))
        return false;
    uint8_t *const base = out->tail();
    std::vector<std::function<bool()>> jobs;
    for (const Segment &segment : segments)
        jobs.push_back([properties, in, &segment, base] { return decodeSegment(properties, in, segment, base); });
    if (!RunJobs(jobs))
        return false;
    out->Commit(size);
    *consumed = streamLength;
    return true;
}

} // namespace

bool DecodeLzma2Block(ByteSource *source, ByteSink *sink)
{
    // Read from a copy: the source moves only when the whole block decoded.
    ByteSource in = *source;
    uint8_t properties;
    uint32_t size;
    if (!readBlockHeader(&in, &properties, &size))
        return false;
    const auto fail = [](const std::string &text) {
        logError(text);
        return false;
    };
    if (sink->failed() || size > UINT32_MAX - sink->length())
        return fail("unable to allocate sink space");
    if (!withinLimit(size, sink->room()))
        return false;

    // Decoded apart, so that a failure leaves the sink as it was; with the sink's limit,
    // which it keeps when it takes the buffer over.
    ByteSink out(sink->limit());
    size_t consumed = 0;
    bool outOfMemory = false;
    lzma_ret ret = LZMA_OK;
    if (!decodeSplit(properties, in.position(), in.Remaining(), size, &out, &consumed)) {
        out.Release();
        ret = decodeRaw(properties, in.position(), in.Remaining(), size, &out, &consumed, &outOfMemory);
    }
    if (outOfMemory)
        return fail("unable to allocate sink space");
    if (ret != LZMA_OK || out.length() != size) {
        logDecodingError(ret);
        return false;
    }
    // The usual sink is empty and simply takes the buffer over.
    if (sink->length() == 0)
        *sink = std::move(out);
    else if (!sink->Append(&out))
        return fail("unable to allocate sink space");
    in.Skip(consumed);
    *source = in;
    return true;
}

bool DecodeLzma2BlockInPieces(ByteSource *source, size_t piece,
                              const std::function<bool(const uint8_t *, size_t)> &take, uint32_t limit)
{
    ByteSource in = *source;
    uint8_t properties;
    uint32_t size;
    if (!readBlockHeader(&in, &properties, &size) || !withinLimit(size, limit))
        return false;
    const size_t bufferSize = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(piece, size)));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]);
    if (!buffer) {
        logError("unable to allocate sink space");
        return false;
    }
    lzma_stream stream;
    lzma_ret ret = startDecoder(properties, in.position(), in.Remaining(), size, &stream);
    if (ret != LZMA_OK) {
        logDecodingError(ret);
        return false;
    }

    // Decodes as DecodeLzma2Block does, handing the buffer on whenever it is full.
    uint64_t produced = 0;
    size_t filled = 0;
    bool taken = true;
    for (;;) {
        if (filled == bufferSize) {
            taken = take(buffer.get(), filled);
            if (!taken)
                break;
            filled = 0;
        }
        // At the declared size the decoder is called once more without room and fails if
        // the stream goes on.
        const size_t space = static_cast<size_t>(std::min<uint64_t>(bufferSize - filled, size - produced));
        stream.next_out = buffer.get() + filled;
        stream.avail_out = space;
        ret = lzma_code(&stream, LZMA_FINISH);
        filled += space - stream.avail_out;
        produced += space - stream.avail_out;
        if (ret != LZMA_OK)
            break;
    }
    const size_t consumed = in.Remaining() - stream.avail_in;
    lzma_end(&stream);
    if (!taken)
        return false;
    // A stream that ends short of the declared size is refused before its tail is handed on.
    if (ret != LZMA_STREAM_END || produced != size) {
        logDecodingError(ret == LZMA_STREAM_END ? LZMA_OK : ret);
        return false;
    }
    if (filled > 0 && !take(buffer.get(), filled))
        return false;
    in.Skip(consumed);
    *source = in;
    return true;
}

bool SkipLzma2Block(ByteSource *source)
{
    ByteSource in = *source;
    uint8_t properties;
    uint32_t size;
    size_t streamLength;
    if (!readBlockHeader(&in, &properties, &size))
        return false;
    if (!walkChunks(in.position(), in.Remaining(), size, nullptr, &streamLength)) {
        logDecodingError(LZMA_DATA_ERROR);
        return false;
    }
    in.Skip(streamLength);
    *source = in;
    return true;
}

std::vector<uint32_t> Lzma2BlockCuts(const uint8_t *block, size_t length)
{
    ByteSource in(block, length);
    uint8_t properties;
    uint32_t size;
    std::vector<Segment> segments;
    size_t streamLength;
    std::vector<uint32_t> cuts;
    if (in.ReadByte(&properties) && in.ReadVarint(&size) &&
        planSplit(in.position(), in.Remaining(), size, &segments, &streamLength)) {
        for (size_t i = 1; i < segments.size(); ++i)
            cuts.push_back(static_cast<uint32_t>(segments[i].outStart));
    }
    return cuts;
}

} // namespace delta
