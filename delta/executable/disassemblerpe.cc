#include "delta/executable/disassemblerpe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "delta/executable/rel32scanner.h"
#include "log/log.h"

namespace delta {

namespace {

// Reasons for rejecting an image or failing a build. They are recorded, never shown.
const char kTooSmall[] = "Too small";
const char kNotMz[] = "Not MZ";
const char kBadPeOffset[] = "Bad offset to PE header";
const char kMisalignedPe[] = "Misaligned PE header";
const char kNoPeSignature[] = "no PE signature";
const char kOptionalPastEnd[] = "optional header past end of file";
const char kNoMagic[] = "optional header no magic";
const char kUnknownMagic[] = "unrecognized magic";
const char kOptionalTooShort[] = "optional header too short";
const char kDirectoryCount[] = "number of data directories inconsistent";
const char kDirectoryOutside[] = "data directory outside image";
const char kDirectoryTooBig[] = "data directory size too big";
const char kMalformedDirectory[] = "malformed data directory";
// The section table is not bounded by the header fields; one that does not fit is refused
// here rather than read past the end of the image.
const char kSectionTablePastEnd[] = "section table past end of file";
const char kNo64Bit[] = "64 bit executables are not supported by this disassembler";
const char kNo32Bit[] = "32 bit executables are not supported by this disassembler";
const char kResourceOnly[] = "Resource-only executables are not yet supported";
const char kRelocsOutside[] = ".relocs outside image";
const char kBadRelocsBlock[] = "unreasonable relocs block";
const char kRelocsBlockOutside[] = ".relocs block outside image";
const char kUnknownRelocType[] = "unknown type of reloc";
// Build failures for sections or references whose bytes lie beyond the image; the
// layout would otherwise make the emission read outside it.
const char kSectionOutside[] = "section outside image";
const char kReferenceOutside[] = "reference outside image";
const char kOutOfMemory[] = "out of memory";

constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSectionHeaderSize = 40;

} // namespace

// The flag fixes which width of image is accepted, which relocation type is expected and how
// instruction bytes are matched; m_Is64 holds what the image itself declares.
DisassemblerWin32::DisassemblerWin32(const uint8_t *start, size_t length, bool for64Bit)
    : Disassembler(start, length), m_For64Bit(for64Bit)
{ }

bool DisassemblerWin32::IsText(const Section &section)
{
    return std::memcmp(section.m_Name, ".text", 6) == 0; // ".text" and its terminating zero
}

bool DisassemblerWin32::ReadDataDirectory(
    uint64_t optionalAt, uint32_t directoriesOffset, uint32_t index, DataDirectory *directory)
{
    if (index >= m_NumberOfRvaAndSizes) {
        *directory = DataDirectory();
        return true;
    }
    // The entry's place within the optional header, which starts with the fixed fields.
    const uint64_t entry = uint64_t(directoriesOffset) + 8ull * index;
    if (entry + 8 > m_SizeOfOptionalHeader)
        return Reject(kDirectoryCount);
    const uint64_t at = optionalAt + entry;
    uint32_t rva = 0;
    uint32_t size = 0;
    if (!image().ReadU32(at, &rva) || !image().ReadU32(at + 4, &size))
        return Reject(kDirectoryOutside);
    if (size > m_SizeOfImage)
        return Reject(kDirectoryTooBig);
    directory->m_Rva = rva;
    directory->m_Size = size;
    return true;
}

bool DisassemblerWin32::ParseHeaders()
{
    m_HeadersOk = false;
    if (length() < 64)
        return Reject(kTooSmall);
    const ImageView &bytes = image();
    if (bytes.U8(0) != 'M' || bytes.U8(1) != 'Z')
        return Reject(kNotMz);

    const uint32_t peOffset = bytes.U32(60);
    if (peOffset == 0 || uint64_t(peOffset) + 24 >= length())
        return Reject(kBadPeOffset);
    if (peOffset % 8 != 0)
        return Reject(kMisalignedPe);
    if (bytes.U32(peOffset) != 0x00004550) // "PE\0\0"
        return Reject(kNoPeSignature);

    const ImageView fileHeader = bytes.Sub(peOffset + 4, 20);
    m_Machine = fileHeader.U16(0);
    m_NumberOfSections = fileHeader.U16(2);
    m_SizeOfOptionalHeader = fileHeader.U16(16);

    const uint64_t optionalAt = uint64_t(peOffset) + 24;
    if (optionalAt + m_SizeOfOptionalHeader >= length())
        return Reject(kOptionalPastEnd);
    if (m_SizeOfOptionalHeader < 2)
        return Reject(kNoMagic);
    const ImageView optional = bytes.Sub(optionalAt, m_SizeOfOptionalHeader);
    const uint16_t magic = optional.U16(0);
    uint32_t directoriesOffset = 0;
    if (magic == kMagicPe32Plus) {
        m_Is64 = true;
        directoriesOffset = 112;
    } else if (magic == kMagicPe32) {
        m_Is64 = false;
        directoriesOffset = 96;
    } else {
        return Reject(kUnknownMagic);
    }
    if (m_SizeOfOptionalHeader < directoriesOffset)
        return Reject(kOptionalTooShort);

    // Every field below lies inside the optional header, which lies inside the image.
    m_SizeOfCode = optional.U32(4);
    m_SizeOfInitializedData = optional.U32(8);
    m_SizeOfUninitializedData = optional.U32(12);
    m_BaseOfCode = optional.U32(20);
    if (m_Is64) {
        m_BaseOfData = 0;
        m_ImageBase = optional.U64(24);
    } else {
        m_BaseOfData = optional.U32(24);
        m_ImageBase = optional.U32(28);
    }
    m_SizeOfImage = optional.U32(56);
    m_NumberOfRvaAndSizes = optional.U32(directoriesOffset - 4);

    const struct
    {
        uint32_t index;
        DataDirectory *directory;
    } directories[] = {
        {0, &m_ExportTable},
        {1, &m_ImportTable},
        {2, &m_ResourceTable},
        {3, &m_ExceptionTable},
        {5, &m_BaseRelocationTable},
        {11, &m_BoundImportTable},
        {12, &m_ImportAddressTable},
        {13, &m_DelayImportDescriptor},
        {14, &m_ClrRuntimeHeader},
    };
    for (const auto &d : directories) {
        if (!ReadDataDirectory(optionalAt, directoriesOffset, d.index, d.directory))
            return Reject(kMalformedDirectory);
    }

    const uint64_t tableAt = optionalAt + m_SizeOfOptionalHeader;
    if (!IsInImage(tableAt, uint64_t(kSectionHeaderSize) * m_NumberOfSections))
        return Reject(kSectionTablePastEnd);
    m_Sections.clear();
    m_Sections.reserve(m_NumberOfSections);
    m_HasTextSection = false;
    uint64_t fileEnd = 0;
    for (uint32_t i = 0; i < m_NumberOfSections; ++i) {
        const ImageView header = bytes.Sub(tableAt + uint64_t(kSectionHeaderSize) * i, kSectionHeaderSize);
        Section section;
        for (unsigned k = 0; k < sizeof section.m_Name; ++k)
            section.m_Name[k] = header.U8(k);
        section.m_VirtualSize = header.U32(8);
        section.m_VirtualAddress = header.U32(12);
        section.m_SizeOfRawData = header.U32(16);
        section.m_PointerToRawData = header.U32(20);
        m_Sections.push_back(section);
        if (IsText(section))
            m_HasTextSection = true;
        fileEnd = std::max(fileEnd, uint64_t(section.m_PointerToRawData) + section.m_SizeOfRawData);
    }
    ClampLength(fileEnd);

    if (m_Is64 && !m_For64Bit)
        return Reject(kNo64Bit);
    if (!m_Is64 && m_For64Bit)
        return Reject(kNo32Bit);
    if (!m_HasTextSection)
        return Reject(kResourceOnly);
    m_HeadersOk = true;
    return Accept();
}

// Uses the first section whose virtual range holds the address. Fails, leaving *offset untouched,
// when the address has no bytes in the file.
bool DisassemblerWin32::RvaToFileOffset(uint32_t rva, uint64_t *offset) const
{
    for (const Section &section : m_Sections) {
        if (section.m_VirtualAddress <= rva && rva < uint64_t(section.m_VirtualAddress) + section.m_VirtualSize) {
            const uint32_t delta = rva - section.m_VirtualAddress;
            // The tail of a section beyond its raw data exists only in memory. With a virtual size
            // of 0x3000 and raw size of 0x2000, delta 0x2500 is inside the section but has no file
            // offset.
            if (delta >= section.m_SizeOfRawData)
                return false;
            *offset = uint64_t(section.m_PointerToRawData) + delta;
            return true;
        }
    }
    // Outside all sections, only these two addresses map, to the equal file offset; any other is
    // logged and fails.
    if (rva == 0 || rva == 2) {
        *offset = rva;
        return true;
    }
    logMessage("REACHED UNREACHABLE", LogLevel_ERROR, "", 0);
    return false;
}

bool DisassemblerWin32::ParseRelocs()
{
    m_Abs32Rvas.clear();
    const DataDirectory &dir = m_BaseRelocationTable;
    if (dir.m_Size == 0)
        return true;
    uint64_t start = 0;
    if (!RvaToFileOffset(dir.m_Rva, &start) || !IsInImage(start, dir.m_Size))
        return Reject(kRelocsOutside);
    if (dir.m_Size < 9)
        return true;

    const uint16_t wantedType = m_For64Bit ? 10 : 3;
    const uint64_t end = start + dir.m_Size;
    uint64_t block = start;
    for (;;) {
        // The loop condition below keeps 8 header bytes inside the directory.
        uint32_t page = 0;
        uint32_t blockSize = 0;
        if (!image().ReadU32(block, &page) || !image().ReadU32(block + 4, &blockSize))
            return Reject(kRelocsBlockOutside);
        if (blockSize < 8 || blockSize % 4 != 0)
            return Reject(kBadRelocsBlock);
        if (!IsInImage(block, blockSize))
            return Reject(kRelocsBlockOutside);
        const ImageView entries = image().Sub(block + 8, blockSize - 8);
        const uint32_t count = (blockSize - 8) / 2;
        for (uint32_t i = 0; i < count; ++i) {
            const uint16_t entry = entries.U16(2 * i);
            if (entry <= 0x0FFF)
                continue; // padding (type 0)
            if ((entry >> 12) != wantedType)
                return Reject(kUnknownRelocType);
            m_Abs32Rvas.push_back(page + (entry & 0x0FFFu));
        }
        block += blockSize;
        if (block > end || end - block < 8)
            break;
    }
    std::sort(m_Abs32Rvas.begin(), m_Abs32Rvas.end());
    return true;
}

// Repeatedly the section with the lowest PointerToRawData at or after a cursor, ties in
// table order, skipping empty ones; a stable sort gives that order in one pass.
std::vector<size_t> DisassemblerWin32::SectionsInFileOrder() const
{
    std::vector<size_t> sorted;
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        if (m_Sections[i].m_SizeOfRawData != 0)
            sorted.push_back(i);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
        [this](size_t a, size_t b) { return m_Sections[a].m_PointerToRawData < m_Sections[b].m_PointerToRawData; });
    std::vector<size_t> order;
    uint64_t cursor = 0;
    for (size_t i : sorted) {
        const Section &section = m_Sections[i];
        // With raw data at 0x400 of size 0x200, the cursor is 0x600, so a section at 0x500 is
        // dropped. This keeps the regions from overlapping and the file position moving forward.
        if (section.m_PointerToRawData < cursor)
            continue; // starts inside a section already visited
        order.push_back(i);
        cursor = uint64_t(section.m_PointerToRawData) + section.m_SizeOfRawData;
    }
    return order;
}

void DisassemblerWin32::ScanRel32(const Section &section)
{
    const DataDirectory &relocs = m_BaseRelocationTable;
    X86ScanMode mode;
    mode.x64 = m_For64Bit;
    // The second revision: every RIP-relative operand, a memory operand like those of the
    // first (measured: the Go program of the bench, 284843 -> 241939 bytes).
    mode.everyRipRelative = m_For64Bit && revision() >= 2;
    // The base relocations inside the code are passed over where an instruction would start.
    mode.holeAt = uint32_t(relocs.m_Rva - section.m_VirtualAddress);
    mode.holeSize = relocs.m_Size;
    // Checked by the caller to lie inside the image.
    const ImageView code = image().Sub(section.m_PointerToRawData, section.m_SizeOfRawData);
    ScanX86Code(code, mode, [&](X86Rel32Candidate &c) {
        const uint32_t fieldRva = section.m_VirtualAddress + uint32_t(c.field);
        // A relocated address overlapping the field means these bytes are data, not a branch.
        auto abs32 = std::lower_bound(m_Abs32Rvas.begin(), m_Abs32Rvas.end(), fieldRva >= 3 ? fieldRva - 3 : 0u);
        if (abs32 != m_Abs32Rvas.end() && uint64_t(*abs32) <= uint64_t(fieldRva) + 3) {
            c.next = c.field + uint64_t(int64_t(*abs32) + 4 - int64_t(fieldRva));
            return true;
        }
        const uint32_t target = fieldRva + c.relativeTarget();
        const bool inSection
            = section.m_VirtualAddress <= target && target < uint64_t(section.m_VirtualAddress) + section.m_VirtualSize;
        if (target < m_SizeOfImage && (c.memoryOperand || inSection)) {
            m_Rel32Rvas.push_back(fieldRva);
            c.Keep();
        }
        return true;
    });
}

bool DisassemblerWin32::EmitRegion(DisassembledProgram *program, uint64_t from, uint64_t to, uint32_t rva)
{
    if (!program->PutOrigin(rva))
        return false;
    const DataDirectory &relocs = m_BaseRelocationTable;
    const uint32_t lowImageBase = uint32_t(m_ImageBase);
    auto abs32 = std::lower_bound(m_Abs32Rvas.begin(), m_Abs32Rvas.end(), rva);
    auto rel32 = std::lower_bound(m_Rel32Rvas.begin(), m_Rel32Rvas.end(), rva);

    // Without wrapping around, addresses only grow with p, so the bytes up to the next
    // reference or table can be passed over at once.
    const bool ascending = uint64_t(rva) + (to - from) <= 0x100000000ull;
    uint64_t literal = from; // start of the pending run of literal bytes
    uint64_t p = from;
    while (p < to) {
        const uint32_t d = rva + uint32_t(p - from);
        if (d == relocs.m_Rva) {
            if (!EmitLiteralRuns(program, literal, p) || !program->PutPeRelocs())
                return false;
            literal = p;
            if (relocs.m_Size != 0) {
                p += relocs.m_Size;
                literal = std::min(p, to);
                continue;
            }
        }
        while (abs32 != m_Abs32Rvas.end() && *abs32 < d)
            ++abs32;
        while (rel32 != m_Rel32Rvas.end() && *rel32 < d)
            ++rel32;
        const bool isAbs32 = abs32 != m_Abs32Rvas.end() && *abs32 == d;
        const bool isRel32 = !isAbs32 && rel32 != m_Rel32Rvas.end() && *rel32 == d;
        if (!isAbs32 && !isRel32) {
            if (!ascending) {
                ++p;
                continue;
            }
            uint64_t next = UINT64_MAX;
            if (abs32 != m_Abs32Rvas.end())
                next = *abs32;
            if (rel32 != m_Rel32Rvas.end())
                next = std::min<uint64_t>(next, *rel32);
            if (relocs.m_Rva > d)
                next = std::min<uint64_t>(next, relocs.m_Rva);
            p = next - d < to - p ? p + (next - d) : to;
            continue;
        }
        uint32_t value = 0;
        if (!image().ReadU32(p, &value))
            return Reject(kReferenceOutside);
        if (!EmitLiteralRuns(program, literal, p))
            return false;
        Label *label = isAbs32 ? program->Abs32LabelFor(value - lowImageBase) : program->Rel32LabelFor(d + value + 4);
        if (!label || !(isAbs32 ? program->PutAbs32(label) : program->PutRel32(label)))
            return false;
        p += 4;
        literal = std::min(p, to);
    }
    return EmitLiteralRuns(program, literal, to);
}

uint64_t DisassemblerWin32::TableEnd(uint32_t tableRva, uint64_t table, uint64_t stop, uint64_t record) const
{
    const auto until = [&](uint32_t next) {
        if (next >= tableRva && uint64_t(next - tableRva) < stop - table)
            stop = table + uint64_t(next - tableRva) / record * record;
    };
    const auto abs32 = std::lower_bound(m_Abs32Rvas.begin(), m_Abs32Rvas.end(), tableRva);
    if (abs32 != m_Abs32Rvas.end())
        until(*abs32);
    const auto rel32 = std::lower_bound(m_Rel32Rvas.begin(), m_Rel32Rvas.end(), tableRva);
    if (rel32 != m_Rel32Rvas.end())
        until(*rel32);
    if (m_BaseRelocationTable.m_Size != 0)
        until(m_BaseRelocationTable.m_Rva);
    return stop;
}

bool DisassemblerWin32::EmitRegionWithGoTable(DisassembledProgram *program, uint64_t from, uint64_t to, uint32_t rva,
                                              uint64_t table)
{
    // Addresses in the region as EmitRegion gives them: rva + (p - from).
    const uint32_t tableRva = rva + uint32_t(table - from);
    const uint64_t stop = TableEnd(tableRva, table, to, 1);
    if (!EmitRegion(program, from, table, rva) || !program->PutOrigin(tableRva))
        return false;
    if (!EmitGoFunctionTableAt(program, table, stop, tableRva, m_TextRva))
        return Reject(kOutOfMemory);
    return EmitRegion(program, stop, to, rva + uint32_t(stop - from));
}

bool DisassemblerWin32::EmitRegionWithExceptionTable(DisassembledProgram *program, uint64_t from, uint64_t to,
                                                     uint32_t rva)
{
    // The caller has checked that the table starts inside the region.
    const uint32_t tableRva = m_ExceptionTable.m_Rva;
    const uint64_t table = from + (tableRva - rva);
    // Whole records only, and none past a reference the region has of its own.
    const uint64_t stop =
        TableEnd(tableRva, table, table + std::min<uint64_t>(m_ExceptionTable.m_Size, to - table) / 12 * 12, 12);
    if (!EmitRegion(program, from, table, rva) || !program->PutOrigin(tableRva) ||
        !program->PutBase(kImageSlot, 0))
        return Reject(kOutOfMemory);
    for (uint64_t c = table; c < stop; c += 4) {
        const uint32_t value = image().U32(c);
        if (value == 0 || value >= m_SizeOfImage) {
            if (!EmitLiteralRuns(program, c, c + 4))
                return Reject(kOutOfMemory);
            continue;
        }
        Label *label = program->Abs32LabelFor(value);
        if (!label || !program->PutBaseRel32(kImageSlot, label))
            return Reject(kOutOfMemory);
    }
    return EmitRegion(program, stop, to, rva + uint32_t(stop - from));
}

bool DisassemblerWin32::Build(DisassembledProgram *program)
{
    if (!m_HeadersOk)
        return false;
    program->setImageBase(m_Is64 ? m_ImageBase : uint64_t(uint32_t(m_ImageBase)));

    const bool collect = CollectReferences();
    if (collect && !ParseRelocs())
        return false;

    const std::vector<size_t> order = SectionsInFileOrder();
    for (size_t i : order) {
        if (!IsInImage(m_Sections[i].m_PointerToRawData, m_Sections[i].m_SizeOfRawData))
            return Reject(kSectionOutside);
    }

    if (collect) {
        m_Rel32Rvas.clear();
        for (size_t i : order) {
            if (IsText(m_Sections[i]))
                ScanRel32(m_Sections[i]);
        }
        std::sort(m_Rel32Rvas.begin(), m_Rel32Rvas.end());
        m_GoFunctionTable = UINT64_MAX;
        for (size_t i : order) {
            const Section &section = m_Sections[i];
            if (IsText(section)) {
                m_TextRva = section.m_VirtualAddress;
                continue;
            }
            const uint64_t end = uint64_t(section.m_PointerToRawData) + section.m_SizeOfRawData;
            for (uint64_t at = section.m_PointerToRawData;
                 revision() >= 2 && m_GoFunctionTable == UINT64_MAX && at + 72 <= end; at += 4) {
                if (IsGoFunctionTable(image().Sub(at, end - at)))
                    m_GoFunctionTable = at;
            }
        }
    }

    if (!program->ReserveInstructions(2 * (uint64_t(m_Abs32Rvas.size()) + m_Rel32Rvas.size() + order.size()) + 1))
        return Reject(kOutOfMemory);
    uint64_t cursor = 0;
    for (size_t i : order) {
        const Section &section = m_Sections[i];
        const uint64_t start = std::max<uint64_t>(cursor, section.m_PointerToRawData);
        const uint64_t end = start + section.m_SizeOfRawData;
        if (!EmitLiteralRuns(program, cursor, section.m_PointerToRawData))
            return Reject(kOutOfMemory);
        const uint64_t table = m_GoFunctionTable;
        const uint32_t unwind = m_ExceptionTable.m_Rva - section.m_VirtualAddress;
        if (table >= start && table < end) {
            if (!EmitRegionWithGoTable(program, start, end, section.m_VirtualAddress, table))
                return false;
        } else if (revision() >= 2 && m_Is64 && m_ExceptionTable.m_Size >= 12 &&
                   m_ExceptionTable.m_Rva >= section.m_VirtualAddress && unwind < end - start) {
            if (!EmitRegionWithExceptionTable(program, start, end, section.m_VirtualAddress))
                return false;
        } else if (!EmitRegion(program, start, end, section.m_VirtualAddress)) {
            return false;
        }
        cursor = end;
    }

    program->NumberLabels();
    return true;
}

// The engine never throws: running out of memory while gathering the tables rejects the
// image or fails the build like any other failure.
bool DisassemblerWin32::CheckHeaders()
{
    try {
        return ParseHeaders();
    } catch (const std::bad_alloc &) {
        return Reject(kOutOfMemory);
    }
}

// A failure can come after some instructions were emitted, so the program's contents are
// meaningful only when this returns true.
bool DisassemblerWin32::BuildProgram(DisassembledProgram *program)
{
    try {
        return Build(program);
    } catch (const std::bad_alloc &) {
        return Reject(kOutOfMemory);
    }
}

} // namespace delta
