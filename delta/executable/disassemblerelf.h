#pragma once

#include <cstdint>

#include "delta/common/nothrowvector.h"
#include "delta/executable/disassembler.h"

namespace delta {

// Section and program headers of either ELF class, widened to 64 bits.
struct ElfSection
{
    uint32_t m_Type = 0;
    uint64_t m_Addr = 0;
    uint64_t m_Offset = 0;
    uint64_t m_Size = 0;
    uint64_t m_EntSize = 0;
    uint64_t m_Flags = 0;
};

struct ElfSegment
{
    uint32_t m_Type = 0;
    uint64_t m_Offset = 0;
    uint64_t m_Vaddr = 0;
    uint64_t m_FileSize = 0;
    uint64_t m_MemSize = 0;
};

// One entry of a REL section as the abs32 collection reads it: two 32-bit words.
struct ElfRel
{
    uint32_t m_Offset;
    uint32_t m_Info;
};

enum : uint32_t {
    ELF_SHT_PROGBITS = 1,
    ELF_SHT_SYMTAB = 2,
    ELF_SHT_RELA = 4,
    ELF_SHT_DYNSYM = 11,
    ELF_SHT_NOBITS = 8,
    ELF_SHT_REL = 9,
    ELF_SHT_INIT_ARRAY = 14,
    ELF_SHT_FINI_ARRAY = 15,
    ELF_PT_LOAD = 1,
};

// What the 32-bit and 64-bit ELF disassemblers share once the headers are read:
// abs32 collection from REL sections, rel32 scanning of code sections and the
// emission of the file as a program. The class-specific header checks live in
// DisassemblerElf32 and DisassemblerElf64; the architectures add the scanners.
//
// The exact choices below decide the encoded form of an image and are therefore
// part of the patch format.
class DisassemblerElf : public Disassembler
{
public:
    // One relative reference found in code, held by value in 8 bytes: code has millions of
    // candidates. Without an ARM type it is the x86 and x86-64 form, a 32-bit displacement
    // counted from the end of the field; with one, an ARM or Thumb branch carried as a
    // compressed op. Its bytes and file offset follow from its address and the section it
    // was found in (see Rel32Bytes and Rel32FileOffset), and its target from its bytes (see
    // Rel32Target): kept apart, they would double the table the applier holds.
    class TypedRVA
    {
    public:
        static constexpr uint16_t kNoArmType = 0xFFFF;
        // The second revision's 32-bit x86 displacement counted from the GOT (@GOTOFF).
        static constexpr uint16_t kGotRelative = 0xFFFE;
        // ... and its absolute address, held in code (position-dependent executables).
        static constexpr uint16_t kAbsolute = 0xFFFD;

        explicit TypedRVA(uint32_t rva, uint16_t armType = kNoArmType)
            : m_Rva(rva)
            , m_ArmType(armType)
        { }

        // The ARM form's target relative to rva and its compressed op, from the branch at
        // offset op of the image; false for a branch that does not compress or does not fit.
        bool ArmTarget(const ImageView &image, uint64_t op, uint16_t *compressedOp, uint32_t *relativeTarget) const;
        // 4 for the x86 form; 2, 2, 4, 4, 4 for ARM types 0 to 4; 0xFFFF for any other.
        uint16_t OpSize() const
        {
            if (m_ArmType == kNoArmType || m_ArmType == kGotRelative || m_ArmType == kAbsolute)
                return 4;
            return m_ArmType <= 1 ? 2 : m_ArmType <= 4 ? 4 : 0xFFFF;
        }

        uint32_t rva() const { return m_Rva; }
        bool isArm() const { return m_ArmType != kNoArmType && m_ArmType != kGotRelative && m_ArmType != kAbsolute; }
        bool isAbsolute() const { return m_ArmType == kAbsolute; }
        bool isGotRelative() const { return m_ArmType == kGotRelative; }
        // The index of the section the scan found it in.
        uint16_t section() const { return m_Section; }
        void setSection(uint16_t section) { m_Section = section; }

    private:
        uint32_t m_Rva;
        uint16_t m_ArmType;
        uint16_t m_Section = 0;
    };
    static_assert(sizeof(TypedRVA) == 8, "one reference in 8 bytes");

    DisassemblerElf(const uint8_t *start, size_t length);

    bool BuildProgram(DisassembledProgram *program) override;

    const NoThrowVector<uint32_t> &abs32Rvas() const { return m_Abs32Rvas; }
    const NoThrowVector<TypedRVA> &rel32Rvas() const { return m_Rel32Rvas; }
    // Where the reference's bytes lie in the image: where the scan found them. Its OpSize
    // bytes there (null when they are not inside the image).
    uint64_t Rel32Offset(const TypedRVA &rel32) const;
    const uint8_t *Rel32Bytes(const TypedRVA &rel32) const;
    // Its target relative to its address, read from its bytes as the scan read them (and,
    // when compressedOp is not null, the ARM form's compressed op).
    uint32_t Rel32Target(const TypedRVA &rel32, uint16_t *compressedOp = nullptr) const;
    // The file offset its address maps to through the program headers; false when none.
    bool Rel32FileOffset(const TypedRVA &rel32, uint64_t *offset) const
    {
        return RvaToFileOffset(rel32.rva(), offset);
    }

protected:
    virtual uint16_t ElfMachine() const = 0;
    virtual bool RelocationToRva(const ElfRel &entry, uint32_t *rva) const = 0;
    virtual bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) = 0;
    virtual bool ScanRel32(const ElfSection &section) = 0;

    // The header check of either class (the layouts differ only in field offsets and
    // widths); each failure rejects with its reason.
    bool CheckElfHeaders(bool is64);

    // The file offset of rva through the first program header that maps it.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const
    {
        if ((rva < m_MappedFrom || rva >= m_MappedTo) && !FindMapping(rva))
            return false;
        *offset = rva + m_MappedShift;
        return true;
    }
    // Whether a load program header covers the address.
    bool IsInLoadSegment(uint32_t address) const;
    // Keeps a reference found in the section being scanned; false when memory ran out.
    bool KeepRel32(TypedRVA rel32)
    {
        rel32.setSection(m_ScanSection);
        return m_Rel32Rvas.push_back(rel32);
    }
    // Emits [from, to) as literal bytes; nothing when from >= to, false when the range
    // is not inside the image.
    bool EmitBytes(DisassembledProgram *program, uint64_t from, uint64_t to);
    bool ReadRel(uint64_t offset, ElfRel *entry) const;

    const NoThrowVector<ElfSection> &sections() const { return m_Sections; }
    bool is64() const { return m_Is64; }
    // The addresses a position-dependent image loads at, above its first 64 KiB: [low, high);
    // false when there are none.
    bool ImageRange(uint64_t *low, uint64_t *high) const;
    // A shared library or position-independent executable (ET_DYN).
    bool positionIndependent() const { return m_PositionIndependent; }
    // A Go program: the second revision found its function table.
    bool goProgram() const { return m_GoFunctionTable >= 0; }
    // Emits the 4 bytes at offset as the address they hold, held as data (INSN_ADDR32);
    // false when memory ran out or the bytes are outside the image.
    bool EmitAbs32At(DisassembledProgram *program, uint64_t offset);

private:
    // Finds the program header that maps rva and the addresses around it that it maps too.
    bool FindMapping(uint32_t rva) const;
    bool CollectAbs32Rvas();
    bool CollectRel32Rvas();
    bool EmitFile(DisassembledProgram *program);
    bool EmitProgbits(DisassembledProgram *program, const ElfSection &section,
        const NoThrowVector<uint64_t> &absOffsets, uint32_t *nextAbs, uint32_t *nextRel);
    bool EmitInstruction(DisassembledProgram *program, const TypedRVA &rel32, uint32_t targetRva) const;
    // The second revision's tables: relocation records with addends and symbol tables, whose
    // addresses become abs32 references.
    bool CollectRelaAbs32Rvas(const ElfSection &section);
    // Whether the file offset lies in a section whose abs32 references are carried.
    bool InCodeOrData(uint64_t offset) const;
    void LogUnrecognized(const ElfSection &section, const NoThrowVector<uint64_t> &absOffsets, uint32_t nextAbs) const;
    bool EmitRelaSection(DisassembledProgram *program, const ElfSection &section);
    bool EmitSymbolTable(DisassembledProgram *program, const ElfSection &section);
    // The unwind tables of x86 and x86-64 code, found through the PT_GNU_EH_FRAME header:
    // their addresses, counted from the table's start or from the field, move with the code.
    void FindUnwindTables();
    bool EmitEhFrameHdr(DisassembledProgram *program, const ElfSection &section);
    bool EmitEhFrame(DisassembledProgram *program, const ElfSection &section);
    // The second revision's jump tables: 4-byte entries in data, each a code address counted
    // from the table's own start (x86-64, the table found as a RIP-relative operand's
    // target) or from the GOT (32-bit x86, found as an operand counted from the GOT). Their
    // file offsets, sorted, the low bit set for those counted from the GOT.
    void FindJumpTables();
    // Emits the entries of the table at c that lie before limit; how many (0: none).
    bool EmitJumpTable(DisassembledProgram *program, const ElfSection &section, uint64_t c, uint64_t limit,
                       bool fromGot, uint64_t *entries);
    bool IsInCode(uint32_t address) const;
    // A Go program's function table (.gopclntab of Go 1.20 on): the offsets of its function
    // records into the tables beside it (function entries from the text, names, pc-value
    // tables, the records themselves), which move with every change of code or table size.
    void FindGoFunctionTable();
    // The Go type links after the function table: 4-byte offsets of type descriptors counted
    // from the start of the read-only data before the table, which move with every change of
    // that data's layout.
    void FindGoTypeLinks();
    bool EmitGoTypeLinks(DisassembledProgram *program, const ElfSection &section);
    bool CollectDataPointers();
    bool EmitGoFunctionTable(DisassembledProgram *program, const ElfSection &section);
    // The pointer encoding of a CIE's FDE addresses ('R' of its augmentation), 0xFF when
    // it has none that can be read; and, when asked for and named before it, that of their
    // exception tables ('L').
    uint8_t FdeEncoding(uint64_t cie, uint64_t end, uint8_t *lsdaEncoding = nullptr) const;
    // The second revision's exception tables (x86 and x86-64): their file offsets, from the
    // FDEs that point to them, and the section they lie in, whose call-site tables are
    // carried as values (see EncodeCallSites) and left out of the rel32 scan.
    void FindCallSiteTables();
    bool EmitCallSiteTables(DisassembledProgram *program, const ElfSection &section);
    // The 4 bytes at offset (address rva) through put when the address they give lies in a
    // load segment, else as literal bytes.
    bool EmitTableAddress(DisassembledProgram *program, uint64_t offset, uint32_t target,
                          bool (DisassembledProgram::*put)(uint32_t));

    bool m_HeadersOk = false;
    bool m_Is64 = false;
    bool m_PositionIndependent = false;
protected:
    // The GOT's address, which the second revision's 32-bit x86 code addresses data from; set
    // by that disassembler's scan when the dynamic section names it.
    bool m_HaveGot = false;
    uint32_t m_Got = 0;
private:
    // The sections of .eh_frame_hdr and .eh_frame (second revision), or -1.
    int32_t m_EhFrameHdr = -1;
    int32_t m_EhFrame = -1;
    NoThrowVector<uint64_t> m_CallSiteTables;
    int32_t m_CallSiteSection = -1;
    NoThrowVector<uint64_t> m_JumpTables;
    int32_t m_GoFunctionTable = -1;
    int32_t m_GoTypeLinks = -1;
    uint32_t m_GoTypes = 0;
    NoThrowVector<ElfSection> m_Sections;
    NoThrowVector<ElfSegment> m_Segments;
    // The addresses [m_MappedFrom, m_MappedTo) map through one program header: those
    // around the last address looked up that its header maps and no earlier header does.
    // References come in address order, so most lookups take no search.
    mutable uint64_t m_MappedFrom = 0;
    mutable uint64_t m_MappedTo = 0;
    // That header's file offset minus its address, modulo 2^64.
    mutable uint64_t m_MappedShift = 0;
    NoThrowVector<uint32_t> m_Abs32Rvas;
    NoThrowVector<TypedRVA> m_Rel32Rvas;
    uint16_t m_ScanSection = 0;
};

} // namespace delta
