#include "delta/lzma2.h"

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

// Decodes the raw LZMA2 stream in 'in' into exactly 'size' bytes at 'out'. Returns 0 on
// success, else the decoder's result code (0 too when only the produced size differs,
// so the caller checks *produced).
lzma_ret decodeRaw(uint8_t properties, const uint8_t *in, size_t inSize, uint8_t *out, size_t size,
                   size_t *consumed, size_t *produced)
{
    *consumed = 0;
    *produced = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, &properties, 1);
    if (ret != LZMA_OK)
        return ret;
    // The output is the whole history the stream may refer to, so a dictionary larger
    // than the declared size is never needed; this bounds what a hostile properties
    // byte can make us allocate.
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    const size_t dictionaryLimit = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : size;
    if (options->dict_size > dictionaryLimit)
        options->dict_size = static_cast<uint32_t>(dictionaryLimit);

    lzma_stream stream = LZMA_STREAM_INIT;
    ret = lzma_raw_decoder(&stream, filters);
    std::free(filters[0].options);
    if (ret != LZMA_OK)
        return ret;
    stream.next_in = in;
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = size;
    do {
        ret = lzma_code(&stream, LZMA_FINISH);
    } while (ret == LZMA_OK);
    *consumed = inSize - stream.avail_in;
    *produced = size - stream.avail_out;
    lzma_end(&stream);
    return ret == LZMA_STREAM_END ? LZMA_OK : ret;
}

} // namespace

bool ByteSource::ReadLzma2Block(ByteSink *sink)
{
    const uint8_t *const blockStart = m_Position;
    uint8_t properties;
    if (!ReadByte(&properties)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    uint32_t size;
    if (!ReadVarint(&size)) {
        m_Position = blockStart;
        logError("Error read LZMA2 unpack size");
        return false;
    }
    if (sink->failed() || size > UINT32_MAX - sink->length() || !sink->Reserve(size)) {
        m_Position = blockStart;
        logError("unable to allocate sink space");
        return false;
    }

    size_t consumed = 0;
    size_t produced = 0;
    const lzma_ret ret = decodeRaw(properties, m_Position, Remaining(), sink->tail(), size, &consumed, &produced);
    if (ret != LZMA_OK || produced != size) {
        m_Position = blockStart;
        logError("Error uncompressing data " + std::to_string(static_cast<int>(ret)));
        return false;
    }
    m_Position += consumed;
    sink->Commit(size);
    return true;
}

bool WriteLzma2Block(const uint8_t *bytes, size_t length, ByteSink *sink, uint32_t maxDictionary)
{
    if (length > UINT32_MAX)
        return false;

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 9)) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    // A dictionary beyond the input's length finds nothing more and only costs memory.
    uint32_t wanted = static_cast<uint32_t>(length);
    if (maxDictionary != 0 && wanted > maxDictionary)
        wanted = maxDictionary;
    if (wanted < LZMA_DICT_SIZE_MIN)
        wanted = LZMA_DICT_SIZE_MIN;
    if (options.dict_size > wanted)
        options.dict_size = wanted;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    uint8_t properties;
    if (lzma_properties_encode(&filters[0], &properties) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }

    bool ok = sink->WriteByte(properties) && sink->WriteVarint(static_cast<uint32_t>(length));
    if (ok) {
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
        ok = ret == LZMA_STREAM_END;
        if (!ok)
            logError("Error Lzma2Enc_Encode");
    }
    lzma_end(&stream);
    return ok;
}

bool WriteLzma2Block(ByteSource *input, ByteSink *sink)
{
    if (!WriteLzma2Block(input->position(), input->Remaining(), sink))
        return false;
    return input->Skip(input->Remaining());
}

} // namespace delta
