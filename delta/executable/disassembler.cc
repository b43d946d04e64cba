#include "delta/executable/disassembler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "delta/common/status.h"
#include "delta/executable/disassemblerelf32.h"
#include "delta/executable/disassemblerelf64.h"
#include "delta/executable/disassemblermacho.h"
#include "delta/executable/disassemblerpe.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

Disassembler::Disassembler(const uint8_t *start, size_t length)
    : m_Length(length)
    , m_Start(start)
    , m_End(start + length)
{ }

Disassembler::~Disassembler() = default;

ExecutableType Disassembler::kind() const
{
    return EXE_UNKNOWN;
}

bool Disassembler::Accept()
{
    m_FailureReason = "";
    return true;
}

bool Disassembler::Reject(const char *reason)
{
    m_FailureReason = reason;
    return false;
}

void Disassembler::ClampLength(uint64_t n)
{
    if (n < m_Length)
        m_Length = size_t(n);
}

bool Disassembler::EmitLiteralRuns(DisassembledProgram *program, uint64_t from, uint64_t to) const
{
    constexpr uint64_t kMaxRun = 0x40000000;
    while (from < to) {
        const uint64_t run = std::min(to - from, kMaxRun);
        if (!program->PutBytes(PointerAt(size_t(from)), uint32_t(run)))
            return false;
        from += run;
    }
    return true;
}

bool Disassembler::ReadU16(uint64_t offset, uint16_t *out) const
{
    if (!IsInImage(offset, 2))
        return false;
    *out = LoadU16(m_Start + offset);
    return true;
}

bool Disassembler::ReadU32(uint64_t offset, uint32_t *out) const
{
    if (!IsInImage(offset, 4))
        return false;
    *out = LoadU32(m_Start + offset);
    return true;
}

bool Disassembler::ReadU64(uint64_t offset, uint64_t *out) const
{
    if (!IsInImage(offset, 8))
        return false;
    *out = LoadU64(m_Start + offset);
    return true;
}

namespace {

template <class T> std::unique_ptr<Disassembler> TryDisassembler(const uint8_t *bytes, size_t length)
{
    std::unique_ptr<Disassembler> disassembler(new (std::nothrow) T(bytes, length));
    if (disassembler && !disassembler->CheckHeaders())
        disassembler.reset();
    return disassembler;
}

// The first disassembler, in this fixed order, whose header check accepts the
// bytes. The order matters where several formats could claim the same bytes.
std::unique_ptr<Disassembler> SelectDisassembler(const uint8_t *bytes, size_t length, int revision = 1)
{
    using Try = std::unique_ptr<Disassembler> (*)(const uint8_t *, size_t);
    static const Try kOrder[] = {
        &TryDisassembler<DisassemblerWin32X86>, &TryDisassembler<DisassemblerWin32X64>,
        &TryDisassembler<DisassemblerElf32X86>, &TryDisassembler<DisassemblerElf64X64>,
        &TryDisassembler<DisassemblerElf32ARM>, &TryDisassembler<DisassemblerMacho>,
    };
    for (Try attempt : kOrder) {
        if (std::unique_ptr<Disassembler> disassembler = attempt(bytes, length)) {
            disassembler->setRevision(revision);
            return disassembler;
        }
    }
    return nullptr;
}

} // namespace

int DetectImageType(const uint8_t *bytes, size_t length, ExecutableType *kind, size_t *detectedLength)
{
    *kind = EXE_UNKNOWN;
    *detectedLength = 0;
    std::unique_ptr<Disassembler> disassembler = SelectDisassembler(bytes, length);
    if (!disassembler)
        return STATUS_UNKNOWN_EXECUTABLE;
    *kind = disassembler->kind();
    *detectedLength = disassembler->length();
    return STATUS_OK;
}

int DisassembleExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<DisassembledProgram> *program,
                          DisassembledProgram::Contents contents, int revision)
{
    program->reset();
    std::unique_ptr<Disassembler> disassembler = SelectDisassembler(bytes, length, revision);
    if (!disassembler)
        return STATUS_UNKNOWN_EXECUTABLE;
    std::unique_ptr<DisassembledProgram> result(new (std::nothrow) DisassembledProgram(disassembler->kind(), contents));
    if (result)
        result->setRevision(revision);
    if (!result || !disassembler->BuildProgram(result.get()))
        return STATUS_DISASSEMBLY_FAILED;
    *program = std::move(result);
    return STATUS_OK;
}

int DisassembleTrimmed(const uint8_t *bytes, size_t length, std::unique_ptr<DisassembledProgram> *program,
                       int revision)
{
    const int status = DisassembleExecutable(bytes, length, program, DisassembledProgram::TRIMMED_LABELS, revision);
    if (status != STATUS_OK)
        return status;
    if (!TrimLabels(program->get())) {
        program->reset();
        return STATUS_LABEL_TRIM_FAILED;
    }
    return STATUS_OK;
}

int EncodeExecutable(const uint8_t *bytes, size_t length, ByteSinkSet *set,
                     const std::function<void(const uint8_t *, size_t)> *read, int revision)
{
    std::unique_ptr<Disassembler> disassembler = SelectDisassembler(bytes, length, revision);
    if (!disassembler)
        return STATUS_UNKNOWN_EXECUTABLE;
    // An ARM program, the only kind trimmed, is kept: its dry run leaves it only the branches
    // whose labels survive trimming, a small program, and the disassembler's tables are gone
    // before it is encoded.
    if (disassembler->kind() == EXE_ELF_32_ARM) {
        disassembler.reset();
        std::unique_ptr<DisassembledProgram> kept;
        const int status = DisassembleTrimmed(bytes, length, &kept, revision);
        return status == STATUS_OK ? StoreProgram(std::move(kept), set, read) : status;
    }
    std::unique_ptr<DisassembledProgram> program(new (std::nothrow) DisassembledProgram(disassembler->kind()));
    if (!program)
        return STATUS_DISASSEMBLY_FAILED;
    program->setRevision(revision);
    program->KeepLabelsOnly();
    if (!disassembler->BuildProgram(program.get()))
        return STATUS_DISASSEMBLY_FAILED;
    StreamingEncoder encoder(*program, set);
    encoder.setImageRead(read);
    if (!encoder.Start())
        return STATUS_FAILED;
    program->SendInstructionsTo(&encoder);
    if (!disassembler->BuildProgram(program.get()))
        return STATUS_FAILED;
    return encoder.Finish() ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace delta
