#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/executable/disassembler.h"

namespace delta {

// What both PE disassemblers share: the header check, RVA mapping, base relocation
// parsing, the ".text" scanner and the file emission. The two classes below differ in the
// image they accept, the relocation type they expect and the scanner's memory-operand
// forms, which only PE32+ code uses.
class DisassemblerWin32 : public Disassembler
{
public:
    bool CheckHeaders() override;
    bool BuildProgram(DisassembledProgram *program) override;

    // RVA to file offset through the section table; false when the RVA has no file bytes.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const;

protected:
    DisassemblerWin32(const uint8_t *start, size_t length, bool for64Bit);

private:
    struct DataDirectory
    {
        uint32_t m_Rva = 0;
        uint32_t m_Size = 0;
    };
    struct Section
    {
        uint8_t m_Name[8];
        uint32_t m_VirtualSize;
        uint32_t m_VirtualAddress;
        uint32_t m_SizeOfRawData;
        uint32_t m_PointerToRawData;
    };

    bool ParseHeaders();
    bool Build(DisassembledProgram *program);
    bool ReadDataDirectory(uint64_t optionalAt, uint32_t directoriesOffset, uint32_t index, DataDirectory *directory);
    bool ParseRelocs();
    std::vector<size_t> SectionsInFileOrder() const;
    void ScanRel32(const Section &section);
    bool EmitRegion(DisassembledProgram *program, uint64_t from, uint64_t to, uint32_t rva);
    // A section's region with a Go function table at file offset table inside it (the second
    // revision): the table is emitted up to the first relocated address or table after it.
    // x64 unwind records (the exception directory): each function's first and end address
    // and its unwind information, image-relative in 4 bytes, which move with the code.
    bool EmitRegionWithExceptionTable(DisassembledProgram *program, uint64_t from, uint64_t to, uint32_t rva);
    // Where a table at tableRva (at offset table) ends at the latest: stop, or before the first
    // reference the region has of its own or the base relocations, in whole records.
    uint64_t TableEnd(uint32_t tableRva, uint64_t table, uint64_t stop, uint64_t record) const;
    bool EmitRegionWithGoTable(DisassembledProgram *program, uint64_t from, uint64_t to, uint32_t rva,
                               uint64_t table);
    // The file offset of the first Go function table outside ".text", or UINT64_MAX.
    uint64_t m_GoFunctionTable = UINT64_MAX;
    uint32_t m_TextRva = 0;
    static bool IsText(const Section &section);

    const bool m_For64Bit; // which kind of image this disassembler handles
    bool m_HeadersOk = false;

    bool m_Is64 = false; // the image is PE32+
    uint16_t m_Machine = 0;
    uint16_t m_NumberOfSections = 0;
    uint16_t m_SizeOfOptionalHeader = 0;
    uint32_t m_SizeOfCode = 0;
    uint32_t m_SizeOfInitializedData = 0;
    uint32_t m_SizeOfUninitializedData = 0;
    uint32_t m_BaseOfCode = 0;
    uint32_t m_BaseOfData = 0;
    uint64_t m_ImageBase = 0;
    uint32_t m_SizeOfImage = 0;
    uint32_t m_NumberOfRvaAndSizes = 0;
    DataDirectory m_ExportTable;
    DataDirectory m_ImportTable;
    DataDirectory m_ResourceTable;
    DataDirectory m_ExceptionTable;
    DataDirectory m_BaseRelocationTable;
    DataDirectory m_BoundImportTable;
    DataDirectory m_ImportAddressTable;
    DataDirectory m_DelayImportDescriptor;
    DataDirectory m_ClrRuntimeHeader;
    std::vector<Section> m_Sections; // copied out of the image's section table
    bool m_HasTextSection = false;

    std::vector<uint32_t> m_Abs32Rvas;
    std::vector<uint32_t> m_Rel32Rvas;
};

// PE32 images for x86.
class DisassemblerWin32X86 : public DisassemblerWin32
{
public:
    DisassemblerWin32X86(const uint8_t *start, size_t length) : DisassemblerWin32(start, length, false) { }
    ExecutableType kind() const override { return EXE_WIN_32_X86; }
};

// PE32+ images for x86-64.
class DisassemblerWin32X64 : public DisassemblerWin32
{
public:
    DisassemblerWin32X64(const uint8_t *start, size_t length) : DisassemblerWin32(start, length, true) { }
    ExecutableType kind() const override { return EXE_WIN_32_X64; }
};

} // namespace delta
