#pragma once

// The patch maker's side of ensemble patches (see ensemblepatch.h); never linked by the
// updater.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/streams.h"
#include "delta/executable/executabletype.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"

namespace delta {

class DisassembledProgram;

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

// The maker's label numbering of a new element: the index given to the label at each
// address (rel32 and abs32 labels apart). Labels not listed keep the applier's numbering.
struct LabelNumbering
{
    std::map<uint32_t, int32_t> rel32Indexes;
    std::map<uint32_t, int32_t> abs32Indexes;

    bool empty() const { return rel32Indexes.empty() && abs32Indexes.empty(); }
};

// What a patch is made from besides the two files: the elements, the base elements'
// programs as the applier computes them (the serialised set of their nested sets), one or
// more ways of writing the new elements' programs (the one whose correction compresses
// smallest is used), and the prediction the applier builds: the base followed by each
// corrected element assembled.
struct EnsembleParts
{
    std::vector<EnsembleElement> elements;
    ByteSink transformed;
    std::vector<ByteSink> corrected;
    ByteSink prediction;
    // The one element reassembles to exactly its bytes in the new file: the prediction is
    // then the base followed by those bytes, read where they lie, and is left empty.
    bool elementInPlace = false;
    // The patch format written, which decides the elements' transformation revision.
    PatchFormat format = PATCH_FORMAT_1;
};

// What a patch must beat to matter, when it is made beside another that may be smaller:
// every candidate gives up as soon as it passes *bytes (when set), which the other may lower
// while this one is being made. When a correction has no candidate left, the patch would be
// larger than *bytes: over is set and nothing is written (status 1).
struct PatchLimit
{
    const std::atomic<uint64_t> *bytes = nullptr;
    bool over = false;
    // Called, when set, once the diffs are made (or could not be) and their inputs freed,
    // before they are compressed: for a patch made beside another, where to wait for the
    // other or to let it go on.
    std::function<void()> diffed;
    // Called, when set, before the run of a large diff (one that takes an encoder with a
    // large dictionary) is compressed on its own.
    std::function<void()> beforeLarge;
    // The candidates are compressed one at a time: for a patch compressed beside another,
    // whose encoders should have the other core.
    bool oneAtATime = false;
    // When set, the base's suffixes for the correction's diff (the base is what it searches,
    // with or without elements), sorted once for both patches. That diff is then made before
    // the others, and sorted called, when set, as soon as it is done with them.
    SharedSuffixSort *baseSort = nullptr;
    std::function<void()> sorted;
};

// The new element's transformation as the patch corrects to it: disassembled, trimmed and
// numbered like a base element, then renumbered as numbering says (when not null),
// encoded and stored into set. The status of TransformExecutable; 28 when two labels
// would share an index.
int TransformNewElement(const uint8_t *bytes, size_t length, const LabelNumbering *numbering, ByteSinkSet *set,
                        int revision = 1);

// Appends to patch an ensemble patch that turns base's remaining bytes into newBytes'
// remaining bytes (neither source is moved). With no elements the whole change is the
// ensemble correction. Each correction is the block diff method whose body compresses
// smallest, with the body compressed at the given effort. Status 1, or the status of the first step that failed: 7 for a kind outside
// 1..7, 12 for an element range outside its file, the element transformation's status,
// 2 when a diff could not be made, 20 when memory ran out.
int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       ByteSink *patch, Lzma2Effort effort = Lzma2Smallest, PatchLimit *limit = nullptr,
                       PatchFormat format = PATCH_FORMAT_1);
// The same with the new elements numbered as numberings says: empty, or one per element.
int WriteEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &elements,
                       const std::vector<LabelNumbering> &numberings, ByteSink *patch,
                       Lzma2Effort effort = Lzma2Smallest, PatchLimit *limit = nullptr,
                       PatchFormat format = PATCH_FORMAT_1);
// The same from parts the caller prepared, which it hands over (their buffers are freed once
// diffed); the elements' ranges are checked as above, the rest is taken as given. The
// corrections are computed on both cores.
int WritePreparedEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, EnsembleParts &&parts,
                               ByteSink *patch, Lzma2Effort effort = Lzma2Smallest, PatchLimit *limit = nullptr);

// Gives the program's labels the indexes of numbering; false when two labels would share
// one.
bool ApplyLabelNumbering(DisassembledProgram *program, const LabelNumbering &numbering);

} // namespace delta
