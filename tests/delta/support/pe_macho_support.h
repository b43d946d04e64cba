#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "delta/executable/disassembledprogram.h"

namespace hrwtest {

// One non-literal element of a disassembled program, placed at the RVA the assembler
// gives it: a reference (with its label's RVA), a relocation-table marker or an origin.
// As in the assembler, a table marker takes no room: the table goes to the output only
// at the end.
struct ProgramItem
{
    delta::InstructionKind kind;
    uint32_t at;
    uint32_t target; // label RVA of references, the new RVA of origins, 0 otherwise

    bool operator==(const ProgramItem &o) const { return kind == o.kind && at == o.at && target == o.target; }
};
std::ostream &operator<<(std::ostream &out, const ProgramItem &item);

std::vector<ProgramItem> ListProgram(const delta::DisassembledProgram &program);

// The items of one kind.
std::vector<ProgramItem> ItemsOfKind(const std::vector<ProgramItem> &items, delta::InstructionKind kind);

// The total of literal bytes the program carries.
uint64_t LiteralByteCount(const delta::DisassembledProgram &program);

// x86 code written at a known RVA, with relative operands computed from their targets.
struct X86Code
{
    explicit X86Code(uint32_t base) : base(base) { }
    uint32_t here() const { return base + uint32_t(bytes.size()); }
    X86Code &raw(std::initializer_list<uint8_t> b);
    // The opcode bytes, then target - (end of the 4-byte field).
    X86Code &rel(std::initializer_list<uint8_t> opcode, uint32_t target);
    X86Code &padTo(uint32_t rva, uint8_t fill = 0x90);

    uint32_t base;
    std::vector<uint8_t> bytes;
};

// A file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFixture(const std::string &relativePath);

} // namespace hrwtest
