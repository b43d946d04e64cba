#pragma once

// The patch maker's side of ensemble patches (see ensemblepatch.h); never linked by the
// updater.

#include <cstdint>
#include <vector>

#include "delta/executabletype.h"
#include "delta/streams.h"

namespace delta {

// An executable image inside the base and the image of the new file it becomes. The
// base element is described in the patch; the new one is what its encoded program is
// corrected to.
struct EnsembleElement
{
    ExecutableType kind = EXE_UNKNOWN;
    uint32_t baseOffset = 0;
    uint32_t baseLength = 0;
    uint32_t newOffset = 0;
    uint32_t newLength = 0;
};

// Appends to patch an ensemble patch that turns base's remaining bytes into newBytes'
// remaining bytes (neither source is moved). With no elements the whole change is the
// ensemble correction. Each correction is the block diff method whose body compresses
// smallest. Status 1, or the status of the first step that failed: 7 for a kind outside
// 1..7, 12 for an element range outside its file, the element transformation's status,
// 2 when a diff could not be made, 20 when memory ran out.
int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       ByteSink *patch);

} // namespace delta
