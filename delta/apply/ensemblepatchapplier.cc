#include "delta/apply/ensemblepatchapplier.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "delta/apply/blockdiff.h"
#include "delta/apply/ensemblepatch.h"
#include "delta/apply/transformationpatcher.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/status.h"
#include "delta/executable/executabletype.h"

namespace delta {

EnsemblePatchApplier::~EnsemblePatchApplier()
{
    for (TransformationPatcher *patcher : m_Patchers)
        delete patcher;
}

int EnsemblePatchApplier::ReadHeader(ByteSource *patch)
{
    uint32_t magic, version;
    if (!patch->ReadVarint(&magic) || magic != kEnsemblePatchMagic)
        return STATUS_BAD_MAGIC;
    if (!patch->ReadVarint(&version))
        return STATUS_BAD_VERSION;
    if (version == kEnsemblePatchVersion)
        m_Format = PATCH_FORMAT_1;
    else if (version == kEnsemblePatchVersion2)
        m_Format = PATCH_FORMAT_2;
    else
        return STATUS_BAD_VERSION;
    if (!patch->ReadVarint(&m_SourceChecksum) || !patch->ReadVarint(&m_TargetChecksum) ||
        !patch->ReadVarint(&m_SizePrediction))
        return STATUS_BAD_HEADER;
    return STATUS_OK;
}

int EnsemblePatchApplier::Predict(ByteSource *base, ByteSource *patch, ByteSink *body, ByteSourceSet *streams,
                                  ByteSink *prediction)
{
    m_Base = base->position();
    m_BaseLength = base->Remaining();
    // Checked before any decompression: the wrong base costs nothing.
    if (Checksum(m_Base, m_BaseLength) != m_SourceChecksum)
        return STATUS_BAD_CHECKSUM;

    if (!DecodeLzma2Block(patch, body))
        return STATUS_STREAM_ERROR;
    // A body that does not parse, or declares fewer than the four streams, is malformed;
    // the absent streams would read as empty.
    if (!streams->Parse(body->data(), body->length()) || streams->count() < ENSEMBLE_STREAM_COUNT)
        return STATUS_BAD_HEADER;

    int status = ReadDescriptions(streams->stream(ENSEMBLE_DESCRIPTIONS));
    if (status != STATUS_OK)
        return status;

    ByteSinkSet predicted;
    status = PredictParameters(&predicted);
    if (status != STATUS_OK)
        return status;
    ByteSourceSet parameters;
    status = Correct(&predicted, streams->stream(ENSEMBLE_PARAMETER_CORRECTION), &m_ParameterStorage, &parameters);
    if (status != STATUS_OK)
        return status;

    ByteSinkSet transformed;
    status = TransformUp(&parameters, &transformed);
    if (status != STATUS_OK)
        return status;
    if (m_BaseIdle)
        m_BaseIdle();
    ByteSourceSet elements;
    status = Correct(&transformed, streams->stream(ENSEMBLE_ELEMENT_CORRECTION), &m_ElementStorage, &elements);
    if (status != STATUS_OK)
        return status;

    status = TransformDown(&elements, prediction);
    m_ElementStorage.Release();
    return status;
}

int EnsemblePatchApplier::Apply(ByteSource *base, ByteSource *patch, ByteSink *output)
{
    ByteSink body, prediction;
    ByteSourceSet streams;
    const int status = Predict(base, patch, &body, &streams, &prediction);
    if (status != STATUS_OK)
        return status;
    // The prediction is the base followed by the elements; the base is read where it lies.
    if (!ApplyBlockDiff(m_Base, m_BaseLength, prediction.data(), prediction.length(),
                        streams.stream(ENSEMBLE_CORRECTION), output, false))
        return STATUS_FAILED;
    if (Checksum(output->data(), output->length()) != m_TargetChecksum)
        return STATUS_BAD_CHECKSUM;
    return STATUS_OK;
}

int EnsemblePatchApplier::Apply(ByteSource *base, ByteSource *patch,
                                const std::function<bool(const uint8_t *, size_t)> &take)
{
    ByteSink body, prediction;
    ByteSourceSet streams;
    const int status = Predict(base, patch, &body, &streams, &prediction);
    if (status != STATUS_OK)
        return status;
    RunningChecksum checksum;
    if (!ApplyBlockDiffInPieces(m_Base, m_BaseLength, prediction.data(), prediction.length(),
                                streams.stream(ENSEMBLE_CORRECTION), [&](const uint8_t *bytes, size_t count) {
                                    checksum.Add(bytes, count);
                                    return take(bytes, count);
                                }))
        return STATUS_FAILED;
    return checksum.value() == m_TargetChecksum ? STATUS_OK : STATUS_BAD_CHECKSUM;
}

int EnsemblePatchApplier::ReadDescriptions(ByteSource *descriptions)
{
    uint32_t count;
    if (!descriptions->ReadVarint(&count))
        return STATUS_BAD_HEADER;
    // Every kind takes at least one byte, so the count is bounded by the stream before
    // a single patcher exists.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind;
        if (!descriptions->ReadVarint(&kind) || kind < EXE_WIN_32_X86 || kind > EXE_MACHO_X64)
            return STATUS_BAD_HEADER;
        TransformationPatcher *patcher = new (std::nothrow) PatcherX86_32(m_Base, m_BaseLength, TransformRevision(m_Format));
        if (!patcher)
            return STATUS_STREAM_ERROR;
        if (!m_Patchers.push_back(patcher)) {
            delete patcher;
            return STATUS_STREAM_ERROR;
        }
    }
    for (TransformationPatcher *patcher : m_Patchers) {
        const int status = patcher->ReadParameters(descriptions);
        if (status != STATUS_OK)
            return status;
    }
    return descriptions->Empty() ? STATUS_OK : STATUS_BAD_HEADER;
}

int EnsemblePatchApplier::PredictParameters(ByteSinkSet *predicted)
{
    for (TransformationPatcher *patcher : m_Patchers) {
        ByteSinkSet parameters;
        const int status = patcher->PredictParameters(&parameters);
        if (status != STATUS_OK)
            return status;
        if (!predicted->WriteNestedSet(&parameters))
            return STATUS_STREAM_ERROR;
    }
    return STATUS_OK;
}

int EnsemblePatchApplier::Correct(ByteSinkSet *predicted, ByteSource *correction, ByteSink *storage,
                                  ByteSourceSet *corrected)
{
    ByteSink serialised;
    if (!predicted->Serialize(&serialised))
        return STATUS_STREAM_ERROR;
    // The correction's diff region is decoded as it is used. The corrected bytes are
    // reserved up front as far as a sound patch needs (about the predicted ones); a larger
    // declared size is only a hint, and the storage grows past it.
    ByteSource header(*correction);
    uint8_t method;
    uint32_t newSize;
    if (header.ReadByte(&method) && header.ReadVarint(&newSize) &&
        !storage->Reserve(std::min<size_t>(newSize, 2 * size_t(serialised.length()) + (1u << 20))))
        return STATUS_STREAM_ERROR;
    if (!ApplyBlockDiffInPieces(serialised.data(), serialised.length(), nullptr, 0, correction,
                                [storage](const uint8_t *bytes, size_t count) { return storage->Write(bytes, count); }))
        return STATUS_FAILED;
    if (!corrected->Parse(storage->data(), storage->length()))
        return STATUS_STREAM_ERROR;
    return STATUS_OK;
}

int EnsemblePatchApplier::TransformUp(ByteSourceSet *parameters, ByteSinkSet *transformed)
{
    for (TransformationPatcher *patcher : m_Patchers) {
        ByteSourceSet own;
        if (!parameters->ReadNestedSet(&own))
            return STATUS_STREAM_ERROR;
        ByteSinkSet element;
        patcher->setBaseRead(m_BaseRead ? &m_BaseRead : nullptr);
        const int status = patcher->TransformElement(&own, &element);
        if (status != STATUS_OK)
            return status;
        if (!own.AllConsumed())
            return STATUS_TRAILING_DATA;
        if (!transformed->WriteNestedSet(&element))
            return STATUS_STREAM_ERROR;
    }
    return parameters->AllConsumed() ? STATUS_OK : STATUS_TRAILING_DATA;
}

int EnsemblePatchApplier::TransformDown(ByteSourceSet *elements, ByteSink *prediction)
{
    // The assembled elements only: the base, which comes first in the prediction, is read
    // in place. The declared size is only a hint from the patch: reserve no more than the
    // elements can plausibly assemble to, and let the sink grow past it.
    uint64_t elementBytes = 0;
    for (uint32_t i = 0; i < elements->count(); ++i)
        elementBytes += elements->stream(i)->Remaining();
    const uint64_t declared = m_SizePrediction > m_BaseLength ? m_SizePrediction - m_BaseLength : 0;
    const uint64_t reservation = std::min<uint64_t>(declared, 16 * elementBytes);
    if (!prediction->Reserve(static_cast<size_t>(reservation)))
        return STATUS_STREAM_ERROR;
    for (TransformationPatcher *patcher : m_Patchers) {
        ByteSourceSet own;
        if (!elements->ReadNestedSet(&own))
            return STATUS_STREAM_ERROR;
        const int status = patcher->ReformElement(&own, prediction);
        if (status != STATUS_OK)
            return status;
        if (!own.AllConsumed())
            return STATUS_TRAILING_DATA;
    }
    return elements->AllConsumed() ? STATUS_OK : STATUS_TRAILING_DATA;
}

} // namespace delta
