#pragma once

#include <cstdint>

#include "delta/common/nothrowvector.h"
#include "delta/executable/executabletype.h"

namespace delta {

class DisassembledProgram;

// An address that instructions refer to. The index is assigned by NumberLabels and
// is what the encoded program stores instead of the address.
struct Label
{
    uint32_t m_Rva = 0;
    int32_t m_Index = -1;
    int32_t m_Count = 0;
};

enum InstructionKind : uint32_t {
    INSN_ORIGIN = 0,
    INSN_PE_RELOCS = 1,
    INSN_ELF_RELOCS = 2,
    INSN_BYTE = 3,
    INSN_REL32 = 4,
    INSN_ABS32 = 5,
    INSN_REL32_ARM = 6,
    INSN_ELF_ARM_RELOCS = 7,
    INSN_BYTES = 8,
    // The second revision: an address held as data (a symbol's value, a relocation record's
    // fields), an abs32 label's address like INSN_ABS32 but no relocation of the image.
    INSN_ADDR32 = 9,
    // The second revision: a rel32 label's address relative to the origin before it (the
    // sorted table of .eh_frame_hdr, counted from its start) ...
    INSN_ORIGINREL32 = 10,
    // ... and relative to the field itself (a pc-relative address of .eh_frame); with info 1,
    // the field's address minus the label's (an FDE's distance back to its CIE).
    INSN_PCREL32 = 11,
    // The second revision: a base that INSN_BASEREL32 counts from (one of eight, its number in
    // the info bits: 32-bit x86 position-independent code's GOT, the tables of a Go program),
    // and an abs32 label's address minus it.
    INSN_BASE = 12,
    INSN_BASEREL32 = 13,
    // The second revision: the records of an exception table's call-site table, carried as
    // the values of EncodeCallSites (callsites.h) instead of as literal bytes.
    INSN_CALLSITES = 14,
};

// One element of a disassembled program, held by value: a program has hundreds of
// thousands of them. The kind sits in the low four bits of the first word; a single
// literal byte (INSN_BYTE) or an ARM branch's compressed op is kept in the bits above it.
class Instruction
{
public:
    Instruction() = default;
    explicit Instruction(InstructionKind kind, uint32_t info = 0, uint32_t value = 0, Label *label = nullptr,
                         const uint8_t *bytes = nullptr)
        : m_Word(kind | (info << 4))
        , m_Value(value)
        , m_Label(label)
        , m_Bytes(bytes)
    { }

    InstructionKind kind() const { return InstructionKind(m_Word & 0xF); }
    uint32_t info() const { return m_Word >> 4; }

    // INSN_ORIGIN and INSN_BASE
    uint32_t rva() const { return m_Value; }
    // INSN_REL32, INSN_ABS32, INSN_ADDR32, INSN_ORIGINREL32, INSN_PCREL32, INSN_BASEREL32 and
    // INSN_REL32_ARM
    Label *label() const { return m_Label; }
    // INSN_BYTES, INSN_CALLSITES and INSN_REL32_ARM: where the bytes lie in the image
    const uint8_t *bytes() const { return m_Bytes; }
    // INSN_BYTES and INSN_CALLSITES
    uint32_t count() const { return m_Value; }
    // INSN_REL32_ARM
    uint16_t compressedOp() const { return uint16_t(info()); }
    uint16_t size() const { return uint16_t(m_Value); }

    // The same instruction referring to another label.
    Instruction withLabel(Label *label) const
    {
        Instruction copy = *this;
        copy.m_Label = label;
        return copy;
    }

private:
    uint32_t m_Word = INSN_BYTE;
    uint32_t m_Value = 0;
    Label *m_Label = nullptr;
    const uint8_t *m_Bytes = nullptr;
};

// Where a program sends its instructions in the second of two emissions (see
// DisassembledProgram::KeepLabelsOnly) instead of keeping them.
class InstructionSink
{
public:
    // False stops the emission.
    virtual bool Take(const Instruction &instruction) = 0;

protected:
    ~InstructionSink() = default;
};

// The labels of one kind by address, in address order once the program numbered them
// (before that, in the order they were created). Lookups while disassembling go through
// a hash index instead.
class LabelMap
{
public:
    struct Entry
    {
        uint32_t first; // the address
        Label *second;
    };

    uint32_t size() const { return m_Entries.size(); }
    bool empty() const { return m_Entries.empty(); }
    const Entry *begin() const { return m_Entries.begin(); }
    const Entry *end() const { return m_Entries.end(); }
    const Entry *find(uint32_t rva) const;
    uint32_t count(uint32_t rva) const { return find(rva) != end(); }

private:
    friend class DisassembledProgram;
    friend bool TrimLabels(DisassembledProgram *program);

    NoThrowVector<Entry> m_Entries;
    bool m_Sorted = true;
    // Open addressing by address, a power of two in size and at most half full; empty
    // when it has to be rebuilt from the entries.
    NoThrowVector<Label *> m_Slots;
};

// An executable image described as literal bytes and labelled references, as a
// disassembler produced it. It points into the image bytes, which must outlive it.
// Every emitter returns false when an allocation fails.
class DisassembledProgram
{
public:
    using LabelMap = delta::LabelMap;

    // How much of the program is kept. FULL_PROGRAM is what every reader of a program
    // expects. TRIMMED_LABELS is for a program that is trimmed and encoded at once: an ARM
    // program (see TrimLabels) gets from its disassembler only the labels trimming keeps,
    // and literal runs instead of the branches to the others; it encodes to exactly what the
    // full program, trimmed, encodes to, in a fraction of the memory. REL32_TARGETS_ONLY
    // keeps nothing but the targets of the rel32 references put, for the disassembler's count
    // that precedes a trimmed program.
    enum Contents { FULL_PROGRAM, TRIMMED_LABELS, REL32_TARGETS_ONLY };

    explicit DisassembledProgram(ExecutableType kind, Contents contents = FULL_PROGRAM);
    ~DisassembledProgram();
    DisassembledProgram(const DisassembledProgram &) = delete;
    DisassembledProgram &operator=(const DisassembledProgram &) = delete;

    ExecutableType kind() const { return m_Kind; }
    uint64_t imageBase() const { return m_ImageBase; }
    void setImageBase(uint64_t base) { m_ImageBase = base; }

    // Room for about this many instructions: a disassembler knows how many references it
    // found, and each one comes with at most one literal run before it.
    bool ReserveInstructions(uint64_t count)
    {
        if (m_Emission != KEEP_INSTRUCTIONS)
            return true;
        return m_Instructions.reserve(count < NoThrowVector<Instruction>::kMaxElements
                                          ? count : NoThrowVector<Instruction>::kMaxElements);
    }

    bool PutOrigin(uint32_t rva);
    bool PutPeRelocs();
    bool PutElfRelocs();
    bool PutElfArmRelocs();
    bool PutByte(uint8_t value);
    bool PutBytes(const uint8_t *bytes, uint32_t count);
    bool PutRel32(Label *label);
    bool PutAbs32(Label *label);
    bool PutAddr32(Label *label);
    bool PutBase(uint32_t slot, uint32_t rva);
    bool PutBaseRel32(uint32_t slot, Label *label);
    bool PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size);
    // A call-site table the caller has checked with EncodeCallSites.
    bool PutCallSites(const uint8_t *bytes, uint32_t count);

    // The same instructions by target address, their labels left to ResolveRel32Targets:
    // counting a few million references in one sort is much cheaper than a lookup each.
    // Room for this many of them first, when known.
    bool ReserveRel32Targets(uint64_t count);
    bool PutRel32To(uint32_t targetRva);
    bool PutRel32ArmTo(uint16_t compressedOp, uint32_t targetRva, const uint8_t *bytes, uint16_t size);
    // The second revision's table addresses (INSN_ORIGINREL32, INSN_PCREL32) by target.
    bool PutOriginRel32To(uint32_t targetRva);
    bool PutPcRel32To(uint32_t targetRva);
    // INSN_PCREL32 with info 1: the field's address minus the target's.
    bool PutBackRel32To(uint32_t targetRva);
    // Gives every instruction put by target its label, with the same labels and counts
    // as Rel32LabelFor at each put would have. Due before NumberLabels and before the
    // instructions are read; false when memory ran out.
    bool ResolveRel32Targets();

    // The label of rva, created when absent, with one more reference counted.
    // Null only when memory ran out.
    Label *Rel32LabelFor(uint32_t rva);
    Label *Abs32LabelFor(uint32_t rva);

    // Indexes 0, 1, 2, ... in ascending address order, abs32 labels first. Rel32 labels
    // made by KeepLabelsTrimmingKeeps have theirs already.
    void NumberLabels();

    // Whether the disassembler should count the rel32 targets first (a dry run of its puts
    // into a REL32_TARGETS_ONLY program) and hand them to KeepLabelsTrimmingKeeps.
    bool wantsTrimmedLabels() const { return m_Contents == TRIMMED_LABELS && m_Kind == EXE_ELF_32_ARM; }
    // Makes, from the targets of the dry run, the rel32 labels trimming keeps, each with its
    // final count and the index NumberLabels would give it among all targets. The branches put
    // afterwards to any other target become literal bytes. A dry run that put references
    // other than ARM branches leaves the program full. False when memory ran out.
    bool KeepLabelsTrimmingKeeps(DisassembledProgram *dryRun);
    // Whether KeepLabelsTrimmingKeeps made the labels, and how many references they take.
    bool rel32Trimmed() const { return m_Rel32Trimmed; }
    uint32_t keptRel32References() const { return m_KeptRel32References; }

    // A program emitted twice instead of kept, for a reader that takes each instruction once
    // (the streaming encoder): memory then holds the labels, never the instructions. The
    // first emission, after KeepLabelsOnly, makes, counts and numbers the labels as a kept
    // program would and counts the literal bytes. The second, after SendInstructionsTo, hands
    // every instruction to the sink with its final label, creating and counting nothing.
    // Not for programs that TrimLabels changes (ARM): trimming after the emissions would
    // turn branches into literal bytes they did not count.
    void KeepLabelsOnly() { m_Emission = LABELS_ONLY; }
    void SendInstructionsTo(InstructionSink *sink);
    // The literal bytes of the first emission: what the second sends as literal bytes.
    uint64_t literalBytes() const { return m_LiteralBytes; }

    // The element transformation revision the program was built for (see
    // Disassembler::revision); its encoding carries it on to the assembler.
    int revision() const { return m_Revision; }
    void setRevision(int revision) { m_Revision = revision; }

    const NoThrowVector<Instruction> &instructions() const { return m_Instructions; }
    const LabelMap &rel32Labels() const { return m_Rel32Labels; }
    const LabelMap &abs32Labels() const { return m_Abs32Labels; }

private:
    friend bool TrimLabels(DisassembledProgram *program);

    // An instruction put by target whose label is still to come.
    struct PendingTarget
    {
        uint32_t m_Rva;
        uint32_t m_Instruction;
    };

    Label *LabelFor(LabelMap *map, uint32_t rva);
    // The map's index made anew, with room for this many entries.
    static bool RebuildIndex(LabelMap *map, uint64_t entries);
    Label *NewLabel();
    bool Put(const Instruction &instruction);
    bool PutPending(const Instruction &instruction, uint32_t targetRva);
    bool PutTableRel32To(uint32_t targetRva, uint32_t info);

    enum Emission { KEEP_INSTRUCTIONS, LABELS_ONLY, SEND_INSTRUCTIONS };

    ExecutableType m_Kind;
    Contents m_Contents;
    Emission m_Emission = KEEP_INSTRUCTIONS;
    InstructionSink *m_Sink = nullptr;
    uint64_t m_LiteralBytes = 0;
    // Set while the labels trimming keeps are all there is: rel32 labels are final.
    bool m_Rel32Trimmed = false;
    // A branch that trimming would have failed on (no bytes of its own).
    bool m_Untrimmable = false;
    uint32_t m_KeptRel32References = 0;
    // REL32_TARGETS_ONLY: the targets of the ARM branches put, and whether anything else
    // referred to a rel32 label.
    NoThrowVector<uint32_t> m_Rel32Targets;
    bool m_OtherRel32 = false;
    uint64_t m_ImageBase = 0;
    NoThrowVector<Instruction> m_Instructions;
    LabelMap m_Rel32Labels;
    int m_Revision = 1;
    LabelMap m_Abs32Labels;
    NoThrowVector<PendingTarget> m_PendingRel32;
    // Owns every label ever created, in blocks that never move: trimming drops labels
    // from the maps while instructions may still point at them.
    NoThrowVector<Label *> m_LabelBlocks;
    uint32_t m_LabelsInLastBlock = 0;
};

// For ARM programs, turns branches to rarely used targets (five references or fewer)
// back into literal bytes and drops their labels; other programs are left alone.
bool TrimLabels(DisassembledProgram *program);

} // namespace delta
