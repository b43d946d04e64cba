// A libFuzzer program for one target, chosen at build time by HRW_FUZZ_TARGET.

#include <cstdlib>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const hrwfuzz::Target *target = [] {
        const hrwfuzz::Target *t = hrwfuzz::findTarget(HRW_FUZZ_TARGET);
        if (!t)
            std::abort();
        return t;
    }();
    target->entry(data, size);
    return 0;
}
