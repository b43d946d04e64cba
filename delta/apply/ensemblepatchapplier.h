#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/nothrowvector.h"
#include "delta/common/streams.h"

namespace delta {

class TransformationPatcher;

// One application of an ensemble patch (see ensemblepatch.h); lives for one call.
class EnsemblePatchApplier
{
public:
    EnsemblePatchApplier() = default;
    ~EnsemblePatchApplier();
    EnsemblePatchApplier(const EnsemblePatchApplier &) = delete;
    EnsemblePatchApplier &operator=(const EnsemblePatchApplier &) = delete;

    // Magic, version, the two checksums and the size prediction: 1, 5, 6 or 7. Either
    // format's version is taken; the rest of the patch is then read as that format.
    int ReadHeader(ByteSource *patch);
    // Checks base's remaining bytes against the source checksum, then decodes the body
    // from patch (positioned after the header) and appends the new bytes to output.
    int Apply(ByteSource *base, ByteSource *patch, ByteSink *output);
    // The same handing the new bytes to take in pieces, in order, without holding them
    // whole; they are checked against the target checksum only at the end, so on failure
    // the caller drops what it was given.
    int Apply(ByteSource *base, ByteSource *patch, const std::function<bool(const uint8_t *, size_t)> &take);

    // Called once the base will be read only by the last step (the ensemble correction),
    // after the elements were transformed: a caller whose base is a mapped file can let its
    // pages go while the elements are corrected and reassembled.
    void setBaseIdle(std::function<void()> idle) { m_BaseIdle = std::move(idle); }
    // Called, when set, with stretches of the base that an element's transformation has
    // read and copied into its encoded form while it goes on: the caller may let them leave
    // memory, so that the base and its encoded form are not both held whole.
    void setBaseRead(std::function<void(const uint8_t *, size_t)> read) { m_BaseRead = std::move(read); }

    uint32_t sourceChecksum() const { return m_SourceChecksum; }
    uint32_t targetChecksum() const { return m_TargetChecksum; }
    uint32_t sizePrediction() const { return m_SizePrediction; }
    PatchFormat format() const { return m_Format; }

private:
    // Everything up to the ensemble correction: checks the base, decodes the body into
    // body (streams refer into it) and builds the elements of the prediction.
    int Predict(ByteSource *base, ByteSource *patch, ByteSink *body, ByteSourceSet *streams, ByteSink *prediction);
    int ReadDescriptions(ByteSource *descriptions);
    int PredictParameters(ByteSinkSet *predicted);
    // Serialises predicted, applies the correction to it into storage and parses the
    // result as corrected, which refers into storage.
    static int Correct(ByteSinkSet *predicted, ByteSource *correction, ByteSink *storage, ByteSourceSet *corrected);
    int TransformUp(ByteSourceSet *parameters, ByteSinkSet *transformed);
    int TransformDown(ByteSourceSet *elements, ByteSink *prediction);

    const uint8_t *m_Base = nullptr;
    size_t m_BaseLength = 0;
    uint32_t m_SourceChecksum = 0;
    uint32_t m_TargetChecksum = 0;
    uint32_t m_SizePrediction = 0;
    PatchFormat m_Format = PATCH_FORMAT_1;
    NoThrowVector<TransformationPatcher *> m_Patchers; // owned, in stream order
    // Keep the corrected parameter and element bytes alive while their sets are read.
    ByteSink m_ParameterStorage;
    ByteSink m_ElementStorage;
    std::function<void()> m_BaseIdle;
    std::function<void(const uint8_t *, size_t)> m_BaseRead;
};

} // namespace delta
