#pragma once

// Regenerates image bytes from an encoded program.

#include "delta/common/streams.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

// Appends the image bytes to output: status 1, or 26 when an operation or operand is
// invalid or an operand table is not used up exactly, or when the image would pass the
// output's limit. Partial output is left for the caller to discard.
int AssembleImage(EncodedProgram *program, ByteSink *output);

} // namespace delta
