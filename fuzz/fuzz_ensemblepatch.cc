// Fuzz target: ApplyEnsemblePatchStreams on arbitrary patch bodies. The first byte says how
// many of the following bytes are the base; the rest is the body's stream set, which the
// target compresses behind a header that matches the base, so the fuzzer gets past the
// checksum and the decompression to the streams themselves.

#include <cstddef>
#include <cstdint>

#include "delta/checksum.h"
#include "delta/ensemblepatch.h"
#include "delta/lzma2.h"
#include "delta/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t baseLength = data[0];
    if (baseLength > size - 1)
        baseLength = size - 1;
    const uint8_t *base = data + 1;
    const uint8_t *body = base + baseLength;
    const size_t bodyLength = size - 1 - baseLength;

    delta::ByteSink patch;
    if (!patch.WriteVarint(delta::kEnsemblePatchMagic) || !patch.WriteVarint(delta::kEnsemblePatchVersion) ||
        !patch.WriteVarint(delta::Checksum(base, baseLength)) || !patch.WriteVarint(0) ||
        !patch.WriteVarint(uint32_t(baseLength)) || !delta::WriteLzma2Block(body, bodyLength, &patch))
        return 0;
    delta::ByteSource baseSource(base, baseLength);
    delta::ByteSource patchSource(patch);
    delta::ByteSink output;
    delta::ApplyEnsemblePatchStreams(&baseSource, &patchSource, &output);
    return 0;
}
