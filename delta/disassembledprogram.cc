#include "delta/disassembledprogram.h"

#include <algorithm>
#include <new>
#include <string>

#include "log/log.h"

namespace delta {

namespace {

// Branch targets referenced this often or less are not worth a label in ARM code.
constexpr int32_t kTrimThreshold = 5;

constexpr uint32_t kLabelBlock = 4096;

uint32_t SlotOf(uint32_t rva, uint32_t mask)
{
    return uint32_t((uint64_t(rva) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Places a label whose address is not in the index yet.
void Insert(NoThrowVector<Label *> *slots, Label *label)
{
    const uint32_t mask = slots->size() - 1;
    uint32_t slot = SlotOf(label->m_Rva, mask);
    while ((*slots)[slot])
        slot = (slot + 1) & mask;
    (*slots)[slot] = label;
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableType kind)
    : m_Kind(kind)
{ }

DisassembledProgram::~DisassembledProgram()
{
    for (Label *block : m_LabelBlocks)
        delete[] block;
}

bool DisassembledProgram::PutOrigin(uint32_t rva)
{
    return m_Instructions.push_back(Instruction(INSN_ORIGIN, 0, rva));
}

bool DisassembledProgram::PutPeRelocs()
{
    return m_Instructions.push_back(Instruction(INSN_PE_RELOCS));
}

bool DisassembledProgram::PutElfRelocs()
{
    return m_Instructions.push_back(Instruction(INSN_ELF_RELOCS));
}

bool DisassembledProgram::PutElfArmRelocs()
{
    return m_Instructions.push_back(Instruction(INSN_ELF_ARM_RELOCS));
}

bool DisassembledProgram::PutByte(uint8_t value)
{
    return m_Instructions.push_back(Instruction(INSN_BYTE, value));
}

bool DisassembledProgram::PutBytes(const uint8_t *bytes, uint32_t count)
{
    return m_Instructions.push_back(Instruction(INSN_BYTES, 0, count, nullptr, bytes));
}

bool DisassembledProgram::PutRel32(Label *label)
{
    return m_Instructions.push_back(Instruction(INSN_REL32, 0, 0, label));
}

bool DisassembledProgram::PutAbs32(Label *label)
{
    return m_Instructions.push_back(Instruction(INSN_ABS32, 0, 0, label));
}

bool DisassembledProgram::PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size)
{
    return m_Instructions.push_back(Instruction(INSN_REL32_ARM, compressedOp, size, label, bytes));
}

bool DisassembledProgram::ReserveRel32Targets(uint64_t count)
{
    return m_PendingRel32.reserve(count < NoThrowVector<PendingTarget>::kMaxElements
                                      ? count : NoThrowVector<PendingTarget>::kMaxElements);
}

bool DisassembledProgram::PutPending(const Instruction &instruction, uint32_t targetRva)
{
    return m_PendingRel32.push_back(PendingTarget{targetRva, m_Instructions.size()})
        && m_Instructions.push_back(instruction);
}

bool DisassembledProgram::PutRel32To(uint32_t targetRva)
{
    return PutPending(Instruction(INSN_REL32), targetRva);
}

bool DisassembledProgram::PutRel32ArmTo(uint16_t compressedOp, uint32_t targetRva, const uint8_t *bytes,
                                        uint16_t size)
{
    return PutPending(Instruction(INSN_REL32_ARM, compressedOp, size, nullptr, bytes), targetRva);
}

bool DisassembledProgram::ResolveRel32Targets()
{
    NoThrowVector<PendingTarget> pending;
    pending.swap(m_PendingRel32);
    if (pending.empty())
        return true;

    LabelMap &map = m_Rel32Labels;
    if (!map.empty()) {
        // Some labels were made one at a time already; count into them the same way.
        for (const PendingTarget &target : pending) {
            Label *label = Rel32LabelFor(target.m_Rva);
            if (!label)
                return false;
            m_Instructions[target.m_Instruction] = m_Instructions[target.m_Instruction].withLabel(label);
        }
        return true;
    }

    // By address, in two passes of sixteen bits; each address's references then lie
    // together and its label's count is their number.
    NoThrowVector<PendingTarget> scratch;
    NoThrowVector<uint32_t> offsets;
    if (!scratch.resize(pending.size(), PendingTarget{0, 0}) || !offsets.resize(0x10000, 0))
        return false;
    for (int shift : {0, 16}) {
        std::fill(offsets.begin(), offsets.end(), 0);
        for (const PendingTarget &target : pending)
            ++offsets[(target.m_Rva >> shift) & 0xFFFF];
        uint32_t sum = 0;
        for (uint32_t &offset : offsets) {
            const uint32_t n = offset;
            offset = sum;
            sum += n;
        }
        for (const PendingTarget &target : pending)
            scratch[offsets[(target.m_Rva >> shift) & 0xFFFF]++] = target;
        pending.swap(scratch);
    }
    NoThrowVector<PendingTarget>().swap(scratch);

    uint32_t distinct = 0;
    for (uint32_t i = 0; i < pending.size(); ++i)
        distinct += i == 0 || pending[i].m_Rva != pending[i - 1].m_Rva;
    if (!map.m_Entries.reserve(distinct))
        return false;
    for (uint32_t i = 0; i < pending.size();) {
        uint32_t end = i + 1;
        while (end < pending.size() && pending[end].m_Rva == pending[i].m_Rva)
            ++end;
        Label *label = NewLabel();
        if (!label)
            return false;
        label->m_Rva = pending[i].m_Rva;
        label->m_Count = int32_t(end - i);
        if (!map.m_Entries.push_back(LabelMap::Entry{label->m_Rva, label}))
            return false;
        for (; i < end; ++i)
            m_Instructions[pending[i].m_Instruction] = m_Instructions[pending[i].m_Instruction].withLabel(label);
    }
    // Entries were added in address order; the index is built by the next lookup.
    map.m_Sorted = true;
    NoThrowVector<Label *>().swap(map.m_Slots);
    return true;
}

Label *DisassembledProgram::NewLabel()
{
    if (m_LabelBlocks.empty() || m_LabelsInLastBlock == kLabelBlock) {
        Label *block = new (std::nothrow) Label[kLabelBlock];
        if (!block)
            return nullptr;
        if (!m_LabelBlocks.push_back(block)) {
            delete[] block;
            return nullptr;
        }
        m_LabelsInLastBlock = 0;
    }
    return &m_LabelBlocks.back()[m_LabelsInLastBlock++];
}

Label *DisassembledProgram::LabelFor(LabelMap *map, uint32_t rva)
{
    NoThrowVector<Label *> &slots = map->m_Slots;
    // Built again, at no fewer than 1024 slots and four per entry, once it would be more
    // than half full.
    if (uint64_t(map->size()) + 1 > slots.size() / 2) {
        uint64_t capacity = 1024;
        while (capacity < 4 * (uint64_t(map->size()) + 1))
            capacity *= 2;
        NoThrowVector<Label *> grown;
        if (!grown.resize(capacity, nullptr))
            return nullptr;
        for (const LabelMap::Entry &entry : map->m_Entries)
            Insert(&grown, entry.second);
        slots.swap(grown);
    }

    const uint32_t mask = slots.size() - 1;
    for (uint32_t slot = SlotOf(rva, mask); slots[slot]; slot = (slot + 1) & mask) {
        if (slots[slot]->m_Rva == rva) {
            ++slots[slot]->m_Count;
            return slots[slot];
        }
    }
    Label *label = NewLabel();
    if (!label)
        return nullptr;
    label->m_Rva = rva;
    label->m_Count = 1;
    if (!map->m_Entries.push_back(LabelMap::Entry{rva, label}))
        return nullptr; // the block still owns it
    if (map->m_Entries.size() > 1 && map->m_Entries[map->m_Entries.size() - 2].first > rva)
        map->m_Sorted = false;
    Insert(&slots, label);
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

const LabelMap::Entry *LabelMap::find(uint32_t rva) const
{
    if (!m_Sorted)
        return std::find_if(begin(), end(), [rva](const Entry &entry) { return entry.first == rva; });
    const Entry *found
        = std::lower_bound(begin(), end(), rva, [](const Entry &entry, uint32_t value) { return entry.first < value; });
    return found != end() && found->first == rva ? found : end();
}

void DisassembledProgram::NumberLabels()
{
    for (LabelMap *map : {&m_Abs32Labels, &m_Rel32Labels}) {
        if (!map->m_Sorted) {
            std::sort(map->m_Entries.begin(), map->m_Entries.end(),
                      [](const LabelMap::Entry &a, const LabelMap::Entry &b) { return a.first < b.first; });
            map->m_Sorted = true;
        }
        int32_t index = 0;
        for (const LabelMap::Entry &entry : *map) {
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

    LabelMap &labels = program->m_Rel32Labels;
    uint32_t kept = 0;
    for (const LabelMap::Entry &entry : labels) {
        if (entry.second->m_Count > kTrimThreshold)
            labels.m_Entries[kept++] = entry;
    }
    labels.m_Entries.truncate(kept);
    // The index still holds the dropped labels; the next lookup rebuilds it.
    NoThrowVector<Label *>().swap(labels.m_Slots);

    for (Instruction &instruction : program->m_Instructions) {
        if (instruction.kind() != INSN_REL32_ARM || instruction.label()->m_Count > kTrimThreshold)
            continue;
        if (instruction.size() == 0)
            return false;
        instruction = Instruction(INSN_BYTES, 0, instruction.size(), nullptr, instruction.bytes());
    }
    return true;
}

} // namespace delta
