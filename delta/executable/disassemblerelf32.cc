#include "delta/executable/disassemblerelf32.h"

#include <algorithm>

#include "delta/executable/armbranch.h"
#include "delta/executable/rel32scanner.h"

namespace delta {

namespace {

constexpr uint32_t kX86Relative = 8; // R_386_RELATIVE
constexpr uint32_t kArmRelative = 23; // R_ARM_RELATIVE

} // namespace

bool DisassemblerElf32::CheckHeaders()
{
    return CheckElfHeaders(false);
}

// x86

bool DisassemblerElf32X86::RelocationToRva(const ElfRel &entry, uint32_t *rva) const
{
    if (entry.m_Info != kX86Relative)
        return false;
    *rva = entry.m_Offset;
    return true;
}

bool DisassemblerElf32X86::ParseRelocationSection(const ElfSection &section, DisassembledProgram *program)
{
    const uint64_t start = section.m_Offset;
    const uint64_t end = start + section.m_Size;
    const uint32_t n = abs32Rvas().size();
    const uint64_t m = section.m_EntSize ? section.m_Size / section.m_EntSize : 0;

    // The table can be regenerated only when it starts with exactly the abs32
    // relocations, in address order.
    bool regenerable = n > 0 && n <= m;
    for (uint32_t k = 0; regenerable && k < n; ++k) {
        ElfRel entry;
        if (!ReadRel(start + 8 * uint64_t(k), &entry))
            return false;
        regenerable = entry.m_Offset == abs32Rvas()[k] && entry.m_Info == kX86Relative;
    }
    if (!regenerable)
        return EmitBytes(program, start, end);
    return program->PutElfRelocs() && EmitBytes(program, start + 8 * uint64_t(n), end);
}

void DisassemblerElf32X86::FindGot()
{
    // DT_PLTGOT of the dynamic section: the address _GLOBAL_OFFSET_TABLE_ names, which the
    // code's pc thunks load.
    constexpr uint32_t kDynamic = 6, kPltGot = 3;
    m_GotLooked = true;
    for (const ElfSection &section : sections()) {
        if (section.m_Type != kDynamic || !IsInImage(section.m_Offset, section.m_Size))
            continue;
        for (uint64_t c = section.m_Offset; section.m_Offset + section.m_Size - c >= 8; c += 8) {
            const uint32_t tag = LoadU32(PointerAt(size_t(c)));
            if (tag == 0)
                break;
            if (tag == kPltGot) {
                m_Got = LoadU32(PointerAt(size_t(c + 4)));
                m_HaveGot = true;
                return;
            }
        }
    }
}

int DisassemblerElf32X86::ThunkRegister(uint32_t target) const
{
    // mov reg, [esp]; ret
    uint64_t offset;
    if (!RvaToFileOffset(target, &offset) || !IsInImage(offset, 4))
        return -1;
    const uint8_t *p = PointerAt(size_t(offset));
    if (p[0] != 0x8B || (p[1] & 0xC7) != 0x04 || p[2] != 0x24 || p[3] != 0xC3 || ((p[1] >> 3) & 7) == 4)
        return -1;
    return (p[1] >> 3) & 7;
}

bool DisassemblerElf32X86::ScanPositionIndependent(const ElfSection &section)
{
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    const uint8_t *bytes = PointerAt(0);
    const auto rvaOf = [&](uint64_t at) { return uint32_t(section.m_Addr + (at - start)); };

    // The register the last pc thunk loaded the GOT into: references through it count from
    // the GOT until the next thunk.
    int gotRegister = -1;
    for (uint64_t p = start; p < end;) {
        const uint64_t remaining = end - p;
        bool ripRelative;
        const uint32_t at = X86Rel32Field(bytes + p, remaining, false, &ripRelative);
        if (at) {
            const uint64_t field = p + at;
            const uint32_t target = rvaOf(field) + LoadU32(bytes + field) + 4;
            if (IsInLoadSegment(target)) {
                if (!KeepRel32(TypedRVA(rvaOf(field))))
                    return false;
                const int thunk = bytes[p] == 0xE8 ? ThunkRegister(target) : -1;
                p = field + 4;
                if (thunk < 0)
                    continue;
                // add reg, imm32 (eax: 05 imm32): the GOT minus the return address, a
                // reference to the GOT's address plus the instruction's size.
                uint64_t imm = 0;
                if (thunk == 0 && end - p >= 5 && bytes[p] == 0x05)
                    imm = p + 1;
                else if (end - p >= 6 && bytes[p] == 0x81 && bytes[p + 1] == 0xC0 + thunk)
                    imm = p + 2;
                if (imm && IsInLoadSegment(rvaOf(imm) + LoadU32(bytes + imm) + 4)) {
                    if (!KeepRel32(TypedRVA(rvaOf(imm))))
                        return false;
                    gotRegister = thunk;
                    p = imm + 4;
                }
                continue;
            }
        }
        if (gotRegister >= 0) {
            const uint32_t f = X86BaseRelativeField(bytes + p, remaining, gotRegister);
            if (f && IsInLoadSegment(m_Got + LoadU32(bytes + p + f))) {
                if (!KeepRel32(TypedRVA(rvaOf(p + f), TypedRVA::kGotRelative)))
                    return false;
                p += f + 4;
                continue;
            }
        }
        p += 1;
    }
    return true;
}

bool DisassemblerElf32X86::ScanPositionDependent(const ElfSection &section, uint64_t low, uint64_t high)
{
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    const uint8_t *bytes = PointerAt(0);
    const auto rvaOf = [&](uint64_t at) { return uint32_t(section.m_Addr + (at - start)); };
    for (uint64_t p = start; p < end;) {
        const uint64_t remaining = end - p;
        bool ripRelative;
        const uint32_t at = X86Rel32Field(bytes + p, remaining, false, &ripRelative);
        if (at && IsInLoadSegment(rvaOf(p + at) + LoadU32(bytes + p + at) + 4)) {
            if (!KeepRel32(TypedRVA(rvaOf(p + at))))
                return false;
            p += at + 4;
            continue;
        }
        const uint32_t f = X86AbsoluteField(bytes + p, remaining);
        const uint32_t value = f ? LoadU32(bytes + p + f) : 0;
        if (f && value >= low && value < high) {
            if (!KeepRel32(TypedRVA(rvaOf(p + f), TypedRVA::kAbsolute)))
                return false;
            p += f + 4;
            continue;
        }
        p += 1;
    }
    return true;
}

bool DisassemblerElf32X86::ScanRel32(const ElfSection &section)
{
    if (revision() >= 2) {
        if (!m_GotLooked)
            FindGot();
        if (m_HaveGot)
            return ScanPositionIndependent(section);
        // Measured on a static Go program: its code's absolute operands pay as labels.
        constexpr uint64_t kExecutable = 4;
        uint64_t low, high;
        if (!positionIndependent() && (section.m_Flags & kExecutable) && ImageRange(&low, &high))
            return ScanPositionDependent(section, low, high);
    }
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    const uint8_t *bytes = PointerAt(0);

    for (uint64_t p = start; p < end;) {
        const uint64_t remaining = end - p;
        bool ripRelative;
        const uint32_t at = X86Rel32Field(bytes + p, remaining, false, &ripRelative);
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

// ARM

bool DisassemblerElf::TypedRVA::ArmTarget(const uint8_t *op, uint16_t *compressedOp, uint32_t *relativeTarget) const
{
    uint32_t instruction;
    switch (m_ArmType) {
    case ARM_OFF8:
    case ARM_OFF11:
        instruction = LoadU16(op);
        break;
    case ARM_OFF24:
        instruction = LoadU32(op);
        break;
    case ARM_OFF25:
    case ARM_OFF21:
        instruction = (uint32_t(LoadU16(op)) << 16) | LoadU16(op + 2);
        break;
    default:
        return false;
    }
    return ArmCompress(m_ArmType, instruction, rva(), compressedOp, relativeTarget);
}

bool DisassemblerElf32ARM::RelocationToRva(const ElfRel &entry, uint32_t *rva) const
{
    if (entry.m_Info != kArmRelative)
        return false;
    *rva = entry.m_Offset;
    return true;
}

bool DisassemblerElf32ARM::ParseRelocationSection(const ElfSection &section, DisassembledProgram *program)
{
    const uint64_t start = section.m_Offset;
    const uint64_t end = start + section.m_Size;
    const uint32_t n = abs32Rvas().size();
    const uint64_t m = section.m_EntSize ? section.m_Size / section.m_EntSize : 0;
    if (n == 0)
        return EmitBytes(program, start, end);

    auto entryAt = [start](uint64_t k) { return start + 8 * k; };

    // Entries before the first abs32 relocation stay literal.
    uint64_t k = 0;
    for (; k < m; ++k) {
        ElfRel entry;
        if (!ReadRel(entryAt(k), &entry))
            return false;
        if (entry.m_Offset == abs32Rvas()[0])
            break;
        if (!EmitBytes(program, entryAt(k), entryAt(k) + 8))
            return false;
    }
    if (n > m)
        return EmitBytes(program, entryAt(k), end);

    for (uint32_t j = 0; j < n; ++j) {
        const uint64_t index = k + j;
        ElfRel entry;
        bool matches = index < m;
        if (matches) {
            if (!ReadRel(entryAt(index), &entry))
                return false;
            matches = entry.m_Info == kArmRelative && entry.m_Offset == abs32Rvas()[j];
        }
        if (!matches) {
            // The format drops the matched entries and the mismatching one; only what
            // follows is kept. (Running out of entries counts as a mismatch there.)
            const uint64_t rest = std::min(entryAt(index + 1), end);
            return EmitBytes(program, rest, end);
        }
    }
    return program->PutElfArmRelocs() && EmitBytes(program, entryAt(k + n), end);
}

bool DisassemblerElf32ARM::ScanRel32(const ElfSection &section)
{
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    const uint8_t *bytes = PointerAt(0);

    // Whether an ARM-mode (32-bit, word) instruction may start at p: code alternates
    // between the halfword positions as the scan steps by 2.
    bool armMayStart = true;
    for (uint64_t p = start; p < end;) {
        const uint64_t remaining = end - p;
        int32_t type = -1;
        if (remaining >= 3) {
            const uint16_t h = LoadU16(bytes + p);
            if ((h & 0xF000) == 0xD000)
                type = ARM_OFF8;
            else if ((h & 0xF800) == 0xE000)
                type = ARM_OFF11;
        }
        bool nextFlag = armMayStart;
        if (type < 0) {
            nextFlag = !armMayStart;
            if (remaining >= 5) {
                const uint16_t h1 = LoadU16(bytes + p);
                const uint16_t h2 = LoadU16(bytes + p + 2);
                if (h1 >= 0xF000 && h1 < 0xF800 && (h2 & 0x8000))
                    type = (h2 & 0x5000) ? ARM_OFF25 : ARM_OFF21;
                else if (armMayStart && ((LoadU32(bytes + p) >> 25) & 7) == 5)
                    type = ARM_OFF24;
            }
        }
        if (type < 0) {
            p += 2;
            armMayStart = nextFlag;
            continue;
        }

        const uint32_t rva = uint32_t(section.m_Addr + (p - start));
        const TypedRVA rel32(rva, uint16_t(type));
        uint16_t compressedOp;
        uint32_t relative;
        if (!rel32.ArmTarget(bytes + p, &compressedOp, &relative))
            return false;
        if (IsInLoadSegment(rva + relative)) {
            const uint16_t size = rel32.OpSize();
            if (!KeepRel32(rel32))
                return false;
            armMayStart = true;
            p += size;
        } else {
            armMayStart = !armMayStart;
            p += 2;
        }
    }
    return true;
}

} // namespace delta
