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
    // The whole info word is compared, so an entry that also names a symbol in its upper 24 bits
    // is not taken.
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
    // An entry size of zero counts as no entries, which avoids the division and leaves the table
    // literal.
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
    // Nothing has been emitted up to here, so falling back to literal bytes can still cover the
    // whole section.
    if (!regenerable)
        return EmitBytes(program, start, end);
    // The instruction stands for the first n entries of 8 bytes each: with n = 3, literal bytes
    // resume at start + 24.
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
            const uint32_t tag = image().U32(c);
            if (tag == 0)
                break;
            if (tag == kPltGot) {
                m_Got = image().U32(c + 4);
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
    const ImageView p = image().Sub(offset, 4);
    if (p.U8(0) != 0x8B || (p.U8(1) & 0xC7) != 0x04 || p.U8(2) != 0x24 || p.U8(3) != 0xC3 || ((p.U8(1) >> 3) & 7) == 4)
        return -1;
    return (p.U8(1) >> 3) & 7;
}

bool DisassemblerElf32X86::ScanPositionIndependent(const ElfSection &section)
{
    if (!IsInImage(section.m_Offset, section.m_Size))
        return false;
    const ImageView code = image().Sub(section.m_Offset, section.m_Size);
    const auto rvaOf = [&](uint64_t at) { return uint32_t(section.m_Addr + at); };

    // The register the last pc thunk loaded the GOT into: references through it count from
    // the GOT until the next thunk.
    int gotRegister = -1;
    const auto branch = [&](X86Rel32Candidate &c) {
        const uint32_t target = rvaOf(c.field) + c.relativeTarget();
        if (!IsInLoadSegment(target))
            return true;
        c.Keep();
        if (!KeepRel32(TypedRVA(rvaOf(c.field))))
            return false;
        const int thunk = code.U8(c.instruction) == 0xE8 ? ThunkRegister(target) : -1;
        if (thunk < 0)
            return true;
        // add reg, imm32 (eax: 05 imm32): the GOT minus the return address, a reference to
        // the GOT's address plus the instruction's size.
        const uint64_t p = c.next, left = code.size() - p;
        uint64_t imm = 0;
        if (thunk == 0 && left >= 5 && code.U8(p) == 0x05)
            imm = p + 1;
        else if (left >= 6 && code.U8(p) == 0x81 && code.U8(p + 1) == 0xC0 + thunk)
            imm = p + 2;
        if (imm && IsInLoadSegment(rvaOf(imm) + code.U32(imm) + 4)) {
            if (!KeepRel32(TypedRVA(rvaOf(imm))))
                return false;
            gotRegister = thunk;
            c.next = imm + 4;
        }
        return true;
    };
    const auto gotRelative = [&](uint64_t p, uint64_t *next) {
        if (gotRegister < 0)
            return true;
        const uint32_t f = X86BaseRelativeField(code, p, gotRegister);
        if (!f || !IsInLoadSegment(m_Got + code.U32(p + f)))
            return true;
        *next = p + f + 4;
        return KeepRel32(TypedRVA(rvaOf(p + f), TypedRVA::kGotRelative));
    };
    return ScanX86Code(code, X86ScanMode(), branch, gotRelative);
}

bool DisassemblerElf32X86::ScanPositionDependent(const ElfSection &section, uint64_t low, uint64_t high)
{
    if (!IsInImage(section.m_Offset, section.m_Size))
        return false;
    const ImageView code = image().Sub(section.m_Offset, section.m_Size);
    const auto rvaOf = [&](uint64_t at) { return uint32_t(section.m_Addr + at); };
    const auto branch = [&](X86Rel32Candidate &c) {
        if (!IsInLoadSegment(rvaOf(c.field) + c.relativeTarget()))
            return true;
        c.Keep();
        return KeepRel32(TypedRVA(rvaOf(c.field)));
    };
    const auto absolute = [&](uint64_t p, uint64_t *next) {
        const uint32_t f = X86AbsoluteField(code, p);
        const uint32_t value = f ? code.U32(p + f) : 0;
        if (!f || value < low || value >= high)
            return true;
        *next = p + f + 4;
        return KeepRel32(TypedRVA(rvaOf(p + f), TypedRVA::kAbsolute));
    };
    return ScanX86Code(code, X86ScanMode(), branch, absolute);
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
    if (!IsInImage(section.m_Offset, section.m_Size))
        return false;
    return ScanX86Code(image().Sub(section.m_Offset, section.m_Size), X86ScanMode(), [&](X86Rel32Candidate &c) {
        const uint32_t rva = uint32_t(section.m_Addr + c.field);
        if (!IsInLoadSegment(rva + c.relativeTarget()))
            return true;
        c.Keep();
        return KeepRel32(TypedRVA(rva));
    });
}

// ARM

bool DisassemblerElf::TypedRVA::ArmTarget(const ImageView &image, uint64_t op, uint16_t *compressedOp,
                                         uint32_t *relativeTarget) const
{
    uint32_t instruction;
    if (!image.Contains(op, OpSize()))
        return false;
    switch (m_ArmType) {
    case ARM_OFF8:
    case ARM_OFF11:
        instruction = image.U16(op);
        break;
    case ARM_OFF24:
        instruction = image.U32(op);
        break;
    case ARM_OFF25:
    case ARM_OFF21:
        instruction = (uint32_t(image.U16(op)) << 16) | image.U16(op + 2);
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
        // Only the offset is compared here; the relocation type is checked when the run is matched
        // below.
        if (entry.m_Offset == abs32Rvas()[0])
            break;
        if (!EmitBytes(program, entryAt(k), entryAt(k) + 8))
            return false;
    }
    // The list cannot fit in the table. Entries before k are already out, so only the remainder is
    // emitted.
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
    // With k = 2, n = 3 and m = 6, entries 0 and 1 went out as literals, the instruction covers
    // entries 2 to 4, and entry 5 follows as literal bytes.
    return program->PutElfArmRelocs() && EmitBytes(program, entryAt(k + n), end);
}

bool DisassemblerElf32ARM::ScanArmOnly(const ElfSection &section)
{
    const ImageView bytes = image().Sub(section.m_Offset, section.m_Size);
    const uint64_t end = bytes.size();
    // B and BL of any condition at the addresses an ARM instruction takes; one that does not
    // compress is left as bytes.
    for (uint64_t p = (4 - section.m_Addr % 4) % 4; p < end && end - p >= 4; p += 4) {
        if (((bytes.U32(p) >> 25) & 7) != 5)
            continue;
        const uint32_t rva = uint32_t(section.m_Addr + p);
        const TypedRVA rel32(rva, ARM_OFF24);
        uint16_t compressedOp;
        uint32_t relative;
        if (rel32.ArmTarget(bytes, p, &compressedOp, &relative) && IsInLoadSegment(rva + relative) &&
            !KeepRel32(rel32))
            return false;
    }
    return true;
}

bool DisassemblerElf32ARM::ScanRel32(const ElfSection &section)
{
    if (!IsInImage(section.m_Offset, section.m_Size))
        return false;
    // A Go program has no Thumb code: the halfwords that would read as Thumb branches are
    // parts of ARM instructions or data, and a false branch there hides the ARM one after it
    // (measured on the ARM Go program of the bench, 230346 -> 171781 bytes).
    if (revision() >= 2 && goProgram())
        return ScanArmOnly(section);
    const ImageView bytes = image().Sub(section.m_Offset, section.m_Size);
    const uint64_t end = bytes.size();

    // Whether an ARM-mode (32-bit, word) instruction may start at p: code alternates
    // between the halfword positions as the scan steps by 2.
    bool armMayStart = true;
    for (uint64_t p = 0; p < end;) {
        const uint64_t remaining = end - p;
        int32_t type = -1;
        if (remaining >= 3) {
            const uint16_t h = bytes.U16(p);
            if ((h & 0xF000) == 0xD000)
                type = ARM_OFF8;
            else if ((h & 0xF800) == 0xE000)
                type = ARM_OFF11;
        }
        bool nextFlag = armMayStart;
        if (type < 0) {
            nextFlag = !armMayStart;
            if (remaining >= 5) {
                const uint16_t h1 = bytes.U16(p);
                const uint16_t h2 = bytes.U16(p + 2);
                if (h1 >= 0xF000 && h1 < 0xF800 && (h2 & 0x8000))
                    type = (h2 & 0x5000) ? ARM_OFF25 : ARM_OFF21;
                else if (armMayStart && ((bytes.U32(p) >> 25) & 7) == 5)
                    type = ARM_OFF24;
            }
        }
        if (type < 0) {
            p += 2;
            armMayStart = nextFlag;
            continue;
        }

        const uint32_t rva = uint32_t(section.m_Addr + p);
        const TypedRVA rel32(rva, uint16_t(type));
        uint16_t compressedOp;
        uint32_t relative;
        if (!rel32.ArmTarget(bytes, p, &compressedOp, &relative))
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
