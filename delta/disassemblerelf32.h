#pragma once

#include "delta/disassemblerelf.h"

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

    class TypedRVAX86 : public TypedRVADisp32
    {
    public:
        using TypedRVADisp32::TypedRVADisp32;
    };

protected:
    uint16_t ElfMachine() const override { return 3; }
    bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ScanRel32(const ElfSection &section) override;
};

// ARM: abs32 references are R_ARM_RELATIVE relocations, rel32 references are the
// five ARM and Thumb branch forms, carried as compressed ops.
class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    using DisassemblerElf32::DisassemblerElf32;
    ExecutableType kind() const override { return EXE_ELF_32_ARM; }

    class TypedRVAARM : public TypedRVA
    {
    public:
        TypedRVAARM(uint32_t type, uint32_t rva)
            : TypedRVA(rva)
            , m_Type(type)
        { }
        bool ComputeRelativeTarget(const uint8_t *op) override;
        bool EmitInstruction(DisassembledProgram *program, uint32_t targetRva) override;
        uint16_t OpSize() const override;
        uint16_t compressedOp() const { return m_CompressedOp; }

    private:
        uint32_t m_Type;
        uint16_t m_CompressedOp = 0;
        const uint8_t *m_ArmOp = nullptr;
    };

protected:
    uint16_t ElfMachine() const override { return 40; }
    bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ScanRel32(const ElfSection &section) override;
};

} // namespace delta
