#pragma once

#include "delta/executable/disassemblerelf.h"

namespace delta {

// 64-bit ELF executables and shared libraries.
class DisassemblerElf64 : public DisassemblerElf
{
public:
    using DisassemblerElf::DisassemblerElf;
    bool CheckHeaders() override;
};

// x86-64: no abs32 references (its relocations carry addends, which the format
// cannot express); rel32 references are call/jump displacements and RIP-relative
// operands.
class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    using DisassemblerElf64::DisassemblerElf64;
    ExecutableType kind() const override { return EXE_ELF_64_X64; }

protected:
    uint16_t ElfMachine() const override { return 62; }
    bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ScanRel32(const ElfSection &section) override;
};

} // namespace delta
