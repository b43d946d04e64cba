/*
 * Gives disassembler tests a readable view of a program and a way to write x86 input for it.
 * ListProgram replays the instructions while tracking the RVA, and LiteralByteCount totals the
 * bytes that its listing leaves out. X86Code grows a buffer through chained calls.
 */
#include "support/pe_macho_support.h"

#include "support/files.h"

namespace hrwtest {

std::ostream &operator<<(std::ostream &out, const ProgramItem &item)
{
    // The stream goes back to decimal so that numbers printed after the item are not affected.
    return out << "{kind " << int(item.kind) << ", at 0x" << std::hex << item.at << ", target 0x" << item.target
               << std::dec << "}";
}

std::vector<ProgramItem> ListProgram(const delta::DisassembledProgram &program)
{
    std::vector<ProgramItem> items;
    uint32_t rva = 0;
    for (const delta::Instruction &insn : program.instructions()) {
        switch (insn.kind()) {
        case delta::INSN_ORIGIN:
            // An origin sets the position instead of advancing it; what follows counts from there.
            rva = insn.rva();
            items.push_back({insn.kind(), rva, rva});
            break;
        case delta::INSN_BYTE:
            rva += 1;
            break;
        case delta::INSN_BYTES:
            rva += insn.count();
            break;
        case delta::INSN_REL32:
        case delta::INSN_ABS32:
            // Recorded before the advance, so the item points at the first byte of its 4-byte
            // field.
            items.push_back({insn.kind(), rva, insn.label()->m_Rva});
            rva += 4;
            break;
        default:
            items.push_back({insn.kind(), rva, 0});
            break;
        }
    }
    return items;
}

std::vector<ProgramItem> ItemsOfKind(const std::vector<ProgramItem> &items, delta::InstructionKind kind)
{
    std::vector<ProgramItem> out;
    for (const ProgramItem &item : items) {
        if (item.kind == kind)
            out.push_back(item);
    }
    return out;
}

uint64_t LiteralByteCount(const delta::DisassembledProgram &program)
{
    uint64_t count = 0;
    for (const delta::Instruction &insn : program.instructions()) {
        if (insn.kind() == delta::INSN_BYTE)
            count += 1;
        if (insn.kind() == delta::INSN_BYTES)
            count += insn.count();
    }
    return count;
}

X86Code &X86Code::raw(std::initializer_list<uint8_t> b)
{
    bytes.insert(bytes.end(), b);
    return *this;
}

X86Code &X86Code::rel(std::initializer_list<uint8_t> opcode, uint32_t target)
{
    raw(opcode);
    // Computed after the opcode is in place, so here() is the start of the field. Backward targets
    // wrap: a field at 0x1001 with target 0x1000 gives 0xFFFFFFFB, which is -5.
    const uint32_t disp = target - (here() + 4);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(disp >> (8 * i)));
    return *this;
}

X86Code &X86Code::padTo(uint32_t rva, uint8_t fill)
{
    // Code that already reaches rva is left alone.
    while (here() < rva)
        bytes.push_back(fill);
    return *this;
}

std::vector<uint8_t> ReadFixture(const std::string &relativePath)
{
    return delta::testing::ReadFileBytes(std::string(HRW_DELTA_FIXTURES) + "/" + relativePath);
}

} // namespace hrwtest
