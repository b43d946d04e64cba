#pragma once

// The packed file container: one stored file behind a header of three varints (magic, the
// stored file's checksum, a preprocessing directive) and one LZMA2 block. With directive 1
// the block is the stored file; with directive 2 it is a stream set "dis_and_diff" of one
// encoded program per executable element plus a block diff from the concatenated
// re-assembled images to the stored file.
//
// The reader (packedfile.cc) is what the updater uses; the writer (packfile.h) is the
// maker's side.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "delta/common/outcome.h"
#include "delta/common/streams.h"

namespace delta {

constexpr uint32_t kPackedFileMagic = 132781929; // bytes E9 AE A8 3F

enum PackedFileDirective : uint32_t {
    PACKED_PLAIN = 1,
    PACKED_EXECUTABLES = 2,
};

// Unpacks the container at inputPath into outputPath. True only when the stored file's
// checksum matched and the output has been written completely. The output is replaced
// whole (delta/common/outputfile.h): on false it is as it was and no temporary file remains.
// Messages go to the diagnostic log at LogLevel_ERROR.
//
// maxSize bounds a container nothing vouches for yet: a stored file declared larger is
// refused before it is decoded, the output never holds more, and no buffer on the way more
// than twice that (the preprocessed body, a block diff's regions).
bool UnpackPackedFile(const char *inputPath, const char *outputPath, uint32_t maxSize = ByteSink::kNoLimit);

// UnpackPackedFile over a container in memory. When writing the output failed, *writeError
// (when given) holds the reason; it is empty after any other failure.
bool UnpackPackedBytesToFile(const uint8_t *bytes, size_t length, const char *outputPath,
                             std::string *writeError = nullptr, uint32_t maxSize = ByteSink::kNoLimit);

// Where the unpacked bytes go, in order; false stops the unpacking (a failed write).
using WriteBytes = std::function<bool(const uint8_t *, size_t)>;

// The one decoding path: the stored file of the container in memory goes to write, in
// pieces, as it is decoded. STATUS_OK only when the checksum matched and every write
// succeeded; else STATUS_FAILED with the reasons, and what write was given is no file (the
// caller discards it). maxSize as above.
Outcome UnpackPackedBytesTo(const uint8_t *bytes, size_t length, const WriteBytes &write,
                            uint32_t maxSize = ByteSink::kNoLimit);
// The same over the container at inputPath.
Outcome UnpackPackedFileTo(const char *inputPath, const WriteBytes &write, uint32_t maxSize = ByteSink::kNoLimit);

// The reader over a container in memory: appends the stored file to output, which should
// start empty. False on every malformed container and on a checksum mismatch, with the
// same messages as UnpackPackedFile; output is then partly written. The output's limit
// (ByteSink) bounds it as maxSize does above.
bool UnpackPackedBytes(const uint8_t *bytes, size_t length, ByteSink *output);

} // namespace delta
