#pragma once

// The patch maker's choice of elements for an ensemble patch: finds the
// executable images of both files, pairs them and keeps the elements only when
// they make the patch smaller.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/common/streams.h"
#include "delta/executable/executabletype.h"
#include "delta/make/ensemblewriter.h"

namespace delta {

// An executable image found inside a file.
struct FoundElement {
    ExecutableType kind = EXE_UNKNOWN;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// The executable images of a file, by offset: the recognised slices of a
// universal Mach-O file or the whole file, as the packer finds them, else the
// images that start at a recognised magic anywhere in the file (each scanned
// past once accepted). Empty for files longer than 32 bits.
std::vector<FoundElement> FindEnsembleElements(const uint8_t *bytes, size_t length);

// Pairs each new element with the unpaired base element of the same kind it
// most likely came from: the same position in the order of its kind first, then
// the nearest in size.
std::vector<EnsembleElement> PairEnsembleElements(
    const std::vector<FoundElement> &base, const std::vector<FoundElement> &now);

// The new program's labels numbered to line up with the base program's (both trimmed as
// the applier trims them): a label matched to a base label by the references around it
// takes that label's index; the others take indexes left free between their matched
// neighbours', else indexes past the base's, in address order.
LabelNumbering AlignLabels(const DisassembledProgram &base, const DisassembledProgram &now);

// Appends to patch the smallest ensemble patch found from base's remaining
// bytes to newBytes' remaining bytes: with the paired elements that round-trip,
// when that patch is smaller and rebuilds the new bytes, else with none. The
// status of WriteEnsemblePatch. The format decides the header's version and how the
// elements are transformed; format 1 is byte for byte what every earlier maker wrote.
int GenerateEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, ByteSink *patch,
                          PatchFormat format = PATCH_FORMAT_1);

} // namespace delta
