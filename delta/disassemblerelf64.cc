#include "delta/disassemblerelf64.h"

#include <new>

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
        const uint8_t b = bytes[p];
        uint64_t field = 0;
        if (remaining >= 5 && (b == 0xE8 || b == 0xE9))
            field = p + 1; // call / jmp rel32
        if (remaining >= 6) {
            const uint8_t n = bytes[p + 1];
            if (b == 0xFF && (n == 0x15 || n == 0x25))
                field = p + 2; // call / jmp [rip+disp32]
            else if (b == 0x0F && n >= 0x80 && n <= 0x8F && n != 0x8A && n != 0x8B)
                field = p + 2; // jcc rel32, but not jp/jnp
        }
        if (remaining >= 7 && (b == 0x48 || b == 0x49) && (bytes[p + 1] == 0x8B || bytes[p + 1] == 0x8D)
            && (bytes[p + 2] & 0xC7) == 0x05)
            field = p + 3; // mov / lea r64, [rip+disp32]
        if (field) {
            const uint32_t rva = uint32_t(section.m_Addr + (field - start));
            const uint32_t relative = LoadU32(bytes + field) + 4;
            if (IsInLoadSegment(rva + relative)) {
                auto *rel32 = new (std::nothrow) TypedRVAX64(rva);
                if (!rel32)
                    return false;
                rel32->ComputeRelativeTarget(bytes + field);
                if (!KeepRel32(rel32))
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
