#pragma once

// Ensemble patches laid out field by field, so that tests can bend any field, and the
// decoding of a patch back into its fields.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "delta/apply/ensemblepatch.h"
#include "delta/make/lzma2encoder.h"

namespace delta {
namespace testing {

using Bytes = std::vector<uint8_t>;

// Lines of text, n bytes, different for each seed.
Bytes SampleText(size_t n, unsigned seed);
Bytes Varints(std::initializer_list<uint32_t> values);
Bytes Concat(std::initializer_list<Bytes> parts);
uint32_t ChecksumOf(const Bytes &bytes);
// A serialised stream set of exactly these streams.
Bytes SerializeStreams(const std::vector<Bytes> &streams);
// The serialised set of ten empty streams: the parameters and elements of a patch without
// elements, before and after correction.
Bytes EmptySet();
// The block diff (no header) from old to now.
Bytes BlockDiff(const Bytes &old, const Bytes &now, int method = 0, delta::Lzma2Effort effort = delta::Lzma2Normal);
Bytes Lzma2Block(const Bytes &bytes, delta::Lzma2Effort effort = delta::Lzma2Normal);

struct EnsemblePatchParts
{
    uint32_t magic = kEnsemblePatchMagic;
    uint32_t version = kEnsemblePatchVersion;
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t sizePrediction = 0;
    std::vector<Bytes> streams; // the body's streams, serialised as they are
    Bytes body;                 // when not empty, written instead of the block of the streams
};

Bytes BuildEnsemblePatch(const EnsemblePatchParts &parts);
// The patch without elements from base to target: the ensemble correction does it all.
EnsemblePatchParts PlainPatchParts(const Bytes &base, const Bytes &target);
// ApplyEnsemblePatchStreams on vectors; the output as far as it was written.
int ApplyPatchBytes(const Bytes &base, const Bytes &patch, Bytes *output = nullptr);
// The header fields and the body streams of a patch; false when it is malformed.
bool DecodeEnsemblePatch(const Bytes &patch, EnsemblePatchParts *parts);

} // namespace testing
} // namespace delta
