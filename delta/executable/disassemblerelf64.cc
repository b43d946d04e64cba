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
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    const uint8_t *bytes = PointerAt(0);

    for (uint64_t p = start; p < end;) {
        const uint64_t remaining = end - p;
        bool ripRelative;
        uint32_t at = X86Rel32Field(bytes + p, remaining, true, &ripRelative);
        // Measured: in a position-dependent executable (a static Go program) the other
        // RIP-relative operands cost more as labels than as literal bytes.
        if (!at && revision() >= 2 && positionIndependent())
            at = X64RipRelativeField(bytes + p, remaining);
        const uint64_t field = at ? p + at : 0;
        if (field) {
            const uint32_t rva = uint32_t(section.m_Addr + (field - start));
            const uint32_t relative = LoadU32(bytes + field) + 4;
            if (IsInLoadSegment(rva + relative)) {
                if (!KeepRel32(TypedRVA(rva)))
                    return false;
                p = field + 4;
                continue;
            }
        }
        p += 1;
    }
    return true;
}

} // namespace delta
