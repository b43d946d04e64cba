// Fuzz target: generate a block diff between two halves of the input and apply it; the
// result must be the new half exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/blockdiff.h"
#include "delta/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int method = data[0] % 3;
    const size_t split = (size - 1) / 2;
    const uint8_t *old = data + 1;
    const uint8_t *now = data + 1 + split;
    const size_t newLength = size - 1 - split;

    delta::ByteSource oldSource(old, split), newSource(now, newLength);
    delta::ByteSink patch;
    if (!delta::GenerateBlockDiff(&oldSource, &newSource, &patch, true, method))
        std::abort();
    delta::ByteSource oldAgain(old, split), patchSource(patch);
    delta::ByteSink output;
    if (!delta::ApplyBlockDiff(&oldAgain, &patchSource, &output, true) || output.length() != newLength ||
        (newLength != 0 && std::memcmp(output.data(), now, newLength) != 0))
        std::abort();
    return 0;
}
