#pragma once

// Element patchers of the ensemble patch. An element is an executable image inside the
// base; its patcher reads where it lies, turns it into its serialised encoded program
// ("transform up") and rebuilds image bytes from a corrected program ("reform").

#include <cstddef>
#include <cstdint>
#include <functional>

#include "delta/common/streams.h"

namespace delta {

class TransformationPatcher
{
public:
    TransformationPatcher() = default;
    virtual ~TransformationPatcher();
    TransformationPatcher(const TransformationPatcher &) = delete;
    TransformationPatcher &operator=(const TransformationPatcher &) = delete;

    // Reads the element's description (after the kinds) from the descriptions stream.
    virtual int ReadParameters(ByteSource *descriptions) = 0;
    // Writes the parameters the patch is expected to correct.
    virtual int PredictParameters(ByteSinkSet *predicted) = 0;
    // Turns the element into the form the element correction applies to.
    virtual int TransformElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformedElement) = 0;
    // Appends the image rebuilt from the corrected element to output.
    virtual int ReformElement(ByteSourceSet *correctedElement, ByteSink *output) = 0;

    // When set, TransformElement tells it of base bytes it has read and copied, which need
    // not stay in memory (see EnsemblePatchApplier::setBaseRead).
    void setBaseRead(const std::function<void(const uint8_t *, size_t)> *read) { m_BaseRead = read; }

protected:
    const std::function<void(const uint8_t *, size_t)> *m_BaseRead = nullptr;
};

// The patcher of every executable kind: the element is disassembled, its labels trimmed
// and its program encoded. It takes no parameters.
class PatcherX86_32 : public TransformationPatcher
{
public:
    // The base region the element lies in; the caller keeps it alive. The revision of the
    // element transformation is the patch format's (see Disassembler::revision).
    PatcherX86_32(const uint8_t *base, size_t baseLength, int revision = 1);

    int ReadParameters(ByteSource *descriptions) override;
    int PredictParameters(ByteSinkSet *predicted) override;
    int TransformElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformedElement) override;
    int ReformElement(ByteSourceSet *correctedElement, ByteSink *output) override;

    uint32_t offset() const { return m_Offset; }
    uint32_t length() const { return m_Length; }

private:
    const uint8_t *m_Base;
    size_t m_BaseLength;
    int m_Revision;
    uint32_t m_Offset = 0;
    uint32_t m_Length = 0;
};

// The element transformation on its own: detects, disassembles, trims labels, encodes and
// stores the program into set (EncodeExecutable). Status 1, 24, 25, 28, 2 (encoding) or 20
// (storing). The patch maker runs it on the new file's elements too, so both sides encode
// alike.
int TransformExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *set, int revision = 1);

// Loads an encoded program from set and appends its image to output: 1, 23 or 26.
int ReformExecutable(ByteSourceSet *set, ByteSink *output, int revision = 1);

} // namespace delta
