#include "delta/apply/transformationpatcher.h"

#include <memory>

#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

TransformationPatcher::~TransformationPatcher() = default;

PatcherX86_32::PatcherX86_32(const uint8_t *base, size_t baseLength, int revision)
    : m_Base(base)
    , m_BaseLength(baseLength)
    , m_Revision(revision)
{ }

// In a 100-byte base, offset 90 with length 10 passes and length 11 fails; offset 100 passes only
// with length 0.
int PatcherX86_32::ReadParameters(ByteSource *descriptions)
{
    uint32_t offset, length;
    if (!descriptions->ReadVarint(&offset) || !descriptions->ReadVarint(&length))
        return STATUS_BAD_ELEMENT_RANGE;
    // Written so that it cannot overflow.
    if (offset > m_BaseLength || length > m_BaseLength - offset)
        return STATUS_BAD_ELEMENT_RANGE;
    m_Offset = offset;
    m_Length = length;
    return STATUS_OK;
}

int PatcherX86_32::PredictParameters(ByteSinkSet *)
{
    return STATUS_OK;
}

int PatcherX86_32::TransformElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformedElement)
{
    if (!correctedParameters->AllConsumed())
        return STATUS_FAILED;
    return EncodeExecutable(m_Base + m_Offset, m_Length, transformedElement, m_BaseRead, m_Revision);
}

int PatcherX86_32::ReformElement(ByteSourceSet *correctedElement, ByteSink *output)
{
    return ReformExecutable(correctedElement, output, m_Revision);
}

int TransformExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *set, int revision)
{
    return EncodeExecutable(bytes, length, set, nullptr, revision);
}

int ReformExecutable(ByteSourceSet *set, ByteSink *output, int revision)
{
    std::unique_ptr<EncodedProgram> program;
    // Assembled at once, while the set's bytes are there.
    const int status = LoadEncodedProgram(set, &program, true, revision);
    if (status != STATUS_OK)
        return status;
    return AssembleImage(program.get(), output);
}

} // namespace delta
