#include "delta/disassembledprogram.h"

#include <new>
#include <string>

#include "log/log.h"

namespace delta {

namespace {

// Branch targets referenced this often or less are not worth a label in ARM code.
constexpr int32_t kTrimThreshold = 5;

void DeleteInstruction(Instruction *instruction)
{
    switch (instruction->kind()) {
    case INSN_ORIGIN:
        delete static_cast<OriginInstruction *>(instruction);
        break;
    case INSN_REL32:
    case INSN_ABS32:
        delete static_cast<LabelInstruction *>(instruction);
        break;
    case INSN_REL32_ARM:
        delete static_cast<ArmInstruction *>(instruction);
        break;
    case INSN_BYTES:
        delete static_cast<BytesInstruction *>(instruction);
        break;
    case INSN_BYTE:
        break; // belongs to the byte table
    default:
        delete instruction;
        break;
    }
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableType kind)
    : m_Kind(kind)
{ }

DisassembledProgram::~DisassembledProgram()
{
    for (Instruction *instruction : m_Instructions)
        DeleteInstruction(instruction);
    delete[] m_ByteTable;
    for (Label *label : m_LabelStore)
        delete label;
}

bool DisassembledProgram::Emit(Instruction *instruction)
{
    if (!instruction)
        return false;
    if (!m_Instructions.push_back(instruction)) {
        DeleteInstruction(instruction);
        return false;
    }
    return true;
}

bool DisassembledProgram::PutOrigin(uint32_t rva)
{
    return Emit(new (std::nothrow) OriginInstruction(rva));
}

bool DisassembledProgram::PutPeRelocs()
{
    return Emit(new (std::nothrow) Instruction(INSN_PE_RELOCS));
}

bool DisassembledProgram::PutElfRelocs()
{
    return Emit(new (std::nothrow) Instruction(INSN_ELF_RELOCS));
}

bool DisassembledProgram::PutElfArmRelocs()
{
    return Emit(new (std::nothrow) Instruction(INSN_ELF_ARM_RELOCS));
}

bool DisassembledProgram::PutByte(uint8_t value)
{
    if (!m_ByteTable) {
        m_ByteTable = new (std::nothrow) Instruction[256];
        if (!m_ByteTable)
            return false;
        for (uint32_t i = 0; i < 256; ++i)
            m_ByteTable[i] = Instruction(INSN_BYTE, i);
    }
    // Shared instructions must not be freed on failure, so no Emit() here.
    return m_Instructions.push_back(&m_ByteTable[value]);
}

bool DisassembledProgram::PutBytes(const uint8_t *bytes, uint32_t count)
{
    return Emit(new (std::nothrow) BytesInstruction(bytes, count));
}

bool DisassembledProgram::PutRel32(Label *label)
{
    return Emit(new (std::nothrow) LabelInstruction(INSN_REL32, label));
}

bool DisassembledProgram::PutAbs32(Label *label)
{
    return Emit(new (std::nothrow) LabelInstruction(INSN_ABS32, label));
}

bool DisassembledProgram::PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size)
{
    return Emit(new (std::nothrow) ArmInstruction(compressedOp, label, bytes, size));
}

Label *DisassembledProgram::LabelFor(LabelMap *map, uint32_t rva)
{
    auto it = map->find(rva);
    if (it != map->end()) {
        ++it->second->m_Count;
        return it->second;
    }
    Label *label = new (std::nothrow) Label;
    if (!label)
        return nullptr;
    if (!m_LabelStore.push_back(label)) {
        delete label;
        return nullptr;
    }
    try {
        map->emplace(rva, label);
    } catch (const std::bad_alloc &) {
        return nullptr; // the store still owns it
    }
    label->m_Rva = rva;
    label->m_Count = 1;
    return label;
}

Label *DisassembledProgram::Rel32LabelFor(uint32_t rva)
{
    return LabelFor(&m_Rel32Labels, rva);
}

Label *DisassembledProgram::Abs32LabelFor(uint32_t rva)
{
    return LabelFor(&m_Abs32Labels, rva);
}

void DisassembledProgram::NumberLabels()
{
    for (LabelMap *map : {&m_Abs32Labels, &m_Rel32Labels}) {
        int32_t index = 0;
        for (auto &entry : *map) {
            if (entry.second->m_Index != -1)
                logMessage("REACHED UNREACHABLE", LogLevel_ERROR, "", 0);
            entry.second->m_Index = index++;
        }
    }
}

bool TrimLabels(DisassembledProgram *program)
{
    if (program->kind() != EXE_ELF_32_ARM)
        return true;

    logMessage("TrimLabels: threshold " + std::to_string(kTrimThreshold), LogLevel_DEBUG, "", 0);

    auto &labels = program->m_Rel32Labels;
    for (auto it = labels.begin(); it != labels.end();) {
        if (it->second->m_Count <= kTrimThreshold)
            it = labels.erase(it);
        else
            ++it;
    }

    for (Instruction *&instruction : program->m_Instructions) {
        if (instruction->kind() != INSN_REL32_ARM)
            continue;
        auto *arm = static_cast<ArmInstruction *>(instruction);
        if (arm->label()->m_Count > kTrimThreshold)
            continue;
        if (arm->size() == 0)
            return false;
        auto *bytes = new (std::nothrow) BytesInstruction(arm->bytes(), arm->size());
        if (!bytes)
            return false;
        delete arm;
        instruction = bytes;
    }
    return true;
}

} // namespace delta
