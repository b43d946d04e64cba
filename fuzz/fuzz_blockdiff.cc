// Fuzz target: ApplyBlockDiff on arbitrary patches. The first byte picks how many of the
// following bytes are the old bytes and whether the header option is on.

#include <cstddef>
#include <cstdint>

#include "delta/blockdiff.h"
#include "delta/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool header = (data[0] & 0x80) != 0;
    size_t oldLength = data[0] & 0x7F;
    if (oldLength > size - 1)
        oldLength = size - 1;
    delta::ByteSource old(data + 1, oldLength);
    delta::ByteSource patch(data + 1 + oldLength, size - 1 - oldLength);
    delta::ByteSink output;
    delta::ApplyBlockDiff(&old, &patch, &output, header);
    return 0;
}
