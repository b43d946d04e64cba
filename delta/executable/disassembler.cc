#include "delta/executable/disassembler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "delta/common/nothrowvector.h"
#include "delta/common/status.h"
#include "delta/executable/disassemblerelf32.h"
#include "delta/executable/disassemblerelf64.h"
#include "delta/executable/disassemblermacho.h"
#include "delta/executable/disassemblerpe.h"
#include "delta/executable/encodedprogram.h"

namespace delta {

Disassembler::Disassembler(const uint8_t *start, size_t length)
    : m_Length(start ? length : 0)
    , m_Input(start, length)
    , m_Image(m_Input)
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

// Keeps the pointer, not a copy, so the reason has to outlive the disassembler, as a string
// literal does. Returning false lets CheckHeaders end with the call itself.
bool Disassembler::Reject(const char *reason)
{
    m_FailureReason = reason;
    return false;
}

void Disassembler::ClampLength(uint64_t n)
{
    if (n < m_Length) {
        m_Length = size_t(n);
        m_Image = m_Input.Sub(0, n);
    }
}

bool Disassembler::EmitLiteralRuns(DisassembledProgram *program, uint64_t from, uint64_t to) const
{
    constexpr uint64_t kMaxRun = 0x40000000;
    while (from < to) {
        const uint64_t run = std::min(to - from, kMaxRun);
        const uint8_t *bytes = m_Input.Bytes(from, run);
        if (!bytes || !program->PutBytes(bytes, uint32_t(run)))
            return false;
        from += run;
    }
    return true;
}

bool Disassembler::IsGoFunctionTable(const ImageView &p)
{
    // The magic of Go 1.20's table, two zero bytes, the instruction size quantum and the
    // pointer size; then the header's eight words.
    return p.size() >= 8 + 8 * 8 && p.U32(0) == 0xFFFFFFF1 && p.U8(4) == 0 && p.U8(5) == 0 &&
           (p.U8(7) == 4 || p.U8(7) == 8);
}

bool Disassembler::EmitGoFunctionTableAt(DisassembledProgram *program, uint64_t start, uint64_t end, uint32_t rva,
                                         uint32_t text)
{
    // The caller has checked [start, end) against the image and that a table starts there.
    const uint64_t size = end - start;
    // The header may run past end (a table is found by its first bytes): it is read from the
    // bytes after start.
    const ImageView p = m_Input.From(start);
    if (!IsGoFunctionTable(p) || !m_Input.Contains(start, size))
        return EmitLiteralRuns(program, start, end);
    const uint32_t pointer = p.U8(7);
    // The header: function count, file count, text start, then the offsets of the name,
    // compilation unit, file, pc-value and function tables.
    const auto header = [&](uint32_t k) { return pointer == 4 ? p.U32(8 + 4 * k) : p.U64(8 + 8 * k); };
    const uint64_t functions = header(0), names = header(3), pcTable = header(6), funcTable = header(7);
    if (names >= size || pcTable >= size || funcTable >= size || functions >= size / 8 ||
        (size - funcTable) / 8 <= functions)
        return EmitLiteralRuns(program, start, end);

    // The fields, by file offset, with the base each counts from (in the low 3 bits: the
    // fields are 4-byte aligned, their offsets shifted past them).
    NoThrowVector<uint64_t> fields;
    bool kept = true;
    const auto field = [&](uint64_t at, uint32_t slot) { kept = kept && fields.push_back(at << 3 | slot); };
    const uint64_t table = start + funcTable;
    for (uint64_t i = 0; i <= functions; ++i) {
        field(table + 8 * i, kGoTextSlot);
        field(table + 8 * i + 4, kGoFuncTableSlot);
        if (i == functions)
            break;
        // The record: entry, name, arguments, deferreturn, the pc-value tables of the stack
        // pointer, files and lines, the count of further pc-value tables, ..., at 43 the
        // count of funcdata, at 44 the further pc-value tables.
        const uint64_t record = table + p.U32(funcTable + 8 * i + 4);
        if (record > end || end - record < 44 || (record - start) % 4 != 0)
            continue;
        const ImageView r = p.From(record - start);
        const uint64_t tables = r.U32(28);
        if (tables > (end - record - 44) / 4)
            continue;
        field(record, kGoTextSlot);
        field(record + 4, kGoNamesSlot);
        for (uint64_t at : {uint64_t(16), uint64_t(20), uint64_t(24)}) {
            if (r.U32(at))
                field(record + at, kGoPcTableSlot);
        }
        for (uint64_t k = 0; k < tables; ++k) {
            if (r.U32(44 + 4 * k))
                field(record + 44 + 4 * k, kGoPcTableSlot);
        }
    }
    if (!kept)
        return false;
    std::sort(fields.begin(), fields.end());

    const uint32_t bases[] = {0, text, rva + uint32_t(names), rva + uint32_t(pcTable), rva + uint32_t(funcTable)};
    for (uint32_t slot = kGoTextSlot; slot <= kGoFuncTableSlot; ++slot) {
        if (!program->PutBase(slot, bases[slot]))
            return false;
    }
    uint64_t c = start;
    for (uint64_t entry : fields) {
        const uint64_t at = entry >> 3;
        const uint32_t slot = uint32_t(entry & 7);
        if (at < c)
            continue; // a record overlapping another
        Label *label = program->Abs32LabelFor(bases[slot] + p.U32(at - start));
        if (!EmitLiteralRuns(program, c, at) || !label || !program->PutBaseRel32(slot, label))
            return false;
        c = at + 4;
    }
    return EmitLiteralRuns(program, c, end);
}

namespace {

// Null stands for a failed allocation as well as for rejected headers; either way the selection
// moves on to the next format.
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
