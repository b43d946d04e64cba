#include "delta/make/lzma2encoder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include <lzma.h>

#include "delta/common/jobs.h"
#include "delta/common/largebuffer.h"

#include "log/log.h"

namespace delta {

namespace {

void logError(const std::string &text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
}

// The dictionary for compressing length bytes: as large as the input (a larger one finds
// nothing more), at most maxDictionary when that is not 0, never below liblzma's least.
uint32_t dictionaryFor(size_t length, uint32_t maxDictionary)
{
    uint32_t wanted = static_cast<uint32_t>(length);
    if (maxDictionary != 0 && wanted > maxDictionary)
        wanted = maxDictionary;
    return wanted < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : wanted;
}

bool presetOptions(uint32_t dictionary, lzma_options_lzma *options, Lzma2Effort effort = Lzma2Normal)
{
    if (lzma_lzma_preset(options, effort == Lzma2Smallest ? 9 | LZMA_PRESET_EXTREME : 9)) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    if (options->dict_size > dictionary)
        options->dict_size = dictionary;
    // Diffs and encoded programs have little byte alignment for pb to find.
    if (effort == Lzma2Smallest)
        options->pb = 0;
    return true;
}

// Up to this size the hardest effort also tries the default literal position bits and
// keeps the smaller stream: literal machine code (the extra bytes of a diff) compresses
// better with them, and small inputs cost little to compress twice.
constexpr size_t kBothPositionBits = 4u << 20;

bool propertiesFor(lzma_options_lzma *options, uint8_t *properties)
{
    lzma_filter filter = {LZMA_FILTER_LZMA2, options};
    if (lzma_properties_encode(&filter, properties) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    return true;
}

// An encoder takes about eleven times its dictionary. No more of them run at once in the
// process than it has cores, and of those with a large dictionary one at a time, so that the
// maker's peak stays near one such encoder beside the data, however many candidates, patches
// and files are compressed at once. The hardest ones go first among those waiting: they take
// longest.
constexpr uint32_t kLargeDictionary = 2u << 20;

class EncoderGate
{
public:
    void Enter(bool large, bool first)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        int &firstWaiting = large ? m_FirstWaitingLarge : m_FirstWaiting;
        firstWaiting += first;
        m_Free.wait(lock, [&] {
            return m_Running < m_Slots && !(large && m_LargeBusy) &&
                   (first || (m_FirstWaiting == 0 && !(large && m_FirstWaitingLarge != 0)));
        });
        firstWaiting -= first;
        ++m_Running;
        m_LargeBusy = m_LargeBusy || large;
    }
    void Leave(bool large)
    {
        {
            const std::lock_guard<std::mutex> lock(m_Lock);
            --m_Running;
            if (large)
                m_LargeBusy = false;
        }
        m_Free.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Free;
    // Two at least: the maker's jobs run on two threads.
    const unsigned m_Slots = std::max(2u, UsableCores());
    unsigned m_Running = 0;
    bool m_LargeBusy = false;
    int m_FirstWaiting = 0, m_FirstWaitingLarge = 0;
};
// Made on first use: encoders may run while the program's statics are still being made.
EncoderGate &Encoders()
{
    static EncoderGate gate;
    return gate;
}

// Appends the raw LZMA2 stream of the bytes, end marker included, to sink. With limits, it
// gives up (false, *over set) as soon as its output passes either.
bool encodeRaw(const uint8_t *bytes, size_t length, lzma_options_lzma *options, Lzma2Effort effort, ByteSink *sink,
               const std::atomic<uint64_t> *limit = nullptr, bool *over = nullptr,
               const std::atomic<uint64_t> *otherLimit = nullptr)
{
    struct Turn
    {
        bool large;
        Turn(bool large, bool first) : large(large) { Encoders().Enter(large, first); }
        ~Turn() { Encoders().Leave(large); }
    } turn(options->dict_size > kLargeDictionary, effort == Lzma2Smallest);
    // What the heap holds free is handed back before an encoder this large is allocated
    // beside it: the small buffers of the jobs before it leave their pages there.
    if (turn.large)
        ReleaseFreedMemory();
    const size_t start = sink->length();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    // The input goes in slices, so that a limit is checked as the output grows; the encoder
    // writes the same stream however its input is cut.
    constexpr size_t kSlice = 1u << 18;
    uint8_t chunk[1 << 16];
    size_t fed = 0;
    stream.next_in = bytes;
    stream.avail_in = 0;
    lzma_ret ret;
    do {
        if (stream.avail_in == 0 && fed < length) {
            const size_t slice = std::min(kSlice, length - fed);
            stream.next_in = bytes + fed;
            stream.avail_in = slice;
            fed += slice;
        }
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        ret = lzma_code(&stream, fed == length ? LZMA_FINISH : LZMA_RUN);
        if ((ret == LZMA_OK || ret == LZMA_STREAM_END) && !sink->Write(chunk, sizeof chunk - stream.avail_out))
            ret = LZMA_MEM_ERROR;
        if (ret == LZMA_OK && ((limit && sink->length() - start > limit->load()) ||
                               (otherLimit && sink->length() - start > otherLimit->load()))) {
            *over = true;
            break;
        }
    } while (ret == LZMA_OK);
    const bool ok = ret == LZMA_STREAM_END;
    if (!ok && !(over && *over))
        logError("Error Lzma2Enc_Encode");
    lzma_end(&stream);
    return ok;
}

// encodeRaw at the effort's settings, into an empty sink.
bool encodeAtEffort(const uint8_t *bytes, size_t length, lzma_options_lzma *options, Lzma2Effort effort,
                    ByteSink *sink, const std::atomic<uint64_t> *limit = nullptr, bool *over = nullptr,
                    const std::atomic<uint64_t> *otherLimit = nullptr)
{
    if (!encodeRaw(bytes, length, options, effort, sink, limit, over, otherLimit))
        return false;
    if (effort != Lzma2Smallest || length > kBothPositionBits)
        return true;
    lzma_options_lzma aligned = *options;
    aligned.pb = LZMA_PB_DEFAULT;
    // The other stream is only kept when smaller, so it gives up once it is not.
    ByteSink other;
    bool otherOver = false;
    const std::atomic<uint64_t> first(limit ? std::min<uint64_t>(sink->length(), limit->load()) : sink->length());
    if (!encodeRaw(bytes, length, &aligned, effort, &other, &first, &otherOver, otherLimit))
        return otherOver;
    if (other.length() < sink->length())
        *sink = std::move(other);
    return true;
}

} // namespace

bool WriteLzma2Block(const uint8_t *bytes, size_t length, ByteSink *sink, uint32_t maxDictionary, Lzma2Effort effort)
{
    if (length > UINT32_MAX)
        return false;
    lzma_options_lzma options;
    uint8_t properties;
    if (!presetOptions(dictionaryFor(length, maxDictionary), &options, effort) ||
        !propertiesFor(&options, &properties))
        return false;
    if (effort == Lzma2Normal) {
        return sink->WriteByte(properties) && sink->WriteVarint(static_cast<uint32_t>(length)) &&
               encodeRaw(bytes, length, &options, effort, sink);
    }
    ByteSink raw;
    return encodeAtEffort(bytes, length, &options, effort, &raw) && sink->WriteByte(properties) &&
           sink->WriteVarint(static_cast<uint32_t>(length)) && sink->Append(&raw);
}

bool CompressLzma2Run(const uint8_t *bytes, size_t length, uint32_t maxDictionary, Lzma2Run *run, Lzma2Effort effort,
                      const std::atomic<uint64_t> *limit, const std::atomic<uint64_t> *otherLimit)
{
    if (length > UINT32_MAX)
        return false;
    lzma_options_lzma options;
    ByteSink raw;
    run->over = false;
    if (!presetOptions(dictionaryFor(length, maxDictionary), &options, effort))
        return false;
    if (!encodeAtEffort(bytes, length, &options, effort, &raw, limit, &run->over, otherLimit)) {
        run->chunks.Release();
        return run->over;
    }
    if (raw.length() == 0)
        return false;
    // The stream ends in its one-byte end marker; without it the run can be followed by
    // another, whose first chunk resets the dictionary.
    run->chunks.Release();
    if (!run->chunks.Write(raw.data(), raw.length() - 1))
        return false;
    run->dictionary = options.dict_size;
    run->length = static_cast<uint32_t>(length);
    return true;
}

bool WriteLzma2Runs(const Lzma2Run *const *runs, size_t count, ByteSink *sink)
{
    uint64_t total = 0;
    uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    for (size_t i = 0; i < count; ++i) {
        total += runs[i]->length;
        dictionary = std::max(dictionary, runs[i]->dictionary);
    }
    lzma_options_lzma options;
    uint8_t properties;
    if (total > UINT32_MAX || !presetOptions(dictionary, &options) || !propertiesFor(&options, &properties) ||
        !sink->WriteByte(properties) || !sink->WriteVarint(static_cast<uint32_t>(total)))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!sink->Write(runs[i]->chunks.data(), runs[i]->chunks.length()))
            return false;
    }
    return sink->WriteByte(0);
}

bool WriteLzma2Block(ByteSource *input, ByteSink *sink)
{
    if (!WriteLzma2Block(input->position(), input->Remaining(), sink))
        return false;
    return input->Skip(input->Remaining());
}

} // namespace delta
