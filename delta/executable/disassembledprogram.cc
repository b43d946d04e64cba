#include "delta/executable/disassembledprogram.h"

#include <algorithm>
#include <new>
#include <string>

#include "log/log.h"

namespace delta {

namespace {

// Branch targets referenced this often or less are not worth a label in ARM code. The second
// revision keeps the branches within a function as bytes, which leaves its labels to calls,
// worth one from a third call on.
constexpr int32_t kTrimThreshold = 5;
constexpr int32_t kTrimThreshold2 = 2;

int32_t TrimThreshold(int revision)
{
    return revision >= 2 ? kTrimThreshold2 : kTrimThreshold;
}

// Labels are allocated in blocks of this many. A block never moves, so label pointers in maps and
// instructions stay valid as more are added.
constexpr uint32_t kLabelBlock = 4096;

// The mask must be a power of two minus one. Taking the product's bits from 32 up spreads
// addresses that share their low bits.
uint32_t SlotOf(uint32_t rva, uint32_t mask)
{
    return uint32_t((uint64_t(rva) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Places a label whose address is not in the index yet.
void Insert(NoThrowVector<Label *> *slots, Label *label)
{
    // Collisions move on to the next free slot, wrapping at the end. The search ends only if a
    // slot is free, which the rebuild in LabelFor ensures by keeping the index at most half full.
    const uint32_t mask = slots->size() - 1;
    uint32_t slot = SlotOf(label->m_Rva, mask);
    while ((*slots)[slot])
        slot = (slot + 1) & mask;
    (*slots)[slot] = label;
}

// The label of rva in the index, or null.
Label *Lookup(const NoThrowVector<Label *> &slots, uint32_t rva)
{
    // The index must have slots: with none the mask would wrap to all ones and the first probe
    // would read outside it.
    const uint32_t mask = slots.size() - 1;
    for (uint32_t slot = SlotOf(rva, mask); slots[slot]; slot = (slot + 1) & mask) {
        if (slots[slot]->m_Rva == rva)
            return slots[slot];
    }
    // Labels are never taken out of an index one by one, so an empty slot proves the address is
    // absent.
    return nullptr;
}

// Sorts [first, last) by the address byte at shift and the bytes below it, in place (a
// radix sort that moves values along their cycles instead of into a copy: the copy would
// be as large as the program's references). The callers only group equal addresses, so
// their order among themselves does not matter.
template <class T, class RvaOf> void SortByRvaFrom(T *first, T *last, RvaOf rvaOf, int shift)
{
    // An empty vector's range is two null pointers: nothing may be added to them.
    if (last - first < 2)
        return;
    if (last - first <= 32) {
        for (T *p = first + 1; p < last; ++p) {
            const T value = *p;
            T *q = p;
            for (; q > first && rvaOf(q[-1]) > rvaOf(value); --q)
                *q = q[-1];
            *q = value;
        }
        return;
    }
    const auto digit = [&rvaOf, shift](const T &value) { return (rvaOf(value) >> shift) & 0xFF; };
    size_t counts[256] = {};
    for (const T *p = first; p < last; ++p)
        ++counts[digit(*p)];
    size_t heads[256], ends[256];
    size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
        heads[b] = sum;
        sum += counts[b];
        ends[b] = sum;
    }
    for (uint32_t b = 0; b < 256; ++b) {
        while (heads[b] < ends[b]) {
            T value = first[heads[b]];
            for (uint32_t d = digit(value); d != b; d = digit(value))
                std::swap(value, first[heads[d]++]);
            first[heads[b]++] = value;
        }
    }
    if (shift == 0)
        return;
    T *bucket = first;
    for (size_t count : counts) {
        if (count > 1)
            SortByRvaFrom(bucket, bucket + count, rvaOf, shift - 8);
        bucket += count;
    }
}

template <class T, class RvaOf> bool SortByRva(NoThrowVector<T> *values, RvaOf rvaOf)
{
    SortByRvaFrom(values->begin(), values->end(), rvaOf, 24);
    return !values->failed();
}

// The end of the run of equal addresses that starts at i.
template <class T, class RvaOf> uint32_t RunEnd(const NoThrowVector<T> &sorted, uint32_t i, RvaOf rvaOf)
{
    uint32_t end = i + 1;
    while (end < sorted.size() && rvaOf(sorted[end]) == rvaOf(sorted[i]))
        ++end;
    return end;
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableType kind, Contents contents)
    : m_Kind(kind)
    , m_Contents(contents)
{ }

DisassembledProgram::~DisassembledProgram()
{
    // The blocks own every label, including those trimmed from the maps, so no label pointer may
    // outlive the program.
    for (Label *block : m_LabelBlocks)
        delete[] block;
}

bool DisassembledProgram::PutOrigin(uint32_t rva)
{
    return Put(Instruction(INSN_ORIGIN, 0, rva));
}

bool DisassembledProgram::PutPeRelocs()
{
    return Put(Instruction(INSN_PE_RELOCS));
}

bool DisassembledProgram::PutElfRelocs()
{
    return Put(Instruction(INSN_ELF_RELOCS));
}

bool DisassembledProgram::PutElfArmRelocs()
{
    return Put(Instruction(INSN_ELF_ARM_RELOCS));
}

bool DisassembledProgram::PutByte(uint8_t value)
{
    return Put(Instruction(INSN_BYTE, value));
}

bool DisassembledProgram::Put(const Instruction &instruction)
{
    // Counting needs only the literal bytes, so other kinds leave no trace in that mode.
    switch (m_Emission) {
    case LABELS_ONLY:
        if (instruction.kind() == INSN_BYTE)
            m_LiteralBytes += 1;
        else if (instruction.kind() == INSN_BYTES)
            m_LiteralBytes += instruction.count();
        return true;
    case SEND_INSTRUCTIONS:
        return m_Sink->Take(instruction);
    case KEEP_INSTRUCTIONS:
        break;
    }
    // A dry run drops the instruction and reports success.
    return m_Contents == REL32_TARGETS_ONLY || m_Instructions.push_back(instruction);
}

bool DisassembledProgram::PutCallSites(const uint8_t *bytes, uint32_t count)
{
    return Put(Instruction(INSN_CALLSITES, 0, count, nullptr, bytes));
}

bool DisassembledProgram::PutBytes(const uint8_t *bytes, uint32_t count)
{
    // Trimmed branches lie between literal runs; joined, they take one instruction (and
    // encode the same, as consecutive copies share one op anyway).
    if (m_Rel32Trimmed && count && !m_Instructions.empty()) {
        // Runs join only when the new one starts in memory where the last ended and the total
        // still fits 32 bits: 12 bytes at p and 4 at p + 12 become 16 at p.
        const Instruction &last = m_Instructions.back();
        if (last.kind() == INSN_BYTES && last.count() && last.bytes() + last.count() == bytes
            && last.count() <= UINT32_MAX - count) {
            m_Instructions.back() = Instruction(INSN_BYTES, 0, last.count() + count, nullptr, last.bytes());
            return true;
        }
    }
    return Put(Instruction(INSN_BYTES, 0, count, nullptr, bytes));
}

bool DisassembledProgram::PutRel32(Label *label)
{
    return Put(Instruction(INSN_REL32, 0, 0, label));
}

bool DisassembledProgram::PutAbs32(Label *label)
{
    return Put(Instruction(INSN_ABS32, 0, 0, label));
}

bool DisassembledProgram::PutAddr32(Label *label)
{
    return Put(Instruction(INSN_ADDR32, 0, 0, label));
}

bool DisassembledProgram::PutBase(uint32_t slot, uint32_t rva)
{
    return Put(Instruction(INSN_BASE, slot, rva));
}

bool DisassembledProgram::PutBaseRel32(uint32_t slot, Label *label)
{
    return Put(Instruction(INSN_BASEREL32, slot, 0, label));
}

bool DisassembledProgram::PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes, uint16_t size)
{
    // The original bytes and size travel along so that TrimLabels can turn the branch back into
    // literal bytes.
    return Put(Instruction(INSN_REL32_ARM, compressedOp, size, label, bytes));
}

bool DisassembledProgram::ReserveRel32Targets(uint64_t count)
{
    if (count > NoThrowVector<PendingTarget>::kMaxElements)
        count = NoThrowVector<PendingTarget>::kMaxElements;
    if (m_Contents == REL32_TARGETS_ONLY)
        return m_Rel32Targets.reserve(count);
    // The pending list is not used while sending or once trimmed, so no room is taken for it then.
    return m_Emission == SEND_INSTRUCTIONS || m_Rel32Trimmed || m_PendingRel32.reserve(count);
}

bool DisassembledProgram::PutPending(const Instruction &instruction, uint32_t targetRva)
{
    // The instruction position is unused here: ResolveRel32Targets reads it only when instructions
    // are kept.
    if (m_Emission == LABELS_ONLY)
        return m_PendingRel32.push_back(PendingTarget{targetRva, 0});
    if (m_Emission == SEND_INSTRUCTIONS) {
        // The first emission must have made this label; an address it did not see is a failure.
        const LabelMap::Entry *found = m_Rel32Labels.find(targetRva);
        return found != m_Rel32Labels.end() && Put(instruction.withLabel(found->second));
    }
    // The size is read before the instruction is added, so it is the position the instruction will
    // take.
    return m_PendingRel32.push_back(PendingTarget{targetRva, m_Instructions.size()})
        && m_Instructions.push_back(instruction);
}

bool DisassembledProgram::PutRel32To(uint32_t targetRva)
{
    if (m_Contents == REL32_TARGETS_ONLY) {
        // Makes KeepLabelsTrimmingKeeps leave labels to the ordinary path.
        m_OtherRel32 = true;
        return true;
    }
    // A trimmed program exists only where the dry run saw ARM branches alone.
    if (m_Rel32Trimmed)
        return false;
    return PutPending(Instruction(INSN_REL32), targetRva);
}

bool DisassembledProgram::PutOriginRel32To(uint32_t targetRva)
{
    if (m_Contents == REL32_TARGETS_ONLY) {
        m_OtherRel32 = true;
        return true;
    }
    if (m_Rel32Trimmed)
        return false;
    return PutPending(Instruction(INSN_ORIGINREL32), targetRva);
}

bool DisassembledProgram::PutPcRel32To(uint32_t targetRva)
{
    return PutTableRel32To(targetRva, 0);
}

bool DisassembledProgram::PutBackRel32To(uint32_t targetRva)
{
    return PutTableRel32To(targetRva, 1);
}

bool DisassembledProgram::PutTableRel32To(uint32_t targetRva, uint32_t info)
{
    if (m_Contents == REL32_TARGETS_ONLY) {
        m_OtherRel32 = true;
        return true;
    }
    if (m_Rel32Trimmed)
        return false;
    return PutPending(Instruction(INSN_PCREL32, info), targetRva);
}

bool DisassembledProgram::PutRel32ArmTo(uint16_t compressedOp, uint32_t targetRva, const uint8_t *bytes,
                                        uint16_t size)
{
    if (m_Contents == REL32_TARGETS_ONLY)
        return m_Rel32Targets.push_back(targetRva);
    if (m_Rel32Trimmed) {
        // The label holds its final count already.
        if (Label *label = Lookup(m_Rel32Labels.m_Slots, targetRva))
            return Put(Instruction(INSN_REL32_ARM, compressedOp, size, label, bytes));
        // Without its original bytes the branch cannot become a literal run. Emission goes on, and
        // TrimLabels reports the failure.
        if (size == 0) {
            m_Untrimmable = true;
            return true;
        }
        return PutBytes(bytes, size);
    }
    return PutPending(Instruction(INSN_REL32_ARM, compressedOp, size, nullptr, bytes), targetRva);
}

bool DisassembledProgram::KeepLabelsTrimmingKeeps(DisassembledProgram *dryRun)
{
    if (!wantsTrimmedLabels() || dryRun->m_OtherRel32 || !m_Rel32Labels.empty() || !m_Instructions.empty())
        return true;
    NoThrowVector<uint32_t> targets;
    targets.swap(dryRun->m_Rel32Targets);
    const auto rvaOf = [](uint32_t rva) { return rva; };
    if (!SortByRva(&targets, rvaOf))
        return false;

    // Every distinct target takes an index, kept or not.
    LabelMap &map = m_Rel32Labels;
    const int32_t threshold = TrimThreshold(m_Revision);
    int32_t index = 0;
    uint64_t kept = 0;
    for (uint32_t i = 0; i < targets.size(); ++index) {
        const uint32_t end = RunEnd(targets, i, rvaOf);
        if (end - i > uint32_t(threshold)) {
            Label *label = NewLabel();
            if (!label)
                return false;
            label->m_Rva = targets[i];
            label->m_Index = index;
            label->m_Count = int32_t(end - i);
            if (!map.m_Entries.push_back(LabelMap::Entry{label->m_Rva, label}))
                return false;
            kept += end - i;
        }
        i = end;
    }
    map.m_Sorted = true;
    if (!RebuildIndex(&map, map.size()))
        return false;
    m_KeptRel32References = uint32_t(kept);
    m_Rel32Trimmed = true;
    return true;
}

bool DisassembledProgram::ResolveRel32Targets()
{
    // Emptying the member first means a second call finds nothing and counts no reference twice.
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
            if (m_Emission == KEEP_INSTRUCTIONS)
                m_Instructions[target.m_Instruction] = m_Instructions[target.m_Instruction].withLabel(label);
        }
        return true;
    }

    // By address; each address's references then lie together and its label's count is
    // their number.
    const auto rvaOf = [](const PendingTarget &target) { return target.m_Rva; };
    if (!SortByRva(&pending, rvaOf))
        return false;

    // Counts the address changes so that the entries are reserved once: 0x10, 0x10, 0x20 gives 2.
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < pending.size(); ++i)
        distinct += i == 0 || pending[i].m_Rva != pending[i - 1].m_Rva;
    if (!map.m_Entries.reserve(distinct))
        return false;
    for (uint32_t i = 0; i < pending.size();) {
        const uint32_t end = RunEnd(pending, i, rvaOf);
        Label *label = NewLabel();
        if (!label)
            return false;
        label->m_Rva = pending[i].m_Rva;
        label->m_Count = int32_t(end - i);
        if (!map.m_Entries.push_back(LabelMap::Entry{label->m_Rva, label}))
            return false;
        for (uint32_t k = i; k < end && m_Emission == KEEP_INSTRUCTIONS; ++k)
            m_Instructions[pending[k].m_Instruction] = m_Instructions[pending[k].m_Instruction].withLabel(label);
        i = end;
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
            // The block is not in the list yet, so the destructor would not free it.
            delete[] block;
            return nullptr;
        }
        m_LabelsInLastBlock = 0;
    }
    return &m_LabelBlocks.back()[m_LabelsInLastBlock++];
}

bool DisassembledProgram::RebuildIndex(LabelMap *map, uint64_t entries)
{
    // At no fewer than 1024 slots and four per entry.
    uint64_t capacity = 1024;
    // Doubling keeps the capacity a power of two, as the slot mask needs: 300 entries ask for 1200
    // slots and get 2048.
    while (capacity < 4 * entries)
        capacity *= 2;
    NoThrowVector<Label *> grown;
    if (!grown.resize(capacity, nullptr))
        return false;
    for (const LabelMap::Entry &entry : map->m_Entries)
        Insert(&grown, entry.second);
    map->m_Slots.swap(grown);
    return true;
}

Label *DisassembledProgram::LabelFor(LabelMap *map, uint32_t rva)
{
    // The second emission neither creates labels nor changes their counts, and gets null for an
    // unknown address.
    if (m_Emission == SEND_INSTRUCTIONS) {
        const LabelMap::Entry *found = map->find(rva);
        return found != map->end() ? found->second : nullptr;
    }
    if (map == &m_Rel32Labels && m_Contents == REL32_TARGETS_ONLY)
        m_OtherRel32 = true;
    // Held by reference, so it shows the new slots after a rebuild swaps them in. An index emptied
    // elsewhere has size 0 and is always rebuilt here.
    NoThrowVector<Label *> &slots = map->m_Slots;
    // Built again once it would be more than half full.
    if (uint64_t(map->size()) + 1 > slots.size() / 2 && !RebuildIndex(map, uint64_t(map->size()) + 1))
        return nullptr;

    if (Label *found = Lookup(slots, rva)) {
        ++found->m_Count;
        return found;
    }
    Label *label = NewLabel();
    if (!label)
        return nullptr;
    label->m_Rva = rva;
    label->m_Count = 1;
    if (!map->m_Entries.push_back(LabelMap::Entry{rva, label}))
        return nullptr; // the block still owns it
    // One step down from the previous entry is enough to need a sort before binary search can be
    // used.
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
    // The search stops at the first address not below rva, which may be a larger one.
    return found != end() && found->first == rva ? found : end();
}

void DisassembledProgram::SendInstructionsTo(InstructionSink *sink)
{
    m_Emission = SEND_INSTRUCTIONS;
    // Only the pointer is kept, so the sink must live until the second emission ends.
    m_Sink = sink;
    // The second emission finds labels in their maps, sorted by address once numbered: a
    // hash index beside them would take about twice the maps' memory.
    NoThrowVector<Label *>().swap(m_Rel32Labels.m_Slots);
    NoThrowVector<Label *>().swap(m_Abs32Labels.m_Slots);
}

void DisassembledProgram::NumberLabels()
{
    // The first emission numbered them.
    if (m_Emission == SEND_INSTRUCTIONS)
        return;
    for (LabelMap *map : {&m_Abs32Labels, &m_Rel32Labels}) {
        // Trimmed rel32 labels already have their indexes, gaps included, and renumbering would
        // close the gaps. Their map comes last, so leaving the loop skips nothing else.
        if (map == &m_Rel32Labels && m_Rel32Trimmed)
            break;
        if (!map->m_Sorted) {
            std::sort(map->m_Entries.begin(), map->m_Entries.end(),
                      [](const LabelMap::Entry &a, const LabelMap::Entry &b) { return a.first < b.first; });
            map->m_Sorted = true;
        }
        int32_t index = 0;
        for (const LabelMap::Entry &entry : *map) {
            // -1 marks a label without a number. One already numbered is logged and then numbered
            // again.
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

    const int32_t threshold = TrimThreshold(program->revision());
    logMessage("TrimLabels: threshold " + std::to_string(threshold), LogLevel_DEBUG, "", 0);
    if (program->m_Untrimmable)
        return false;

    LabelMap &labels = program->m_Rel32Labels;
    uint32_t kept = 0;
    for (const LabelMap::Entry &entry : labels) {
        if (entry.second->m_Count > threshold)
            labels.m_Entries[kept++] = entry;
    }
    labels.m_Entries.truncate(kept);
    // The index still holds the dropped labels; the next lookup rebuilds it.
    NoThrowVector<Label *>().swap(labels.m_Slots);

    for (Instruction &instruction : program->m_Instructions) {
        if (instruction.kind() != INSN_REL32_ARM || instruction.label()->m_Count > threshold)
            continue;
        if (instruction.size() == 0)
            return false;
        instruction = Instruction(INSN_BYTES, 0, instruction.size(), nullptr, instruction.bytes());
    }
    return true;
}

} // namespace delta
