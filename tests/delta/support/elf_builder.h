#pragma once

// Builds small ELF images for the disassembler tests: a header, up to four program
// headers, section bodies laid out one after the other and the section header table
// at the end. Unless segments are added explicitly, one load segment maps the whole
// file at address = file offset.

#include <cstdint>
#include <vector>

namespace delta {
namespace testing {

void PutU16(std::vector<uint8_t> *bytes, uint64_t offset, uint16_t value);
void PutU32(std::vector<uint8_t> *bytes, uint64_t offset, uint32_t value);
void PutU64(std::vector<uint8_t> *bytes, uint64_t offset, uint64_t value);
void AppendU32(std::vector<uint8_t> *bytes, uint32_t value);

class ElfBuilder
{
public:
    static constexpr uint32_t kMaxSegments = 4;

    ElfBuilder(bool is64, uint16_t machine, uint16_t type = 3);

    // Adds a section; returns its file offset (which is also its address).
    uint64_t AddSection(uint32_t type, const std::vector<uint8_t> &body, uint64_t entsize = 0);
    // A section occupying no file bytes, at the current end of the bodies.
    uint64_t AddNoBits(uint64_t size);
    // The offset the next AddSection will place its body at.
    uint64_t NextOffset() const { return (m_Bodies.size() + 3) & ~uint64_t(3); }
    // A section header over a range the caller chooses (it may overlap other sections).
    void AddHeader(uint32_t type, uint64_t offset, uint64_t size);
    // Replaces the default whole-file load segment.
    void AddSegment(uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz);

    std::vector<uint8_t> Build() const;

    // Header field offsets of this class.
    uint64_t shoffField() const { return m_Is64 ? 40 : 32; }
    uint64_t phoffField() const { return m_Is64 ? 32 : 28; }
    uint64_t shentsizeField() const { return m_Is64 ? 58 : 46; }
    uint64_t phnumField() const { return m_Is64 ? 56 : 44; }
    uint64_t shnumField() const { return m_Is64 ? 60 : 48; }

private:
    struct Section
    {
        uint32_t type;
        uint64_t offset;
        uint64_t size;
        uint64_t entsize;
    };
    struct Segment
    {
        uint32_t type;
        uint64_t offset, vaddr, filesz, memsz;
    };

    bool m_Is64;
    uint16_t m_Machine;
    uint16_t m_Type;
    std::vector<uint8_t> m_Bodies; // file bytes from offset 0 up to the section table
    std::vector<Section> m_Sections;
    std::vector<Segment> m_Segments;
};

// An x86 (or x86-64) library with unwind tables whose FDEs point to exception tables: a CIE
// naming pc-relative 4-byte addresses for both ("zLR") and four FDEs, three pointing to a
// table each, the last to none (its pointer 0). The first table has call sites only, the
// second a type table too; the third writes a start as a ULEB128 longer than it needs.
// `shift` bytes of padding come first.
std::vector<uint8_t> BuildElfWithExceptionTables(bool is64, uint32_t shift);

} // namespace testing
} // namespace delta
