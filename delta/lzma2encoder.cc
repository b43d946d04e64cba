/*
 * Compresses a buffer with liblzma into the block form that DecodeLzma2Block reads: properties
 * byte, unpacked size, raw LZMA2 stream.
 */
#include "delta/lzma2encoder.h"

#include <string>

#include <lzma.h>

#include "log/log.h"

namespace delta {

namespace {

void logError(const std::string &text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
}

} // namespace

// A maxDictionary of 0 sets no cap. On failure, bytes already written stay in the sink.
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
    // Raised last, because liblzma refuses smaller dictionaries: 100 input bytes give 4096, even
    // under a lower cap.
    if (wanted < LZMA_DICT_SIZE_MIN)
        wanted = LZMA_DICT_SIZE_MIN;
    if (options.dict_size > wanted)
        options.dict_size = wanted;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    uint8_t properties;
    // The properties byte encodes the dictionary size, so it must be made after dict_size is
    // final.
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
            // All input is handed over at once; the loop just empties the 64 KiB chunk until the
            // encoder reports the stream's end.
            stream.next_out = chunk;
            stream.avail_out = sizeof chunk;
            ret = lzma_code(&stream, LZMA_FINISH);
            // A failed sink write is turned into an encoder error, which ends the loop.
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
    // The input moves past its bytes only once the block is written.
    if (!WriteLzma2Block(input->position(), input->Remaining(), sink))
        return false;
    return input->Skip(input->Remaining());
}

} // namespace delta
