#include "delta/make/lzma2encoder.h"

#include <algorithm>
#include <string>

#include <lzma.h>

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

// Appends the raw LZMA2 stream of the bytes, end marker included, to sink.
bool encodeRaw(const uint8_t *bytes, size_t length, lzma_options_lzma *options, ByteSink *sink)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    uint8_t chunk[1 << 16];
    stream.next_in = bytes;
    stream.avail_in = length;
    lzma_ret ret;
    do {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        ret = lzma_code(&stream, LZMA_FINISH);
        if ((ret == LZMA_OK || ret == LZMA_STREAM_END) && !sink->Write(chunk, sizeof chunk - stream.avail_out))
            ret = LZMA_MEM_ERROR;
    } while (ret == LZMA_OK);
    const bool ok = ret == LZMA_STREAM_END;
    if (!ok)
        logError("Error Lzma2Enc_Encode");
    lzma_end(&stream);
    return ok;
}

// encodeRaw at the effort's settings, into an empty sink.
bool encodeAtEffort(const uint8_t *bytes, size_t length, lzma_options_lzma *options, Lzma2Effort effort,
                    ByteSink *sink)
{
    if (!encodeRaw(bytes, length, options, sink))
        return false;
    if (effort != Lzma2Smallest || length > kBothPositionBits)
        return true;
    lzma_options_lzma aligned = *options;
    aligned.pb = LZMA_PB_DEFAULT;
    ByteSink other;
    if (!encodeRaw(bytes, length, &aligned, &other))
        return false;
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
               encodeRaw(bytes, length, &options, sink);
    }
    ByteSink raw;
    return encodeAtEffort(bytes, length, &options, effort, &raw) && sink->WriteByte(properties) &&
           sink->WriteVarint(static_cast<uint32_t>(length)) && sink->Append(&raw);
}

bool CompressLzma2Run(const uint8_t *bytes, size_t length, uint32_t maxDictionary, Lzma2Run *run, Lzma2Effort effort)
{
    if (length > UINT32_MAX)
        return false;
    lzma_options_lzma options;
    ByteSink raw;
    if (!presetOptions(dictionaryFor(length, maxDictionary), &options, effort) ||
        !encodeAtEffort(bytes, length, &options, effort, &raw) || raw.length() == 0)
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
