#include "elf_builder.h"

#include <cstddef>
#include <initializer_list>

namespace delta {
namespace testing {

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. The bytes
// must already exist, as indexing does not grow the vector.
void PutU16(std::vector<uint8_t> *bytes, uint64_t offset, uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        (*bytes)[offset + i] = uint8_t(value >> (8 * i));
}

void PutU32(std::vector<uint8_t> *bytes, uint64_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[offset + i] = uint8_t(value >> (8 * i));
}

void PutU64(std::vector<uint8_t> *bytes, uint64_t offset, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        (*bytes)[offset + i] = uint8_t(value >> (8 * i));
}

void AppendU32(std::vector<uint8_t> *bytes, uint32_t value)
{
    // The vector grows first because PutU32 only overwrites existing bytes.
    bytes->resize(bytes->size() + 4);
    PutU32(bytes, bytes->size() - 4, value);
}

ElfBuilder::ElfBuilder(bool is64, uint16_t machine, uint16_t type)
    : m_Is64(is64)
    , m_Machine(machine)
    , m_Type(type)
{
    // Room for kMaxSegments entries is set aside however many are used. For 64-bit that is 64 + 4
    // * 56 = 288, already a multiple of 16; for 32-bit, 52 + 4 * 32 = 180 is rounded up to 192.
    const uint64_t headers = (is64 ? 64 : 52) + kMaxSegments * (is64 ? 56 : 32);
    m_Bodies.assign((headers + 15) & ~uint64_t(15), 0);
    m_Sections.push_back(Section {0, 0, 0, 0}); // the null section
}

uint64_t ElfBuilder::AddSection(uint32_t type, const std::vector<uint8_t> &body, uint64_t entsize)
{
    // Must round the same way as NextOffset, or the offset it announces would be wrong: a size of
    // 289 becomes 292 in both.
    m_Bodies.resize((m_Bodies.size() + 3) & ~size_t(3), 0);
    const uint64_t offset = m_Bodies.size();
    m_Bodies.insert(m_Bodies.end(), body.begin(), body.end());
    m_Sections.push_back(Section {type, offset, body.size(), entsize});
    return offset;
}

uint64_t ElfBuilder::AddNoBits(uint64_t size)
{
    // Neither pads nor appends, so a following section can start at this same offset.
    const uint64_t offset = m_Bodies.size();
    m_Sections.push_back(Section {8, offset, size, 0});
    return offset;
}

void ElfBuilder::AddHeader(uint32_t type, uint64_t offset, uint64_t size)
{
    // Records only a header: the bodies and the offsets of later sections stay as they are, and
    // the range is not checked.
    m_Sections.push_back(Section {type, offset, size, 0});
}

void ElfBuilder::AddSegment(uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz)
{
    // The reserved region holds kMaxSegments entries, so callers must not add more than that.
    m_Segments.push_back(Segment {type, offset, vaddr, filesz, memsz});
}

std::vector<uint8_t> ElfBuilder::Build() const
{
    std::vector<uint8_t> out = m_Bodies;
    // Aligns the section header table to 8 bytes; bodies ending at 293 put it at 296.
    out.resize((out.size() + 7) & ~size_t(7), 0);
    const uint64_t shoff = out.size();
    const uint64_t shentsize = m_Is64 ? 64 : 40;
    out.resize(shoff + shentsize * m_Sections.size(), 0);

    std::vector<Segment> segments = m_Segments;
    // Runs after the resize above, so the default segment covers the section header table too. It
    // goes into the local copy, leaving m_Segments empty for a later AddSegment.
    if (segments.empty())
        segments.push_back(Segment {1, 0, 0, out.size(), out.size()});

    out[0] = 0x7F;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    out[4] = m_Is64 ? 2 : 1; // class
    out[5] = 1; // little-endian
    out[6] = 1;
    PutU16(&out, 16, m_Type);
    PutU16(&out, 18, m_Machine);
    PutU32(&out, 20, 1);
    const uint64_t phoff = m_Is64 ? 64 : 52;
    if (m_Is64) {
        PutU64(&out, 32, phoff);
        PutU64(&out, 40, shoff);
        PutU16(&out, 52, 64);
        PutU16(&out, 54, 56);
        PutU16(&out, 56, uint16_t(segments.size()));
        PutU16(&out, 58, 64);
        PutU16(&out, 60, uint16_t(m_Sections.size()));
    } else {
        PutU32(&out, 28, uint32_t(phoff));
        PutU32(&out, 32, uint32_t(shoff));
        PutU16(&out, 40, 52);
        PutU16(&out, 42, 32);
        PutU16(&out, 44, uint16_t(segments.size()));
        PutU16(&out, 46, 40);
        PutU16(&out, 48, uint16_t(m_Sections.size()));
    }

    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        if (m_Is64) {
            // The address is written twice, as virtual and physical. Fields not set here keep the
            // zeros of the reserved region.
            const uint64_t p = phoff + 56 * i;
            PutU32(&out, p, s.type);
            PutU64(&out, p + 8, s.offset);
            PutU64(&out, p + 16, s.vaddr);
            PutU64(&out, p + 24, s.vaddr);
            PutU64(&out, p + 32, s.filesz);
            PutU64(&out, p + 40, s.memsz);
        } else {
            const uint64_t p = phoff + 32 * i;
            PutU32(&out, p, s.type);
            PutU32(&out, p + 4, uint32_t(s.offset));
            PutU32(&out, p + 8, uint32_t(s.vaddr));
            PutU32(&out, p + 12, uint32_t(s.vaddr));
            PutU32(&out, p + 16, uint32_t(s.filesz));
            PutU32(&out, p + 20, uint32_t(s.memsz));
        }
    }

    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &s = m_Sections[i];
        const uint64_t p = shoff + shentsize * i;
        PutU32(&out, p + 4, s.type);
        if (m_Is64) {
            // The address equals the file offset, except that a header of type 0 gets address 0
            // whatever its offset.
            PutU64(&out, p + 16, s.type ? s.offset : 0);
            PutU64(&out, p + 24, s.offset);
            PutU64(&out, p + 32, s.size);
            PutU64(&out, p + 56, s.entsize);
        } else {
            PutU32(&out, p + 12, uint32_t(s.type ? s.offset : 0));
            PutU32(&out, p + 16, uint32_t(s.offset));
            PutU32(&out, p + 20, uint32_t(s.size));
            PutU32(&out, p + 36, uint32_t(s.entsize));
        }
    }
    return out;
}

namespace {

std::vector<uint8_t> Le32(uint32_t value)
{
    std::vector<uint8_t> out;
    AppendU32(&out, value);
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

// Exception tables beside the unwind tables: a CIE naming pc-relative 4-byte addresses for the
// FDEs and their exception tables ("zLR"), three FDEs pointing to one table each, or for the
// third to none. The first table has call sites only, the second a type table too; the
// third writes a start as a ULEB128 longer than it needs, which must stay bytes.
std::vector<uint8_t> BuildElfWithExceptionTables(bool is64, uint32_t shift)
{
    using Bytes = std::vector<uint8_t>;
    constexpr uint32_t kFunctions = 4;
    ElfBuilder b(is64, is64 ? 62 : 3);
    b.AddSection(1, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.AddSection(1, Bytes(16 * kFunctions, 0x90));
    const Bytes sites = {2, 3, 10, 0, 6, 2, 0, 1};
    const Bytes first = Cat({Bytes{0xFF, 0xFF, 0x01, uint8_t(sites.size())}, sites});
    const Bytes second = Cat({Bytes{0xFF, 0x9B, 14, 0x01, uint8_t(sites.size())}, sites, Bytes{1, 0}, Le32(0)});
    const Bytes third = {0xFF, 0xFF, 0x01, 5, 0x82, 0x00, 3, 10, 0};
    const uint64_t lsda = b.AddSection(1, Cat({first, second, third}));
    const uint64_t tables[kFunctions] = {lsda, lsda + first.size(), lsda + first.size() + second.size(), 0};
    const uint64_t frame = b.NextOffset();
    Bytes frames = Cat({Le32(20), Le32(0), Bytes{1, 'z', 'L', 'R', 0, 1, 0x78, 0x10, 2, 0x1B, 0x1B}, Bytes(5, 0)});
    std::vector<uint64_t> fdes;
    for (uint32_t i = 0; i < kFunctions; ++i) {
        fdes.push_back(frame + frames.size());
        const uint64_t field = frame + frames.size() + 8;
        // pc_begin, pc_range, the augmentation data's length and the table's address, 0 for
        // none.
        const uint32_t table = tables[i] ? uint32_t(tables[i] - (field + 9)) : 0;
        frames = Cat({frames, Le32(20), Le32(uint32_t(frames.size() + 4)), Le32(uint32_t(code + 16 * i - field)),
                      Le32(16), Bytes{4}, Le32(table), Bytes(3, 0)});
    }
    frames = Cat({frames, Le32(0)});
    b.AddSection(1, frames);
    const uint64_t hdr = b.NextOffset();
    Bytes table = Cat({Bytes{1, 0x1B, 0x03, 0x3B}, Le32(uint32_t(frame - (hdr + 4))), Le32(kFunctions)});
    for (uint32_t i = 0; i < kFunctions; ++i)
        table = Cat({table, Le32(uint32_t(code + 16 * i - hdr)), Le32(uint32_t(fdes[i] - hdr))});
    b.AddSection(1, table);
    b.AddSegment(1, 0, 0, 0x10000, 0x10000);
    b.AddSegment(0x6474E550, hdr, hdr, table.size(), table.size());
    return b.Build();
}

} // namespace testing
} // namespace delta
