#pragma once

// Ensemble patches: turn an installed file (the base) into its new version. Executable
// elements of the base are carried through their encoded programs, corrected by block
// diffs and re-assembled after the base bytes; a last block diff turns that prediction
// into the new file.
//
// Patch: magic varint, version varint, checksum of the base, checksum of the new file,
// size prediction (bytes to reserve for the prediction), then one LZMA2 block holding a
// stream set of four streams: transformation descriptions, parameter correction,
// element correction and ensemble correction.
//
// Two formats share that layout and differ in the version and in what an element's
// transformation finds: format 1 (version 20110216), which every installed updater reads and
// which never changes, and format 2 (version 2), whose elements are transformed with the
// second revision of the disassemblers (more kinds of references; see
// Disassembler::revision). Only an updater that knows format 2 may be given one: today's
// first stage refuses it with a wrong version.

#include <cstdint>
#include <functional>

#include "delta/common/outcome.h"
#include "delta/common/status.h"
#include "delta/common/streams.h"

namespace delta {

constexpr uint32_t kEnsemblePatchMagic = 7696195;
constexpr uint32_t kEnsemblePatchVersion = 20110216;
constexpr uint32_t kEnsemblePatchVersion2 = 2;

// The patch formats by number, as hrw-tool names them.
enum PatchFormat : int {
    PATCH_FORMAT_1 = 1,
    PATCH_FORMAT_2 = 2,
    PATCH_FORMAT_NEWEST = PATCH_FORMAT_2,
};

// The version field of a format, and the element transformation revision it uses.
inline uint32_t EnsemblePatchVersion(PatchFormat format)
{
    return format == PATCH_FORMAT_2 ? kEnsemblePatchVersion2 : kEnsemblePatchVersion;
}
inline int TransformRevision(PatchFormat format)
{
    return format == PATCH_FORMAT_2 ? 2 : 1;
}

// The stream indexes of the patch body.
enum EnsembleStream : uint32_t {
    ENSEMBLE_DESCRIPTIONS = 0,
    ENSEMBLE_PARAMETER_CORRECTION = 1,
    ENSEMBLE_ELEMENT_CORRECTION = 2,
    ENSEMBLE_CORRECTION = 3,
    ENSEMBLE_STREAM_COUNT = 4,
};

// Applies the patch file to the old file and writes the new file; a Status, 1 on success.
// The new file is replaced whole and only once every check has passed: on any failure it
// is as it was (or still absent) and no temporary file is left beside it.
int ApplyEnsemblePatchFiles(const char *oldPath, const char *patchPath, const char *newPath);

// Where the new bytes go, in order; false stops the patching (a failed write).
using WriteBytes = std::function<bool(const uint8_t *, size_t)>;

// The one patching path: applies the patch file to the old file and hands the new bytes to
// write as they are made; STATUS_OK, or the failure's status (STATUS_FILE_IO_FAILED when
// write failed) and the engine's reasons. On a failure what write was given is no file: the
// caller discards it.
Outcome ApplyEnsemblePatchTo(const char *oldPath, const char *patchPath, const WriteBytes &write);

// The same on memory: the base is base's remaining bytes, the patch is read from patch's
// position and the new bytes are appended to output (partly written on failure).
int ApplyEnsemblePatchStreams(ByteSource *base, ByteSource *patch, ByteSink *output);

} // namespace delta
