#pragma once

#include <cstdint>
#include <map>

#include "delta/executabletype.h"
#include "delta/nothrowvector.h"

namespace delta {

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
};

// One element of a disassembled program. The kind sits in the low four bits of the
// first word; a single literal byte is kept in the bits above it.
class Instruction
{
public:
    Instruction() = default;
    explicit Instruction(InstructionKind kind, uint32_t info = 0)
        : m_Word(kind | (info << 4))
    { }

    InstructionKind kind() const { return InstructionKind(m_Word & 0xF); }
    uint32_t info() const { return m_Word >> 4; }

private:
    uint32_t m_Word = INSN_BYTE;
};

class OriginInstruction : public Instruction
{
public:
    explicit OriginInstruction(uint32_t rva)
        : Instruction(INSN_ORIGIN)
        , m_Rva(rva)
    { }
    uint32_t rva() const { return m_Rva; }

private:
    uint32_t m_Rva;
};

// INSN_REL32 and INSN_ABS32.
class LabelInstruction : public Instruction
{
public:
    LabelInstruction(InstructionKind kind, Label *label)
        : Instruction(kind)
        , m_Label(label)
    { }
    Label *label() const { return m_Label; }

private:
    Label *m_Label;
};

class ArmInstruction : public Instruction
{
public:
    ArmInstruction(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size)
        : Instruction(INSN_REL32_ARM)
        , m_Label(label)
        , m_Bytes(bytes)
        , m_CompressedOp(compressedOp)
        , m_Size(size)
    { }
    Label *label() const { return m_Label; }
    uint16_t compressedOp() const { return m_CompressedOp; }
    const uint8_t *bytes() const { return m_Bytes; }
    uint16_t size() const { return m_Size; }

private:
    Label *m_Label;
    const uint8_t *m_Bytes;
    uint16_t m_CompressedOp;
    uint16_t m_Size;
};

class BytesInstruction : public Instruction
{
public:
    BytesInstruction(const uint8_t *bytes, uint32_t count)
        : Instruction(INSN_BYTES)
        , m_Bytes(bytes)
        , m_Count(count)
    { }
    const uint8_t *bytes() const { return m_Bytes; }
    uint32_t count() const { return m_Count; }

private:
    const uint8_t *m_Bytes;
    uint32_t m_Count;
};

// An executable image described as literal bytes and labelled references, as a
// disassembler produced it. It points into the image bytes, which must outlive it.
// Every emitter returns false when an allocation fails.
class DisassembledProgram
{
public:
    using LabelMap = std::map<uint32_t, Label *>;

    explicit DisassembledProgram(ExecutableType kind);
    ~DisassembledProgram();
    DisassembledProgram(const DisassembledProgram &) = delete;
    DisassembledProgram &operator=(const DisassembledProgram &) = delete;

    ExecutableType kind() const { return m_Kind; }
    uint64_t imageBase() const { return m_ImageBase; }
    void setImageBase(uint64_t base) { m_ImageBase = base; }

    bool PutOrigin(uint32_t rva);
    bool PutPeRelocs();
    bool PutElfRelocs();
    bool PutElfArmRelocs();
    bool PutByte(uint8_t value);
    bool PutBytes(const uint8_t *bytes, uint32_t count);
    bool PutRel32(Label *label);
    bool PutAbs32(Label *label);
    bool PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size);

    // The label of rva, created when absent, with one more reference counted.
    // Null only when memory ran out.
    Label *Rel32LabelFor(uint32_t rva);
    Label *Abs32LabelFor(uint32_t rva);

    // Indexes 0, 1, 2, ... in ascending address order, abs32 labels first.
    void NumberLabels();

    const NoThrowVector<Instruction *> &instructions() const { return m_Instructions; }
    const LabelMap &rel32Labels() const { return m_Rel32Labels; }
    const LabelMap &abs32Labels() const { return m_Abs32Labels; }

private:
    friend bool TrimLabels(DisassembledProgram *program);

    bool Emit(Instruction *instruction);
    Label *LabelFor(LabelMap *map, uint32_t rva);

    ExecutableType m_Kind;
    Instruction *m_ByteTable = nullptr; // 256 shared INSN_BYTE instructions
    uint64_t m_ImageBase = 0;
    NoThrowVector<Instruction *> m_Instructions;
    LabelMap m_Rel32Labels;
    LabelMap m_Abs32Labels;
    // Owns every label ever created: trimming drops labels from the maps while
    // instructions may still point at them.
    NoThrowVector<Label *> m_LabelStore;
};

// For ARM programs, turns branches to rarely used targets (five references or fewer)
// back into literal bytes and drops their labels; other programs are left alone.
bool TrimLabels(DisassembledProgram *program);

} // namespace delta
