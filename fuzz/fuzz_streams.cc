// Fuzz target: stream-set parsing, nested sets, varints and LZMA2 blocks on arbitrary bytes.

#include <cstddef>
#include <cstdint>

#include "delta/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    delta::ByteSourceSet set;
    if (set.Parse(data, size)) {
        delta::ByteSourceSet nested;
        if (set.ReadNestedSet(&nested))
            nested.AllConsumed();
        set.AllConsumed();
    }

    delta::ByteSource source(data, size);
    delta::ByteSink sink;
    while (source.ReadLzma2Block(&sink)) {
    }
    delta::ByteSource varints(data, size);
    uint32_t u;
    int32_t s;
    while (varints.ReadVarint(&u) && varints.ReadSignedVarint(&s)) {
    }
    return 0;
}
