#pragma once

// The whole executable path of the engine on one image: detection, disassembly,
// label trimming, encoding, storing (serialised as a stream set), parsing, loading
// and assembling. With trimming, the streamed encoding the applier uses (EncodeExecutable)
// must store the same bytes, and must refuse what the kept program refused. Shared by the
// tests of every disassembler.

#include <cstdint>
#include <string>
#include <vector>

#include "delta/executable/executabletype.h"

namespace delta {
namespace testing {

struct RoundTrip
{
    // The first step that failed ("" when all passed) and its status.
    std::string failedStep;
    int status = 0;
    ExecutableType kind = EXE_UNKNOWN;
    size_t detectedLength = 0;
    size_t rel32LabelsFound = 0; // before trimming
    size_t abs32Labels = 0;
    size_t rel32Labels = 0;
    uint32_t instructions = 0;
    uint32_t ops = 0;
    uint32_t abs32References = 0;
    uint32_t rel32References = 0;
    std::vector<uint8_t> serialised; // the stored encoded program as a stream set
    std::vector<uint8_t> assembled; // the image bytes rebuilt from it

    bool ok() const { return failedStep.empty(); }
    // Whether the assembled bytes equal the detected part of the image.
    bool Reproduces(const uint8_t *image, size_t length) const;
    bool Reproduces(const std::vector<uint8_t> &image) const { return Reproduces(image.data(), image.size()); }
    // How many bytes differ (length differences count as differing bytes).
    size_t DifferingBytes(const uint8_t *image, size_t length) const;
    size_t DifferingBytes(const std::vector<uint8_t> &image) const
    {
        return DifferingBytes(image.data(), image.size());
    }
};

// trim = false skips label trimming, so that ARM branches stay references.
RoundTrip RunRoundTrip(const uint8_t *image, size_t length, bool trim = true);
inline RoundTrip RunRoundTrip(const std::vector<uint8_t> &image)
{
    return RunRoundTrip(image.data(), image.size());
}

} // namespace testing
} // namespace delta
