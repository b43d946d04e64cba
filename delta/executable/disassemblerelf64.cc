#include "delta/executable/disassemblerelf64.h"

#include "delta/executable/rel32scanner.h"

namespace delta {

bool DisassemblerElf64::CheckHeaders()
{
    return CheckElfHeaders(true);
}

bool DisassemblerElf64X64::RelocationToRva(const ElfRel &, uint32_t *) const
{
    return false;
}

bool DisassemblerElf64X64::ParseRelocationSection(const ElfSection &section, DisassembledProgram *program)
{
    return EmitBytes(program, section.m_Offset, section.m_Offset + section.m_Size);
}

bool DisassemblerElf64X64::ScanRel32(const ElfSection &section)
{
    if (!IsInImage(section.m_Offset, section.m_Size))
        return false;
    X86ScanMode mode;
    mode.x64 = true;
    // Measured: in a position-dependent executable (a static Go program) the other
    // RIP-relative operands cost more as labels than as literal bytes.
    mode.everyRipRelative = revision() >= 2 && positionIndependent();
    return ScanX86Code(image().Sub(section.m_Offset, section.m_Size), mode, [&](X86Rel32Candidate &c) {
        const uint32_t rva = uint32_t(section.m_Addr + c.field);
        if (!IsInLoadSegment(rva + c.relativeTarget()))
            return true;
        c.Keep();
        return KeepRel32(TypedRVA(rva));
    });
}

} // namespace delta
