#include "delta/executable/disassemblerelf.h"

#include <algorithm>
#include <string>

#include "delta/executable/callsites.h"
#include "log/log.h"

namespace delta {

namespace {

// The bases the second revision counts addresses from.
constexpr uint32_t kGotSlot = 0;

constexpr uint16_t kMachineX86 = 3;
constexpr uint16_t kMachineX64 = 62;
constexpr uint64_t kX64Relative = 8; // R_X86_64_RELATIVE, no symbol

bool Maps(const ElfSegment &s, uint32_t rva)
{
    return rva >= s.m_Vaddr && rva - s.m_Vaddr < s.m_MemSize && rva - s.m_Vaddr < s.m_FileSize;
}

// The end of the addresses the header maps to file bytes, saturated.
uint64_t MappedEnd(const ElfSegment &s)
{
    const uint64_t size = std::min(s.m_MemSize, s.m_FileSize);
    return s.m_Vaddr + size < s.m_Vaddr ? UINT64_MAX : s.m_Vaddr + size;
}

// How far an ARM branch reaches at most that the second revision takes for one within a
// function.
constexpr uint32_t kLocalArmBranch = 16 * 1024;

} // namespace

bool DisassemblerElf::EmitInstruction(DisassembledProgram *program, const TypedRVA &rel32, uint32_t targetRva) const
{
    if (rel32.isAbsolute()) {
        Label *label = program->Abs32LabelFor(image().U32(Rel32Offset(rel32)));
        return label && program->PutAddr32(label);
    }
    if (rel32.isGotRelative()) {
        Label *label = program->Abs32LabelFor(m_Got + image().U32(Rel32Offset(rel32)));
        return label && program->PutBaseRel32(kGotSlot, label);
    }
    if (!rel32.isArm())
        return program->PutRel32To(targetRva);
    uint16_t compressedOp;
    Rel32Target(rel32, &compressedOp);
    // A branch within a function keeps its bytes when code elsewhere moves, and its target,
    // referenced from a few places nearby, makes a label the new program rarely matches:
    // kept as bytes, whatever its count (esbuild ARM 257058 -> 244317 bytes).
    const uint8_t *bytes = Rel32Bytes(rel32);
    if (!bytes)
        return false;
    if (revision() >= 2 && targetRva - rel32.rva() + kLocalArmBranch < 2 * kLocalArmBranch)
        return program->PutBytes(bytes, rel32.OpSize());
    return program->PutRel32ArmTo(compressedOp, targetRva, bytes, rel32.OpSize());
}

uint64_t DisassemblerElf::Rel32Offset(const TypedRVA &rel32) const
{
    // The scan put the reference at sh_addr + (position - sh_offset).
    const ElfSection &section = m_Sections[rel32.section()];
    return section.m_Offset + uint32_t(rel32.rva() - uint32_t(section.m_Addr));
}

const uint8_t *DisassemblerElf::Rel32Bytes(const TypedRVA &rel32) const
{
    return image().Bytes(Rel32Offset(rel32), rel32.OpSize());
}

uint32_t DisassemblerElf::Rel32Target(const TypedRVA &rel32, uint16_t *compressedOp) const
{
    const uint64_t op = Rel32Offset(rel32);
    if (!rel32.isArm())
        return image().U32(op) + 4;
    // The scan kept only branches that compress, from these same bytes.
    uint16_t op16 = 0;
    uint32_t relative = 0;
    rel32.ArmTarget(image(), op, &op16, &relative);
    if (compressedOp)
        *compressedOp = op16;
    return relative;
}

DisassemblerElf::DisassemblerElf(const uint8_t *start, size_t length)
    : Disassembler(start, length)
{ }

bool DisassemblerElf::CheckElfHeaders(bool is64)
{
    m_HeadersOk = false;
    m_Is64 = is64;
    const uint64_t headerSize = is64 ? 64 : 52;
    if (length() < headerSize)
        return Reject("Too small");

    // Everything read below lies inside the checked header.
    const ImageView header = image().Sub(0, headerSize);
    if (header.U8(0) != 0x7F || header.U8(1) != 'E' || header.U8(2) != 'L' || header.U8(3) != 'F')
        return Reject("No Magic Number");
    const uint16_t type = header.U16(16);
    if (type != 2 && type != 3)
        return Reject("Not an executable file or shared library");
    m_PositionIndependent = type == 3;
    if (header.U16(18) != ElfMachine())
        return Reject("Not a supported architecture");
    if (header.U32(20) != 1)
        return Reject("Unknown file version");

    const uint64_t sectionSize = is64 ? 64 : 40;
    const uint64_t segmentSize = is64 ? 56 : 32;
    uint64_t phoff, shoff;
    uint32_t phnum, shnum;
    if (is64) {
        if (header.U16(58) != sectionSize)
            return Reject("Unexpected section header size");
        phoff = header.U64(32);
        shoff = header.U64(40);
        phnum = header.U16(56);
        shnum = header.U16(60);
    } else {
        if (header.U16(46) != sectionSize)
            return Reject("Unexpected section header size");
        phoff = header.U32(28);
        shoff = header.U32(32);
        phnum = header.U16(44);
        shnum = header.U16(48);
    }

    // A 64-bit offset with any of its upper 32 bits set is out of bounds as well.
    if ((shoff >> 32) != 0 || shoff >= length())
        return Reject("Out of bounds section header table offset");
    if (!IsInImage(shoff, sectionSize * shnum))
        return Reject("Out of bounds section header table");
    if ((phoff >> 32) != 0 || phoff >= length())
        return Reject("Out of bounds program header table offset");
    if (!IsInImage(phoff, segmentSize * phnum))
        return Reject("Out of bounds program header table");

    m_Sections.clear();
    m_Segments.clear();
    if (!m_Sections.resize(shnum, ElfSection()) || !m_Segments.resize(phnum, ElfSegment()))
        return Reject("Out of memory");
    for (uint32_t i = 0; i < shnum; ++i) {
        const ImageView p = image().Sub(shoff + sectionSize * i, sectionSize);
        ElfSection &s = m_Sections[i];
        s.m_Type = p.U32(4);
        if (is64) {
            s.m_Flags = p.U64(8);
            s.m_Addr = p.U64(16);
            s.m_Offset = p.U64(24);
            s.m_Size = p.U64(32);
            s.m_EntSize = p.U64(56);
        } else {
            s.m_Flags = p.U32(8);
            s.m_Addr = p.U32(12);
            s.m_Offset = p.U32(16);
            s.m_Size = p.U32(20);
            s.m_EntSize = p.U32(36);
        }
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        const ImageView p = image().Sub(phoff + segmentSize * i, segmentSize);
        ElfSegment &s = m_Segments[i];
        s.m_Type = p.U32(0);
        if (is64) {
            s.m_Offset = p.U64(8);
            s.m_Vaddr = p.U64(16);
            s.m_FileSize = p.U64(32);
            s.m_MemSize = p.U64(40);
        } else {
            s.m_Offset = p.U32(4);
            s.m_Vaddr = p.U32(8);
            s.m_FileSize = p.U32(16);
            s.m_MemSize = p.U32(20);
        }
    }

    m_MappedFrom = m_MappedTo = 0;

    // The image ends with the last byte any header claims. Sums saturate rather than
    // wrap, so a hostile size cannot shrink the image.
    auto end = [](uint64_t offset, uint64_t size) { return offset + size < offset ? UINT64_MAX : offset + size; };
    uint64_t imageEnd = std::max(end(shoff, sectionSize * shnum), end(phoff, segmentSize * phnum));
    for (const ElfSection &s : m_Sections) {
        if (s.m_Type != ELF_SHT_NOBITS)
            imageEnd = std::max(imageEnd, end(s.m_Offset, s.m_Size));
    }
    for (const ElfSegment &s : m_Segments)
        imageEnd = std::max(imageEnd, end(s.m_Offset, s.m_FileSize));
    ClampLength(imageEnd);

    m_HeadersOk = true;
    return Accept();
}

bool DisassemblerElf::FindMapping(uint32_t rva) const
{
    uint32_t k = 0;
    while (k < m_Segments.size() && !Maps(m_Segments[k], rva))
        ++k;
    if (k == m_Segments.size())
        return false;
    // Narrowed to the side of rva of every earlier header, none of which maps rva.
    uint64_t from = m_Segments[k].m_Vaddr;
    uint64_t to = MappedEnd(m_Segments[k]);
    for (uint32_t j = 0; j < k; ++j) {
        if (MappedEnd(m_Segments[j]) <= rva)
            from = std::max(from, MappedEnd(m_Segments[j]));
        else
            to = std::min(to, m_Segments[j].m_Vaddr);
    }
    m_MappedFrom = from;
    m_MappedTo = to;
    m_MappedShift = m_Segments[k].m_Offset - m_Segments[k].m_Vaddr;
    return true;
}

bool DisassemblerElf::IsInLoadSegment(uint32_t address) const
{
    for (const ElfSegment &s : m_Segments) {
        if (s.m_Type == ELF_PT_LOAD && address >= s.m_Vaddr && address - s.m_Vaddr < s.m_MemSize)
            return true;
    }
    return false;
}

bool DisassemblerElf::EmitBytes(DisassembledProgram *program, uint64_t from, uint64_t to)
{
    if (from >= to)
        return true;
    const uint8_t *bytes = image().Bytes(from, to - from);
    if (!bytes || to - from > UINT32_MAX)
        return false;
    return program->PutBytes(bytes, uint32_t(to - from));
}

bool DisassemblerElf::ReadRel(uint64_t offset, ElfRel *entry) const
{
    return image().ReadU32(offset, &entry->m_Offset) && image().ReadU32(offset + 4, &entry->m_Info);
}

bool DisassemblerElf::BuildProgram(DisassembledProgram *program)
{
    if (!m_HeadersOk)
        return false;
    program->setImageBase(0);
    if (CollectReferences() && (!CollectAbs32Rvas() || !CollectRel32Rvas()))
        return false;
    uint64_t rel32References = m_Rel32Rvas.size();
    if (program->wantsTrimmedLabels()) {
        // Trimming keeps few of the many ARM branch targets: a dry run of the emission
        // counts them first, so that the program holds only the branches that keep theirs.
        DisassembledProgram dryRun(program->kind(), DisassembledProgram::REL32_TARGETS_ONLY);
        if (!dryRun.ReserveRel32Targets(rel32References) || !EmitFile(&dryRun)
            || !program->KeepLabelsTrimmingKeeps(&dryRun))
            return false;
        if (program->rel32Trimmed())
            rel32References = program->keptRel32References();
    }
    const uint64_t references = uint64_t(m_Abs32Rvas.size()) + rel32References;
    if (!program->ReserveInstructions(2 * (references + m_Sections.size()) + 1)
        || !program->ReserveRel32Targets(rel32References) || !EmitFile(program)
        || !program->ResolveRel32Targets())
        return false;
    program->NumberLabels();
    return true;
}

bool DisassemblerElf::CollectAbs32Rvas()
{
    m_Abs32Rvas.clear();
    // The tables the second revision reads apart, which the scans below leave alone.
    FindUnwindTables();
    FindGoFunctionTable();
    FindGoTypeLinks();
    for (const ElfSection &section : m_Sections) {
        if (section.m_Type == ELF_SHT_RELA && revision() >= 2 && m_Is64 && ElfMachine() == kMachineX64) {
            if (!CollectRelaAbs32Rvas(section))
                return false;
            continue;
        }
        if (section.m_Type != ELF_SHT_REL)
            continue;
        // Entries are read 8 bytes apart whatever the entry size says. An entry size of
        // 0 counts as an empty table instead of dividing by zero.
        const uint64_t count = section.m_EntSize ? section.m_Size / section.m_EntSize : 0;
        if (count > length() / 8 || !IsInImage(section.m_Offset, count * 8))
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            ElfRel entry;
            ReadRel(section.m_Offset + 8 * i, &entry);
            uint32_t rva;
            if (!RelocationToRva(entry, &rva))
                continue;
            uint64_t offset;
            if (!RvaToFileOffset(rva, &offset))
                continue;
            if (InCodeOrData(offset) && !m_Abs32Rvas.push_back(rva))
                return false;
        }
    }
    if (revision() >= 2 && !m_PositionIndependent && m_Abs32Rvas.empty() && !CollectDataPointers())
        return false;
    std::sort(m_Abs32Rvas.begin(), m_Abs32Rvas.end());
    if (revision() >= 2) {
        // Two tables may name one slot, and a hostile one slots that overlap: each slot is
        // taken once, and one that overlaps the slot before it not at all.
        size_t kept = 0;
        for (size_t i = 0; i < m_Abs32Rvas.size(); ++i) {
            if (kept == 0 || m_Abs32Rvas[i] - m_Abs32Rvas[kept - 1] >= 4)
                m_Abs32Rvas[kept++] = m_Abs32Rvas[i];
        }
        m_Abs32Rvas.resize(kept, 0);
    }
    return true;
}

bool DisassemblerElf::InCodeOrData(uint64_t offset) const
{
    for (const ElfSection &s : m_Sections) {
        const bool holds = s.m_Type == ELF_SHT_PROGBITS || s.m_Type == ELF_SHT_REL ||
                           (revision() >= 2 && (s.m_Type == ELF_SHT_INIT_ARRAY || s.m_Type == ELF_SHT_FINI_ARRAY));
        if (holds && offset >= s.m_Offset && offset - s.m_Offset < s.m_Size)
            return true;
    }
    return false;
}

bool DisassemblerElf::CollectRelaAbs32Rvas(const ElfSection &section)
{
    // Entries of 24 bytes: offset, info and addend, 64 bits each. A relative relocation's slot
    // holds the address it points to, which the second revision carries as a reference when
    // it fits in 32 bits.
    constexpr uint64_t kEntry = 24;
    const uint64_t count = section.m_Size / kEntry;
    if (section.m_EntSize != kEntry || count > length() / kEntry || !IsInImage(section.m_Offset, count * kEntry))
        return true;
    for (uint64_t i = 0; i < count; ++i) {
        const ImageView entry = image().Sub(section.m_Offset + kEntry * i, kEntry);
        const uint64_t where = entry.U64(0), info = entry.U64(8);
        if (info != kX64Relative || (where >> 32) != 0)
            continue;
        uint64_t offset, value;
        if (!RvaToFileOffset(uint32_t(where), &offset) || !image().ReadU64(offset, &value) || (value >> 32) != 0)
            continue;
        if (InCodeOrData(offset) && !m_Abs32Rvas.push_back(uint32_t(where)))
            return false;
    }
    return true;
}

bool DisassemblerElf::IsInCode(uint32_t address) const
{
    constexpr uint64_t kExecutable = 4; // SHF_EXECINSTR
    for (const ElfSection &s : m_Sections) {
        if (s.m_Type == ELF_SHT_PROGBITS && (s.m_Flags & kExecutable) && address >= s.m_Addr &&
            address - s.m_Addr < s.m_Size)
            return true;
    }
    return false;
}

void DisassemblerElf::FindJumpTables()
{
    m_JumpTables.clear();
    if (revision() < 2 || (ElfMachine() != kMachineX64 && ElfMachine() != kMachineX86))
        return;
    constexpr uint64_t kExecutable = 4;
    for (const TypedRVA &rel32 : m_Rel32Rvas) {
        if (rel32.isArm() || (!rel32.isGotRelative() && ElfMachine() != kMachineX64))
            continue;
        const uint32_t value = image().U32(Rel32Offset(rel32));
        const uint32_t table = rel32.isGotRelative() ? m_Got + value : rel32.rva() + value + 4;
        if (table % 4 != 0)
            continue;
        for (uint32_t i = 0; i < m_Sections.size(); ++i) {
            const ElfSection &s = m_Sections[i];
            if (s.m_Type != ELF_SHT_PROGBITS || (s.m_Flags & kExecutable) || int32_t(i) == m_EhFrame ||
                int32_t(i) == m_EhFrameHdr || table < s.m_Addr || table - s.m_Addr >= s.m_Size ||
                !IsInImage(s.m_Offset, s.m_Size))
                continue;
            if (!m_JumpTables.push_back((s.m_Offset + (table - s.m_Addr)) | (rel32.isGotRelative() ? 1 : 0)))
                return;
            break;
        }
    }
    std::sort(m_JumpTables.begin(), m_JumpTables.end());
    m_JumpTables.resize(size_t(std::unique(m_JumpTables.begin(), m_JumpTables.end()) - m_JumpTables.begin()), 0);
}

bool DisassemblerElf::EmitJumpTable(DisassembledProgram *program, const ElfSection &section, uint64_t c,
                                    uint64_t limit, bool fromGot, uint64_t *entries)
{
    const uint32_t table = uint32_t(section.m_Addr + (c - section.m_Offset));
    uint64_t n = 0;
    while (limit - c >= 4 * (n + 1)) {
        const uint32_t value = image().U32(c + 4 * n);
        if (!IsInCode(fromGot ? m_Got + value : table + value))
            break;
        ++n;
    }
    *entries = n;
    if (n == 0)
        return true;
    if (!fromGot && !program->PutOrigin(table))
        return false;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t value = image().U32(c + 4 * i);
        if (fromGot) {
            Label *label = program->Abs32LabelFor(m_Got + value);
            if (!label || !program->PutBaseRel32(kGotSlot, label))
                return false;
        } else if (!program->PutOriginRel32To(table + value)) {
            return false;
        }
    }
    return true;
}

bool DisassemblerElf::ImageRange(uint64_t *low, uint64_t *high) const
{
    *low = UINT64_MAX;
    *high = 0;
    for (const ElfSegment &s : m_Segments) {
        if (s.m_Type == ELF_PT_LOAD && s.m_MemSize) {
            *low = std::min(*low, s.m_Vaddr);
            *high = std::max(*high, s.m_Vaddr + s.m_MemSize < s.m_Vaddr ? UINT64_MAX : s.m_Vaddr + s.m_MemSize);
        }
    }
    *low = std::max<uint64_t>(*low, 0x10000);
    return *low < *high && *high <= UINT32_MAX;
}

bool DisassemblerElf::CollectDataPointers()
{
    // A position-dependent executable without relocations (a static Go program) holds its
    // pointers as plain addresses: every aligned word of its data whose value lies in the
    // loaded image, above the first 64 KiB (small numbers are no addresses), is taken as
    // one. ARM code keeps its addresses in literal pools among the instructions: there the
    // words of the code are taken too, and of its data only those that are no code address
    // (measured on the ARM Go program of the bench: code words pay, data words that address
    // code cost more as labels, the other data words pay once the scan finds ARM code only,
    // 175030 -> 171781 bytes).
    const bool arm = ElfMachine() != kMachineX86 && ElfMachine() != kMachineX64;
    uint64_t low, high;
    if (!ImageRange(&low, &high))
        return true;
    constexpr uint64_t kAllocated = 2, kExecutable = 4;
    const uint64_t word = m_Is64 ? 8 : 4;
    for (uint32_t i = 0; i < m_Sections.size(); ++i) {
        const ElfSection &s = m_Sections[i];
        const bool code = (s.m_Flags & kExecutable) != 0;
        if (s.m_Type != ELF_SHT_PROGBITS || !(s.m_Flags & kAllocated) || (code && !arm) ||
            int32_t(i) == m_EhFrame || int32_t(i) == m_EhFrameHdr || int32_t(i) == m_GoFunctionTable ||
            int32_t(i) == m_GoTypeLinks ||
            !IsInImage(s.m_Offset, s.m_Size) || (s.m_Addr >> 32) != 0)
            continue;
        const uint64_t first = (word - s.m_Addr % word) % word;
        for (uint64_t at = first; at < s.m_Size && s.m_Size - at >= word; at += word) {
            const ImageView p = image().From(s.m_Offset + at);
            const uint32_t value = p.U32(0);
            if (value < low || value >= high || (m_Is64 && p.U32(4) != 0))
                continue;
            if (arm && !code && IsInCode(value))
                continue;
            if (!m_Abs32Rvas.push_back(uint32_t(s.m_Addr + at)))
                return false;
        }
    }
    return true;
}

void DisassemblerElf::FindGoFunctionTable()
{
    m_GoFunctionTable = -1;
    if (revision() < 2)
        return;
    for (uint32_t i = 0; i < m_Sections.size() && i < 0x7FFFFFFF; ++i) {
        const ElfSection &s = m_Sections[i];
        if (s.m_Type != ELF_SHT_PROGBITS || !IsInImage(s.m_Offset, s.m_Size) ||
            (s.m_Addr >> 32) != 0)
            continue;
        if (IsGoFunctionTable(image().Sub(s.m_Offset, s.m_Size))) {
            m_GoFunctionTable = int32_t(i);
            return;
        }
    }
}

void DisassemblerElf::FindGoTypeLinks()
{
    m_GoTypeLinks = -1;
    if (m_GoFunctionTable < 0)
        return;
    constexpr uint64_t kAllocated = 2, kExecutable = 4;
    const ElfSection &table = m_Sections[m_GoFunctionTable];
    // The sections just after and just before the table by address, both read-only data.
    int32_t after = -1, before = -1;
    for (uint32_t i = 0; i < m_Sections.size() && i < 0x7FFFFFFF; ++i) {
        const ElfSection &s = m_Sections[i];
        if (s.m_Type != ELF_SHT_PROGBITS || int32_t(i) == m_GoFunctionTable || s.m_Size == 0)
            continue;
        if (s.m_Addr >= table.m_Addr + table.m_Size && (after < 0 || s.m_Addr < m_Sections[after].m_Addr))
            after = int32_t(i);
        if (s.m_Addr + s.m_Size <= table.m_Addr && (before < 0 || s.m_Addr > m_Sections[before].m_Addr))
            before = int32_t(i);
    }
    if (after < 0 || before < 0)
        return;
    const ElfSection &links = m_Sections[after], &types = m_Sections[before];
    const auto readOnlyData = [&](const ElfSection &s) {
        return (s.m_Flags & (kAllocated | kExecutable | 1)) == kAllocated && IsInImage(s.m_Offset, s.m_Size) &&
               (s.m_Addr >> 32) == 0 && (s.m_Addr + s.m_Size) >> 32 == 0;
    };
    if (!readOnlyData(links) || !readOnlyData(types) || links.m_Size % 4 != 0 || links.m_Addr % 4 != 0)
        return;
    // Every entry a 4-byte aligned offset inside the data before, or it is not the table.
    for (uint64_t at = 0; at < links.m_Size; at += 4) {
        const uint32_t offset = image().U32(links.m_Offset + at);
        if (offset % 4 != 0 || offset >= types.m_Size)
            return;
    }
    m_GoTypeLinks = after;
    m_GoTypes = uint32_t(types.m_Addr);
}

bool DisassemblerElf::EmitGoTypeLinks(DisassembledProgram *program, const ElfSection &section)
{
    if (!program->PutOrigin(uint32_t(section.m_Addr)) || !program->PutBase(kGoTypesSlot, m_GoTypes))
        return false;
    for (uint64_t at = section.m_Offset; at < section.m_Offset + section.m_Size; at += 4) {
        Label *label = program->Abs32LabelFor(m_GoTypes + image().U32(at));
        if (!label || !program->PutBaseRel32(kGoTypesSlot, label))
            return false;
    }
    return true;
}

bool DisassemblerElf::EmitGoFunctionTable(DisassembledProgram *program, const ElfSection &section)
{
    uint64_t text = UINT64_MAX;
    constexpr uint64_t kExecutable = 4;
    for (const ElfSection &s : m_Sections) {
        if (s.m_Type == ELF_SHT_PROGBITS && (s.m_Flags & kExecutable))
            text = std::min(text, s.m_Addr);
    }
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    if (!program->PutOrigin(uint32_t(section.m_Addr)))
        return false;
    if (text > UINT32_MAX)
        return EmitBytes(program, start, end);
    return EmitGoFunctionTableAt(program, start, end, uint32_t(section.m_Addr), uint32_t(text));
}

void DisassemblerElf::FindUnwindTables()
{
    constexpr uint32_t kEhFrameSegment = 0x6474E550; // PT_GNU_EH_FRAME
    m_EhFrameHdr = m_EhFrame = -1;
    m_CallSiteTables.clear();
    m_CallSiteSection = -1;
    if (revision() < 2 || (ElfMachine() != kMachineX64 && ElfMachine() != kMachineX86))
        return;
    const ElfSegment *header = nullptr;
    for (const ElfSegment &s : m_Segments) {
        if (s.m_Type == kEhFrameSegment)
            header = &s;
    }
    if (!header)
        return;
    for (uint32_t i = 0; i < m_Sections.size() && i < 0x7FFFFFFF; ++i) {
        const ElfSection &s = m_Sections[i];
        if (s.m_Type == ELF_SHT_PROGBITS && s.m_Offset == header->m_Offset && s.m_Addr == header->m_Vaddr &&
            s.m_Size >= 12 && IsInImage(s.m_Offset, s.m_Size))
            m_EhFrameHdr = int32_t(i);
    }
    if (m_EhFrameHdr < 0)
        return;
    // Version 1, .eh_frame's address pc-relative in 4 signed bytes.
    const ElfSection &hdr = m_Sections[m_EhFrameHdr];
    const ImageView p = image().From(hdr.m_Offset);
    if (p.U8(0) != 1 || p.U8(1) != 0x1B)
        return;
    const uint32_t frame = uint32_t(hdr.m_Addr) + 4 + p.U32(4);
    for (uint32_t i = 0; i < m_Sections.size() && i < 0x7FFFFFFF; ++i) {
        const ElfSection &s = m_Sections[i];
        if (s.m_Type == ELF_SHT_PROGBITS && uint32_t(s.m_Addr) == frame && (s.m_Addr >> 32) == 0 &&
            int32_t(i) != m_EhFrameHdr && IsInImage(s.m_Offset, s.m_Size))
            m_EhFrame = int32_t(i);
    }
    FindCallSiteTables();
}

void DisassemblerElf::FindCallSiteTables()
{
    m_CallSiteTables.clear();
    m_CallSiteSection = -1;
    if (m_EhFrame < 0)
        return;
    // The FDEs whose CIE gives their addresses and their exception table's, pc-relative in 4
    // signed bytes (0x1B both): pc_begin, pc_range, the augmentation data's length (one
    // byte), then the table's address.
    const ElfSection &frame = m_Sections[m_EhFrame];
    const uint64_t start = frame.m_Offset, end = start + frame.m_Size;
    uint64_t c = start, cieAt = UINT64_MAX;
    uint8_t fdeEncoding = 0xFF, lsdaEncoding = 0xFF;
    while (end - c >= 8) {
        const uint32_t length = image().U32(c);
        if (length == 0 || length == 0xFFFFFFFF || length > end - c - 4 || length < 4)
            break;
        const uint64_t next = c + 4 + length;
        const uint32_t id = image().U32(c + 4);
        if (id == 0 || length < 8 || id > c + 4 - start) {
            c = next;
            continue;
        }
        const uint64_t cie = c + 4 - id;
        if (cie != cieAt) {
            cieAt = cie;
            const uint64_t cieLength = image().U32(cie);
            fdeEncoding = cieLength >= 4 && cieLength <= end - cie - 4 && image().U32(cie + 4) == 0
                              ? FdeEncoding(cie, cie + 4 + cieLength, &lsdaEncoding)
                              : 0xFF;
        }
        const uint64_t field = c + 17;
        if (fdeEncoding == 0x1B && lsdaEncoding == 0x1B && next - c >= 21 && image().U8(c + 16) >= 4 &&
            image().U8(c + 16) < 0x80 && field + 4 <= next) {
            const uint32_t value = image().U32(field);
            uint64_t offset;
            if (value != 0 && RvaToFileOffset(uint32_t(frame.m_Addr + (field - start)) + value, &offset) &&
                !m_CallSiteTables.push_back(offset))
                return;
        }
        c = next;
    }
    std::sort(m_CallSiteTables.begin(), m_CallSiteTables.end());
    m_CallSiteTables.resize(
        size_t(std::unique(m_CallSiteTables.begin(), m_CallSiteTables.end()) - m_CallSiteTables.begin()), 0);
    if (m_CallSiteTables.empty())
        return;
    // The section that holds the first: the exception tables lie together.
    constexpr uint64_t kExecutable = 4;
    const uint64_t first = m_CallSiteTables[0];
    for (uint32_t i = 0; i < m_Sections.size() && i < 0x7FFFFFFF; ++i) {
        const ElfSection &s = m_Sections[i];
        if (s.m_Type == ELF_SHT_PROGBITS && !(s.m_Flags & kExecutable) && int32_t(i) != m_EhFrame &&
            int32_t(i) != m_EhFrameHdr && first >= s.m_Offset && first - s.m_Offset < s.m_Size &&
            IsInImage(s.m_Offset, s.m_Size)) {
            m_CallSiteSection = int32_t(i);
            return;
        }
    }
}

bool DisassemblerElf::EmitCallSiteTables(DisassembledProgram *program, const ElfSection &section)
{
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    if (!IsInImage(start, section.m_Size) || !program->PutOrigin(uint32_t(section.m_Addr)))
        return false;
    const ImageView bytes = image().Sub(start, section.m_Size);
    const auto uleb = [&](uint64_t *at, uint64_t *value) {
        *value = 0;
        for (unsigned i = 0; i < 10; ++i) {
            uint8_t b;
            if (!bytes.ReadU8(*at, &b))
                return false;
            ++*at;
            *value |= uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    NoThrowVector<uint32_t> values;
    uint64_t c = 0;
    // Tables that fail to read may overlap one another; the bytes read for them are bounded
    // so that hostile headers cannot make the work grow with their number times the size.
    uint64_t budget = 4 * section.m_Size + 4096;
    for (uint64_t lsda : m_CallSiteTables) {
        if (lsda < start + c || lsda >= end)
            continue;
        // The header: no base for the landing pads (0xFF), the type table's encoding and
        // unless omitted its offset, the call sites' encoding (ULEB128) and their length.
        uint64_t p = lsda - start, skipped, length;
        uint8_t types = 0, sites = 0;
        if (bytes.U8(p) != 0xFF || !bytes.ReadU8(p + 1, &types))
            continue;
        p += 2;
        if ((types != 0xFF && !uleb(&p, &skipped)) || !bytes.ReadU8(p++, &sites) || sites != 0x01 ||
            !uleb(&p, &length) || length == 0 || length > UINT32_MAX || !bytes.Contains(p, length))
            continue;
        if (length > budget)
            break;
        budget -= length;
        values.clear();
        if (!EncodeCallSites(bytes.Sub(p, length), &values))
            continue;
        if (!EmitBytes(program, start + c, start + p) ||
            !program->PutCallSites(bytes.Bytes(p, length), uint32_t(length)))
            return false;
        c = p + length;
    }
    return EmitBytes(program, start + c, end);
}

bool DisassemblerElf::EmitTableAddress(DisassembledProgram *program, uint64_t offset, uint32_t target,
                                       bool (DisassembledProgram::*put)(uint32_t))
{
    if (!IsInLoadSegment(target))
        return EmitBytes(program, offset, offset + 4);
    return (program->*put)(target);
}

bool DisassemblerElf::EmitEhFrameHdr(DisassembledProgram *program, const ElfSection &section)
{
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    const uint32_t address = uint32_t(section.m_Addr);
    if (!program->PutOrigin(address))
        return false;
    const ImageView p = image().From(start);
    // The sorted search table: a count in 4 unsigned bytes, then pairs of addresses counted
    // from the table's start in 4 signed bytes (the function's, its FDE's).
    if (p.U8(2) != 0x03 || p.U8(3) != 0x3B)
        return EmitBytes(program, start, end);
    const uint64_t count = p.U32(8);
    if (count > (section.m_Size - 12) / 8)
        return EmitBytes(program, start, end);
    if (!EmitBytes(program, start, start + 12))
        return false;
    uint64_t c = start + 12;
    for (uint64_t i = 0; i < 2 * count; ++i, c += 4) {
        if (!EmitTableAddress(program, c, address + image().U32(c),
                              &DisassembledProgram::PutOriginRel32To))
            return false;
    }
    return EmitBytes(program, c, end);
}

uint8_t DisassemblerElf::FdeEncoding(uint64_t cie, uint64_t end, uint8_t *lsdaEncoding) const
{
    if (lsdaEncoding)
        *lsdaEncoding = 0xFF;
    // After the length and the CIE id: version, augmentation string, code and data
    // alignment, return register, and with "z" the augmentation data the string names.
    uint64_t p = cie + 8;
    if (p >= end)
        return 0xFF;
    const uint8_t version = image().U8(p++);
    const uint64_t augmentation = p;
    while (p < end && image().U8(p))
        ++p;
    if (p >= end)
        return 0xFF;
    const uint64_t augmentationEnd = p++;
    const auto skipLeb = [&]() {
        while (p < end && (image().U8(p) & 0x80))
            ++p;
        ++p;
    };
    skipLeb();
    skipLeb();
    if (version == 1)
        ++p;
    else
        skipLeb();
    if (augmentationEnd == augmentation || image().U8(augmentation) != 'z')
        return 0xFF;
    skipLeb(); // the augmentation data's length
    for (uint64_t a = augmentation + 1; a < augmentationEnd && p < end; ++a) {
        switch (image().U8(a)) {
        case 'R':
            return image().U8(p);
        case 'L':
            if (lsdaEncoding)
                *lsdaEncoding = image().U8(p);
            ++p;
            break;
        case 'P': {
            // Only the pc-relative and absolute 4-byte encodings are read past.
            const uint8_t encoding = image().U8(p++);
            if ((encoding & 0x0F) != 0x0B && (encoding & 0x0F) != 0x03 && encoding != 0x00)
                return 0xFF;
            p += encoding == 0x00 ? (m_Is64 ? 8 : 4) : 4;
            break;
        }
        case 'S':
        case 'B':
            break;
        default:
            return 0xFF;
        }
    }
    return 0xFF;
}

bool DisassemblerElf::EmitEhFrame(DisassembledProgram *program, const ElfSection &section)
{
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    const uint32_t address = uint32_t(section.m_Addr);
    if (!program->PutOrigin(address))
        return false;
    // Records one after another: a length in 4 bytes (0 ends the table), a CIE id of 0, or
    // for an FDE the distance back to its CIE, then the FDE's first address, pc-relative in 4
    // signed bytes when its CIE says so (0x1B).
    uint64_t c = start, cieAt = UINT64_MAX;
    uint8_t cieEncoding = 0xFF;
    while (end - c >= 8) {
        const uint32_t length = image().U32(c);
        if (length == 0 || length == 0xFFFFFFFF || length > end - c - 4 || length < 4)
            break;
        const uint64_t next = c + 4 + length;
        const uint32_t id = image().U32(c + 4);
        if (id == 0 || length < 8 || id > c + 4 - start) {
            if (!EmitBytes(program, c, next))
                return false;
            c = next;
            continue;
        }
        const uint64_t cie = c + 4 - id;
        if (cie != cieAt) {
            cieAt = cie;
            const uint64_t cieLength = image().U32(cie);
            cieEncoding = cieLength >= 4 && cieLength <= end - cie - 4 && image().U32(cie + 4) == 0
                              ? FdeEncoding(cie, cie + 4 + cieLength)
                              : 0xFF;
        }
        if (cieEncoding != 0x1B) {
            if (!EmitBytes(program, c, next))
                return false;
            c = next;
            continue;
        }
        // The distance back to the CIE grows with every FDE before: carried as the field's
        // address minus the CIE's, which stays where FDEs only move.
        const uint64_t field = c + 8;
        const uint32_t fieldRva = address + uint32_t(field - start);
        const uint32_t cieRva = address + uint32_t(cie - start);
        const bool back = IsInLoadSegment(cieRva);
        if (!EmitBytes(program, c, back ? c + 4 : field) ||
            (back && !program->PutBackRel32To(cieRva)) ||
            !EmitTableAddress(program, field, fieldRva + image().U32(field),
                              &DisassembledProgram::PutPcRel32To) ||
            !EmitBytes(program, field + 4, next))
            return false;
        c = next;
    }
    return EmitBytes(program, c, end);
}

void DisassemblerElf::LogUnrecognized(const ElfSection &section, const NoThrowVector<uint64_t> &absOffsets,
                                      uint32_t nextAbs) const
{
    if (nextAbs < absOffsets.size() && absOffsets[nextAbs] >= section.m_Offset &&
        absOffsets[nextAbs] < section.m_Offset + section.m_Size) {
        logMessage("Relocation address in unrecognized ELF section: " + std::to_string(section.m_Type),
                   LogLevel_DEBUG, "", 0);
    }
}

bool DisassemblerElf::EmitAbs32At(DisassembledProgram *program, uint64_t offset)
{
    uint32_t value;
    if (!image().ReadU32(offset, &value))
        return false;
    Label *label = program->Abs32LabelFor(value);
    return label && program->PutAddr32(label);
}

bool DisassemblerElf::EmitRelaSection(DisassembledProgram *program, const ElfSection &section)
{
    // The records' offsets name slots, and a relative record's addend the address its slot
    // points to: both move with the layout.
    constexpr uint64_t kEntry = 24;
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    if (!IsInImage(start, section.m_Size))
        return false;
    uint64_t c = start;
    if (section.m_EntSize == kEntry && m_Is64 && ElfMachine() == kMachineX64) {
        for (; end - c >= kEntry; c += kEntry) {
            const ImageView entry = image().Sub(c, kEntry);
            const uint64_t where = entry.U64(0), info = entry.U64(8), addend = entry.U64(16);
            if ((where >> 32) != 0) {
                if (!EmitBytes(program, c, c + kEntry))
                    return false;
                continue;
            }
            if (!EmitAbs32At(program, c) || !EmitBytes(program, c + 4, c + 16))
                return false;
            if (info == kX64Relative && (addend >> 32) == 0) {
                if (!EmitAbs32At(program, c + 16) || !EmitBytes(program, c + 20, c + 24))
                    return false;
            } else if (!EmitBytes(program, c + 16, c + 24)) {
                return false;
            }
        }
    }
    return EmitBytes(program, c, end);
}

bool DisassemblerElf::EmitSymbolTable(DisassembledProgram *program, const ElfSection &section)
{
    // A defined symbol's value is an address: it moves with the code and data around it.
    const uint64_t entrySize = m_Is64 ? 24 : 16;
    const uint64_t start = section.m_Offset, end = start + section.m_Size;
    if (!IsInImage(start, section.m_Size))
        return false;
    uint64_t c = start;
    if (section.m_EntSize == entrySize) {
        for (; end - c >= entrySize; c += entrySize) {
            const ImageView symbol = image().Sub(c, entrySize);
            const uint16_t index = symbol.U16(m_Is64 ? 6 : 14);
            const uint64_t valueAt = m_Is64 ? 8 : 4;
            const bool address = index != 0 && index < 0xFF00 && symbol.U32(valueAt) != 0 &&
                                 (!m_Is64 || symbol.U32(valueAt + 4) == 0);
            if (!address) {
                if (!EmitBytes(program, c, c + entrySize))
                    return false;
                continue;
            }
            if (!EmitBytes(program, c, c + valueAt) || !EmitAbs32At(program, c + valueAt) ||
                !EmitBytes(program, c + valueAt + 4, c + entrySize))
                return false;
        }
    }
    return EmitBytes(program, c, end);
}

bool DisassemblerElf::CollectRel32Rvas()
{
    m_Rel32Rvas.clear();
    // Room for one reference per 8 bytes of code, about what compiled ARM code has (x86 code
    // has fewer): doubling from a small start would copy tens of megabytes into fresh
    // memory on the way. Pages never reached are never touched.
    uint64_t code = 0;
    for (const ElfSection &section : m_Sections) {
        if (section.m_Type == ELF_SHT_PROGBITS && IsInImage(section.m_Offset, section.m_Size))
            code += section.m_Size;
    }
    if (!m_Rel32Rvas.reserve(std::min<uint64_t>(code / 8, NoThrowVector<TypedRVA>::kMaxElements)))
        return false;
    for (uint32_t i = 0; i < m_Sections.size(); ++i) {
        m_ScanSection = uint16_t(i); // e_shnum is 16 bits
        // The unwind tables hold addresses of their own kinds, not instructions.
        if (int32_t(i) == m_EhFrameHdr || int32_t(i) == m_EhFrame || int32_t(i) == m_GoFunctionTable ||
            int32_t(i) == m_GoTypeLinks || int32_t(i) == m_CallSiteSection)
            continue;
        if (m_Sections[i].m_Type == ELF_SHT_PROGBITS && !ScanRel32(m_Sections[i]))
            return false;
    }
    // Stable, so that references at one address keep their scan order everywhere. Code
    // sections usually come in address order, which leaves nothing to sort.
    const auto byRva = [](const TypedRVA &a, const TypedRVA &b) { return a.rva() < b.rva(); };
    if (!std::is_sorted(m_Rel32Rvas.begin(), m_Rel32Rvas.end(), byRva))
        std::stable_sort(m_Rel32Rvas.begin(), m_Rel32Rvas.end(), byRva);
    FindJumpTables();
    return !m_JumpTables.failed();
}

bool DisassemblerElf::EmitFile(DisassembledProgram *program)
{
    NoThrowVector<uint64_t> absOffsets;
    for (uint32_t rva : m_Abs32Rvas) {
        uint64_t offset;
        if (!RvaToFileOffset(rva, &offset) || !absOffsets.push_back(offset))
            return false;
    }
    for (const TypedRVA &rel32 : m_Rel32Rvas) {
        uint64_t offset;
        if (!Rel32FileOffset(rel32, &offset))
            return false;
    }

    uint64_t cursor = 0;
    uint32_t nextAbs = 0;
    uint32_t nextRel = 0;
    if (m_HaveGot && !program->PutBase(kGotSlot, m_Got))
        return false;
    for (uint32_t index = 0; index < m_Sections.size(); ++index) {
        const ElfSection &section = m_Sections[index];
        const uint64_t sectionEnd = section.m_Offset + section.m_Size;
        // Some toolchains give no-bits sections an offset past the end of the file, and
        // list sections that lie before it after it. Such a section holds no bytes and
        // leaves the cursor where it is, so the bytes up to the image's end are emitted
        // once, by the sections that follow and the last emission below.
        if (section.m_Type == ELF_SHT_NOBITS && section.m_Offset > length())
            continue;
        if (section.m_Offset > cursor && !EmitBytes(program, cursor, section.m_Offset))
            return false;
        cursor = section.m_Offset;
        // An unwind table with an abs32 reference inside is left to the general emission.
        const bool absInside = nextAbs < absOffsets.size() && absOffsets[nextAbs] < sectionEnd;
        const bool unwind = (int32_t(index) == m_EhFrameHdr || int32_t(index) == m_EhFrame) && !absInside;
        switch (section.m_Type) {
        case ELF_SHT_PROGBITS:
            if (int32_t(index) == m_GoFunctionTable && !absInside) {
                if (!EmitGoFunctionTable(program, section))
                    return false;
                cursor = sectionEnd;
                break;
            }
            if (int32_t(index) == m_GoTypeLinks && !absInside) {
                if (!EmitGoTypeLinks(program, section))
                    return false;
                cursor = sectionEnd;
                break;
            }
            if (int32_t(index) == m_CallSiteSection && !absInside) {
                if (!EmitCallSiteTables(program, section))
                    return false;
                cursor = sectionEnd;
                break;
            }
            if (unwind) {
                if (!(int32_t(index) == m_EhFrameHdr ? EmitEhFrameHdr(program, section)
                                                     : EmitEhFrame(program, section)))
                    return false;
                cursor = sectionEnd;
                break;
            }
            if (!EmitProgbits(program, section, absOffsets, &nextAbs, &nextRel))
                return false;
            cursor = sectionEnd;
            break;
        case ELF_SHT_REL:
            if (!ParseRelocationSection(section, program))
                return false;
            cursor = sectionEnd;
            break;
        case ELF_SHT_RELA:
        case ELF_SHT_DYNSYM:
        case ELF_SHT_SYMTAB:
            if (revision() < 2) {
                LogUnrecognized(section, absOffsets, nextAbs);
                break;
            }
            if (!(section.m_Type == ELF_SHT_RELA ? EmitRelaSection(program, section)
                                                 : EmitSymbolTable(program, section)))
                return false;
            cursor = sectionEnd;
            break;
        case ELF_SHT_INIT_ARRAY:
        case ELF_SHT_FINI_ARRAY:
            if (revision() >= 2) {
                if (!EmitProgbits(program, section, absOffsets, &nextAbs, &nextRel))
                    return false;
                cursor = sectionEnd;
                break;
            }
            // The first revision carries no reference there.
            while (nextAbs < absOffsets.size() && absOffsets[nextAbs] >= section.m_Offset
                && absOffsets[nextAbs] < sectionEnd) {
                logMessage("Skipping relocation entry for unsupported section: " + std::to_string(section.m_Type),
                    LogLevel_DEBUG, "", 0);
                ++nextAbs;
            }
            break;
        case ELF_SHT_NOBITS:
            while (nextAbs < absOffsets.size() && absOffsets[nextAbs] >= section.m_Offset
                && absOffsets[nextAbs] < sectionEnd) {
                logMessage("Skipping relocation entry for unsupported section: " + std::to_string(section.m_Type),
                    LogLevel_DEBUG, "", 0);
                ++nextAbs;
            }
            break;
        default:
            LogUnrecognized(section, absOffsets, nextAbs);
            break;
        }
    }
    if (!EmitBytes(program, cursor, length()))
        return false;
    return nextAbs == absOffsets.size();
}

bool DisassemblerElf::EmitProgbits(DisassembledProgram *program, const ElfSection &section,
    const NoThrowVector<uint64_t> &absOffsets, uint32_t *nextAbs, uint32_t *nextRel)
{
    const uint64_t start = section.m_Offset;
    if (!IsInImage(start, section.m_Size))
        return false;
    const uint64_t end = start + section.m_Size;
    if (!program->PutOrigin(uint32_t(section.m_Addr)))
        return false;

    // The file offset of the next reference, worked out once per reference (EmitFile has
    // made sure that every one has one).
    uint64_t offset = 0;
    uint32_t offsetOf = UINT32_MAX;
    const auto nextOffset = [&]() {
        if (offsetOf != *nextRel) {
            offsetOf = *nextRel;
            Rel32FileOffset(m_Rel32Rvas[*nextRel], &offset);
        }
        return offset;
    };
    uint64_t c = start;
    // The jump tables in this section, in order (none in the first revision).
    size_t nextTable = size_t(std::lower_bound(m_JumpTables.begin(), m_JumpTables.end(), start) - m_JumpTables.begin());
    for (;;) {
        while (*nextRel < m_Rel32Rvas.size() && nextOffset() < c)
            ++*nextRel;
        const bool haveAbs = *nextAbs < absOffsets.size();
        const uint64_t a = haveAbs ? absOffsets[*nextAbs] : UINT64_MAX;
        if (haveAbs && a < c)
            return false;
        while (nextTable < m_JumpTables.size() && (m_JumpTables[nextTable] & ~uint64_t(1)) < c)
            ++nextTable;
        const uint64_t t = nextTable < m_JumpTables.size() ? m_JumpTables[nextTable] & ~uint64_t(1) : UINT64_MAX;

        uint64_t stop = std::min(std::min(a, end), t);
        const TypedRVA *rel32 = nullptr;
        if (*nextRel < m_Rel32Rvas.size()) {
            const uint64_t r = nextOffset();
            if (r + 4 <= stop) {
                stop = r;
                rel32 = &m_Rel32Rvas[*nextRel];
            }
        }
        if (c < stop) {
            if (!EmitBytes(program, c, stop))
                return false;
            c = stop;
        }

        if (rel32) {
            const uint32_t target = uint32_t(section.m_Addr + (c - start)) + Rel32Target(*rel32);
            if (!EmitInstruction(program, *rel32, target))
                return false;
            c += rel32->OpSize();
            ++*nextRel;
        } else if (haveAbs && c == a && a < end) {
            uint32_t value;
            if (!image().ReadU32(c, &value))
                return false;
            Label *label = program->Abs32LabelFor(value);
            if (!label || !program->PutAbs32(label))
                return false;
            c += 4;
            ++*nextAbs;
        } else if (c == t && t < end) {
            // Up to the next reference or table, whichever comes first.
            uint64_t limit = std::min(a, end);
            if (*nextRel < m_Rel32Rvas.size())
                limit = std::min(limit, nextOffset());
            if (nextTable + 1 < m_JumpTables.size())
                limit = std::min(limit, m_JumpTables[nextTable + 1] & ~uint64_t(1));
            uint64_t entries = 0;
            if (!EmitJumpTable(program, section, c, std::max(limit, c), (m_JumpTables[nextTable] & 1) != 0, &entries))
                return false;
            c += 4 * entries;
            ++nextTable;
        } else {
            break;
        }
    }
    return EmitBytes(program, c, end);
}

} // namespace delta
