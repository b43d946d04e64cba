#include "delta/executable/disassemblermacho.h"

#include <algorithm>
#include <new>

#include "delta/executable/rel32scanner.h"

namespace delta {

namespace {

// Reasons for rejecting an image or failing a build. They are recorded, never shown.
const char kTooSmall[] = "Too small";
const char kUnknownMagic[] = "Unknown magic type";
const char kUnsupportedCpu[] = "unsupported cpu type";
const char kUnsupportedFileType[] = "Unsupported filetype in header";
const char kLoadCommandsPastEnd[] = "file to small in load commands";
const char kNoSegment32[] = "LC_SEGMENT not supported";
const char kBadSegment32[] = "bad LC_SEGMENT";
const char kNoSegment64[] = "LC_SEGMENT_64 not supported";
const char kBadSegment64[] = "bad LC_SEGMENT_64";
const char kOverflow[] = "overflow";
const char kSegmentTooLarge[] = "segment too large";
const char kSectionsTooSmall[] = "sections too small";
const char kSectionLargerThanSegment[] = "section larger than segment";
const char kResourceOnly[] = "Resource-only executables are not yet supported";
// Build failures for code sections or references whose bytes lie beyond the image: the
// section table's file offsets are not tied to the segments, and reading them unchecked
// would leave the image.
const char kSectionOutside[] = "section outside image";
const char kReferenceOutside[] = "reference outside image";
const char kOutOfMemory[] = "out of memory";

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x1000007;
constexpr uint32_t kSegment32 = 1;
constexpr uint32_t kSegment64 = 25;
constexpr uint32_t kSegment32Size = 56;
constexpr uint32_t kSection32Size = 68;
constexpr uint32_t kSegment64Size = 72;
constexpr uint32_t kSection64Size = 80;
// Pure instructions of the regular section type.
constexpr uint32_t kCodeMask = 0x800000FF;
constexpr uint32_t kCodeFlags = 0x80000000;

} // namespace

DisassemblerMacho::DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) { }

ExecutableType DisassemblerMacho::kind() const
{
    return m_Is64 ? EXE_MACHO_X64 : EXE_MACHO_X86;
}

bool DisassemblerMacho::AddSegment(uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff, uint32_t filesize)
{
    m_Segments.push_back(Segment{vmaddr, vmsize, fileoff, filesize});
    const uint64_t fileEnd = uint64_t(fileoff) + filesize;
    m_FileEnd = std::max(m_FileEnd, fileEnd);
    if (fileEnd > length())
        return Reject(kSegmentTooLarge);
    return true;
}

bool DisassemblerMacho::ReadSegment32(uint64_t at, uint32_t cmdsize)
{
    if (m_Is64)
        return Reject(kNoSegment32);
    if (cmdsize < kSegment32Size)
        return Reject(kBadSegment32);
    // The whole command lies inside the image (checked by the caller).
    const ImageView cmd = image().Sub(at, cmdsize);
    const uint32_t vmaddr = cmd.U32(24);
    const uint32_t vmsize = cmd.U32(28);
    if (!AddSegment(vmaddr, vmsize, cmd.U32(32), cmd.U32(36)))
        return false;
    const uint32_t nsects = cmd.U32(48);
    if (cmdsize < kSegment32Size + uint64_t(kSection32Size) * nsects)
        return Reject(kSectionsTooSmall);
    for (uint32_t i = 0; i < nsects; ++i) {
        const ImageView section = cmd.Sub(kSegment32Size + uint64_t(kSection32Size) * i, kSection32Size);
        if ((section.U32(56) & kCodeMask) != kCodeFlags)
            continue;
        const uint32_t addr = section.U32(32);
        const uint32_t size = section.U32(36);
        if (addr < vmaddr || uint64_t(addr) + size > uint64_t(vmaddr) + vmsize)
            return Reject(kSectionLargerThanSegment);
        m_CodeSections.push_back(CodeSection{addr, size, section.U32(40)});
    }
    return true;
}

bool DisassemblerMacho::ReadSegment64(uint64_t at, uint32_t cmdsize)
{
    if (!m_Is64)
        return Reject(kNoSegment64);
    if (cmdsize < kSegment64Size)
        return Reject(kBadSegment64);
    const ImageView cmd = image().Sub(at, cmdsize);
    const uint32_t nsects = cmd.U32(64);
    if (nsects == 0)
        return true; // e.g. __PAGEZERO and __LINKEDIT: no code, not recorded
    const uint64_t vmaddr = cmd.U64(24);
    const uint64_t vmsize = cmd.U64(32);
    const uint64_t fileoff = cmd.U64(40);
    const uint64_t filesize = cmd.U64(48);
    if ((vmsize >> 32) || (fileoff >> 32) || (filesize >> 32))
        return Reject(kOverflow);
    if (!AddSegment(vmaddr, uint32_t(vmsize), uint32_t(fileoff), uint32_t(filesize)))
        return false;
    if (cmdsize < kSegment64Size + uint64_t(kSection64Size) * nsects)
        return Reject(kSectionsTooSmall);
    for (uint32_t i = 0; i < nsects; ++i) {
        const ImageView section = cmd.Sub(kSegment64Size + uint64_t(kSection64Size) * i, kSection64Size);
        if ((section.U32(64) & kCodeMask) != kCodeFlags)
            continue;
        const uint64_t addr = section.U64(32);
        const uint64_t size = section.U64(40);
        if (size >> 32)
            return Reject(kOverflow);
        // Written so that neither side can wrap around.
        if (addr < vmaddr || addr - vmaddr > vmsize || size > vmsize - (addr - vmaddr))
            return Reject(kSectionLargerThanSegment);
        m_CodeSections.push_back(CodeSection{addr, uint32_t(size), section.U32(48)});
    }
    return true;
}

bool DisassemblerMacho::ParseHeaders()
{
    m_HeadersOk = false;
    m_Segments.clear();
    m_CodeSections.clear();
    m_FileEnd = 0;
    if (length() < 32)
        return Reject(kTooSmall);
    const ImageView header = image().Sub(0, 32);
    const uint32_t magic = header.U32(0);
    uint32_t headerSize = 0;
    uint32_t cpu = 0;
    if (magic == kMagic64) {
        m_Is64 = true;
        headerSize = 32;
        cpu = kCpuX64;
    } else if (magic == kMagic32) {
        m_Is64 = false;
        headerSize = 28;
        cpu = kCpuX86;
    } else {
        return Reject(kUnknownMagic);
    }
    if (header.U32(4) != cpu)
        return Reject(kUnsupportedCpu);
    const uint32_t fileType = header.U32(12);
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return Reject(kUnsupportedFileType);

    const uint32_t ncmds = header.U32(16);
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < ncmds; ++i) {
        uint32_t cmd = 0;
        uint32_t cmdsize = 0;
        if (!image().ReadU32(at, &cmd) || !image().ReadU32(at + 4, &cmdsize) || !IsInImage(at, cmdsize))
            return Reject(kLoadCommandsPastEnd);
        if (cmd == kSegment32 && !ReadSegment32(at, cmdsize))
            return false;
        if (cmd == kSegment64 && !ReadSegment64(at, cmdsize))
            return false;
        // A zero-sized command would be read again by every remaining turn with the same
        // outcome; stopping here gives the same result without billions of turns.
        if (cmdsize == 0)
            break;
        at += cmdsize;
    }

    if (!m_Segments.empty()) {
        uint64_t lowest = m_Segments[0].m_Vmaddr;
        for (const Segment &segment : m_Segments)
            lowest = std::min(lowest, segment.m_Vmaddr);
        for (Segment &segment : m_Segments) {
            segment.m_Vmaddr -= lowest;
            if (segment.m_Vmaddr + segment.m_Vmsize > 0xFFFFFFFFull)
                return Reject(kOverflow);
        }
        for (CodeSection &section : m_CodeSections)
            section.m_Addr -= lowest;
    }

    if (m_CodeSections.empty())
        return Reject(kResourceOnly);
    std::stable_sort(m_CodeSections.begin(), m_CodeSections.end(),
        [](const CodeSection &a, const CodeSection &b) { return a.m_Addr < b.m_Addr; });
    ClampLength(m_FileEnd);
    m_HeadersOk = true;
    return Accept();
}

uint32_t DisassemblerMacho::RvaOfFileOffset(uint64_t offset) const
{
    for (const Segment &segment : m_Segments) {
        if (segment.m_Fileoff <= offset && offset < uint64_t(segment.m_Fileoff) + segment.m_Filesize)
            return uint32_t(offset - segment.m_Fileoff + segment.m_Vmaddr);
    }
    return 0;
}

bool DisassemblerMacho::InSomeSegment(uint32_t rva) const
{
    for (const Segment &segment : m_Segments) {
        if (segment.m_Vmaddr <= rva && rva < segment.m_Vmaddr + segment.m_Vmsize)
            return true;
    }
    return false;
}

bool DisassemblerMacho::ScanRel32(const CodeSection &section)
{
    const uint32_t sectionRva = RvaOfFileOffset(section.m_Offset);
    // The size is taken as signed: sections of 2 GiB or more are not scanned.
    const int32_t n = int32_t(section.m_Size);
    if (n <= 0)
        return true;
    if (!input().Contains(section.m_Offset, uint32_t(n)))
        return Reject(kSectionOutside);

    X86ScanMode mode;
    mode.x64 = m_Is64;
    // The second revision: every RIP-relative operand (measured: the Go program of the
    // bench, 324335 -> 284548 bytes).
    mode.everyRipRelative = m_Is64 && revision() >= 2;
    return ScanX86Code(input().Sub(section.m_Offset, uint32_t(n)), mode, [&](X86Rel32Candidate &c) {
        const uint32_t fieldRva = sectionRva + uint32_t(c.field);
        if (InSomeSegment(fieldRva + c.relativeTarget())) {
            m_Rel32Rvas.push_back(fieldRva);
            c.Keep();
        }
        return true;
    });
}

bool DisassemblerMacho::EmitLiteral(DisassembledProgram *program, uint64_t from, uint64_t to)
{
    if (to > input().size())
        return Reject(kSectionOutside);
    return EmitLiteralRuns(program, from, to) || Reject(kOutOfMemory);
}

bool DisassemblerMacho::EmitGap(DisassembledProgram *program, uint64_t from, uint64_t to)
{
    const uint64_t table = m_GoFunctionTable;
    if (table < from || table >= to || to > input().size() || m_CodeSections.empty())
        return EmitLiteral(program, from, to);
    const uint32_t rva = RvaOfFileOffset(table);
    if (!EmitLiteral(program, from, table) || !program->PutOrigin(rva))
        return false;
    return EmitGoFunctionTableAt(program, table, to, rva, RvaOfFileOffset(m_CodeSections[0].m_Offset)) ||
           Reject(kOutOfMemory);
}

bool DisassemblerMacho::EmitRegion(DisassembledProgram *program, uint64_t from, uint64_t to)
{
    if (to > input().size())
        return Reject(kSectionOutside);
    const uint32_t rva = RvaOfFileOffset(from);
    if (!program->PutOrigin(rva))
        return Reject(kOutOfMemory);
    auto rel32 = std::lower_bound(m_Rel32Rvas.begin(), m_Rel32Rvas.end(), rva);
    // Without wrapping around, addresses only grow with p, so the bytes up to the next
    // reference can be passed over at once.
    const bool ascending = uint64_t(rva) + (to - from) <= 0x100000000ull;
    uint64_t literal = from;
    uint64_t p = from;
    while (p < to) {
        const uint32_t d = rva + uint32_t(p - from);
        while (rel32 != m_Rel32Rvas.end() && *rel32 < d)
            ++rel32;
        if (rel32 == m_Rel32Rvas.end() || *rel32 != d) {
            if (!ascending || rel32 == m_Rel32Rvas.end())
                p = ascending ? to : p + 1;
            else
                p = *rel32 - d < to - p ? p + (*rel32 - d) : to;
            continue;
        }
        // The reference may run past the region's end, but never past the image.
        if (p + 4 > input().size())
            return Reject(kReferenceOutside);
        if (!EmitLiteral(program, literal, p))
            return false;
        Label *label = program->Rel32LabelFor(d + input().U32(p) + 4);
        if (!label || !program->PutRel32(label))
            return Reject(kOutOfMemory);
        p += 4;
        literal = std::min(p, to);
    }
    return EmitLiteral(program, literal, to);
}

bool DisassemblerMacho::Build(DisassembledProgram *program)
{
    if (!m_HeadersOk)
        return false;
    program->setImageBase(0);

    if (CollectReferences()) {
        m_Rel32Rvas.clear();
        for (const CodeSection &section : m_CodeSections) {
            if (!ScanRel32(section))
                return false;
        }
        std::sort(m_Rel32Rvas.begin(), m_Rel32Rvas.end());
        // The first Go function table of the image, on a 4-byte boundary.
        m_GoFunctionTable = UINT64_MAX;
        for (uint64_t at = 0; revision() >= 2 && at + 72 <= input().size(); at += 4) {
            if (IsGoFunctionTable(input().From(at))) {
                m_GoFunctionTable = at;
                break;
            }
        }
    }

    // Sections are taken in address order, each the first one at or after the cursor; one
    // skipped for starting before the cursor can never qualify again, so one pass will do.
    // It also takes each section once: an empty one leaves the cursor on its own offset and
    // would otherwise be taken again and again.
    if (!program->ReserveInstructions(2 * (uint64_t(m_Rel32Rvas.size()) + m_CodeSections.size()) + 1))
        return Reject(kOutOfMemory);
    uint64_t cursor = 0;
    size_t next = 0;
    for (;;) {
        while (next < m_CodeSections.size() && m_CodeSections[next].m_Offset < cursor)
            ++next;
        if (next == m_CodeSections.size()) {
            if (cursor < length() && !EmitGap(program, cursor, length()))
                return false;
            break;
        }
        const CodeSection &section = m_CodeSections[next++];
        if (!EmitGap(program, cursor, section.m_Offset))
            return false;
        const uint64_t from = std::max<uint64_t>(cursor, section.m_Offset);
        if (!EmitRegion(program, from, from + section.m_Size))
            return false;
        cursor = from + section.m_Size;
    }

    program->NumberLabels();
    return true;
}

// The engine never throws: running out of memory while gathering the tables rejects the
// image or fails the build like any other failure.
bool DisassemblerMacho::CheckHeaders()
{
    try {
        return ParseHeaders();
    } catch (const std::bad_alloc &) {
        return Reject(kOutOfMemory);
    }
}

bool DisassemblerMacho::BuildProgram(DisassembledProgram *program)
{
    try {
        return Build(program);
    } catch (const std::bad_alloc &) {
        return Reject(kOutOfMemory);
    }
}

} // namespace delta
