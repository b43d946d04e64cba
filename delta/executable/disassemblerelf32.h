#pragma once

#include "delta/executable/disassemblerelf.h"

namespace delta {

// 32-bit ELF executables and shared libraries.
class DisassemblerElf32 : public DisassemblerElf
{
public:
    using DisassemblerElf::DisassemblerElf;
    bool CheckHeaders() override;
};

// x86: abs32 references are R_386_RELATIVE relocations, rel32 references are the
// displacements of calls, jumps and conditional jumps.
class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;
    ExecutableType kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t ElfMachine() const override { return 3; }
    bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ScanRel32(const ElfSection &section) override;

private:
    // The second revision's scan of position-independent code: besides the first's branches,
    // the pc thunks' GOT loads and the data references counted from the GOT after them.
    bool ScanPositionIndependent(const ElfSection &section);
    // ... and of position-dependent code: besides the branches, the absolute operands whose
    // values lie in [low, high).
    bool ScanPositionDependent(const ElfSection &section, uint64_t low, uint64_t high);
    void FindGot();
    // The register a pc thunk at target loads (mov reg, [esp]; ret), else -1.
    int ThunkRegister(uint32_t target) const;
    bool m_GotLooked = false;
};

// ARM: abs32 references are R_ARM_RELATIVE relocations, rel32 references are the
// five ARM and Thumb branch forms, carried as compressed ops.
class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;
    ExecutableType kind() const override { return EXE_ELF_32_ARM; }

protected:
    uint16_t ElfMachine() const override { return 40; }
    bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ScanRel32(const ElfSection &section) override;

private:
    // The second revision's scan of a Go program's code: ARM branches only.
    bool ScanArmOnly(const ElfSection &section);
};

} // namespace delta
