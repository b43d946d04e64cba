#include "delta/apply/transformationpatcher.h"

#include <memory>

#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

TransformationPatcher::~TransformationPatcher() = default;

PatcherX86_32::PatcherX86_32(const uint8_t *base, size_t baseLength)
    : m_Base(base)
    , m_BaseLength(baseLength)
{ }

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
    return TransformExecutable(m_Base + m_Offset, m_Length, transformedElement);
}

int PatcherX86_32::ReformElement(ByteSourceSet *correctedElement, ByteSink *output)
{
    return ReformExecutable(correctedElement, output);
}

int TransformExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *set)
{
    std::unique_ptr<DisassembledProgram> program;
    const int status = DisassembleExecutable(bytes, length, &program, DisassembledProgram::TRIMMED_LABELS);
    if (status != STATUS_OK)
        return status;
    if (!TrimLabels(program.get()))
        return STATUS_LABEL_TRIM_FAILED;
    return StoreProgram(std::move(program), set);
}

int StoreProgram(std::unique_ptr<DisassembledProgram> program, ByteSinkSet *set)
{
    // The literal bytes go straight to their stream.
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(*program, set->stream(2));
    program.reset();
    if (!encoded)
        return STATUS_FAILED;
    return StoreEncodedProgram(*encoded, set, true) ? STATUS_OK : STATUS_STREAM_ERROR;
}

int ReformExecutable(ByteSourceSet *set, ByteSink *output)
{
    std::unique_ptr<EncodedProgram> program;
    // Assembled at once, while the set's bytes are there.
    const int status = LoadEncodedProgram(set, &program, true);
    if (status != STATUS_OK)
        return status;
    return AssembleImage(program.get(), output);
}

} // namespace delta
