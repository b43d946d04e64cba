#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/executable/disassembler.h"

namespace delta {

// Thin Mach-O images for x86 and x86-64. Only relative references inside code sections
// become labels; there is no relocation table to regenerate.
class DisassemblerMacho : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, size_t length);

    ExecutableType kind() const override;
    bool CheckHeaders() override;
    bool BuildProgram(DisassembledProgram *program) override;

private:
    // Addresses are relative to the lowest segment once the headers are read.
    struct Segment
    {
        uint64_t m_Vmaddr;
        uint32_t m_Vmsize;
        uint32_t m_Fileoff;
        uint32_t m_Filesize;
    };
    struct CodeSection
    {
        uint64_t m_Addr;
        uint32_t m_Size;
        uint32_t m_Offset;
    };

    bool ParseHeaders();
    bool Build(DisassembledProgram *program);
    bool ReadSegment32(uint64_t at, uint32_t cmdsize);
    bool ReadSegment64(uint64_t at, uint32_t cmdsize);
    bool AddSegment(uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff, uint32_t filesize);
    uint32_t RvaOfFileOffset(uint64_t offset) const;
    bool InSomeSegment(uint32_t rva) const;
    bool ScanRel32(const CodeSection &section);
    bool EmitLiteral(DisassembledProgram *program, uint64_t from, uint64_t to);
    bool EmitRegion(DisassembledProgram *program, uint64_t from, uint64_t to);
    // The bytes between code sections: literal, but for a Go function table found there (the
    // second revision).
    bool EmitGap(DisassembledProgram *program, uint64_t from, uint64_t to);
    // The file offset of a Go function table outside the code sections, or UINT64_MAX.
    uint64_t m_GoFunctionTable = UINT64_MAX;

    bool m_Is64 = false;
    bool m_HeadersOk = false;
    std::vector<Segment> m_Segments;
    std::vector<CodeSection> m_CodeSections;
    uint64_t m_FileEnd = 0; // the largest fileoff + filesize seen
    std::vector<uint32_t> m_Rel32Rvas;
};

} // namespace delta
