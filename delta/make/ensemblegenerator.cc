#include "delta/make/ensemblegenerator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "delta/apply/ensemblepatch.h"
#include "delta/apply/ensemblepatchapplier.h"
#include "delta/apply/packedfile.h"
#include "delta/apply/transformationpatcher.h"
#include "delta/common/jobs.h"
#include "delta/common/largebuffer.h"
#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/packfile.h"

namespace delta {

namespace {

// Where an image of some kind may start: "MZ", ELF, and thin Mach-O 32/64
// (little-endian).
bool StartsImage(const uint8_t *p, size_t remaining)
{
    if (remaining >= 2 && p[0] == 'M' && p[1] == 'Z')
        return true;
    if (remaining < 4)
        return false;
    if (p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F')
        return true;
    return (p[0] == 0xCE || p[0] == 0xCF) && p[1] == 0xFA && p[2] == 0xED && p[3] == 0xFE;
}

// Images embedded in a file that is not one as a whole. Only offsets holding a
// magic are tried and an accepted image is skipped whole, which keeps the scan
// near linear.
void ScanEmbedded(const uint8_t *bytes, size_t length, std::vector<FoundElement> *found)
{
    size_t at = 0;
    while (at + 2 <= length) {
        const void *hit = nullptr;
        // The earliest byte that can start a magic; each search stops at the best so far.
        size_t next = length;
        for (uint8_t first : {uint8_t('M'), uint8_t(0x7F), uint8_t(0xCE), uint8_t(0xCF)}) {
            hit = std::memchr(bytes + at, first, next - at);
            if (hit)
                next = size_t(static_cast<const uint8_t *>(hit) - bytes);
        }
        if (next >= length)
            return;
        ExecutableType kind;
        size_t detected;
        if (StartsImage(bytes + next, length - next) &&
            DetectImageType(bytes + next, length - next, &kind, &detected) == STATUS_OK && detected > 0) {
            found->push_back(FoundElement{kind, uint32_t(next), uint32_t(detected)});
            at = next + detected;
        } else {
            at = next + 1;
        }
    }
}

// One label reference of a program, in instruction order.
struct Reference
{
    Label *label;
    uint32_t token; // the kind of reference and how it repeats an earlier one
};

// The references to labels still in the program's maps. A token tells the instruction
// kind and how many references back the same label was last referred to (capped), which
// stays the same across releases where the surrounding code does.
std::vector<Reference> References(const DisassembledProgram &program)
{
    std::vector<Reference> references;
    std::unordered_map<const Label *, size_t> last;
    for (const Instruction &instruction : program.instructions()) {
        const InstructionKind kind = instruction.kind();
        const bool rel32 = kind == INSN_REL32 || kind == INSN_REL32_ARM || kind == INSN_ORIGINREL32 ||
                           kind == INSN_PCREL32;
        if (!rel32 && kind != INSN_ABS32 && kind != INSN_ADDR32 && kind != INSN_BASEREL32)
            continue;
        Label *label = instruction.label();
        const DisassembledProgram::LabelMap &map = rel32 ? program.rel32Labels() : program.abs32Labels();
        const auto found = map.find(label->m_Rva);
        if (found == map.end() || found->second != label)
            continue;
        const auto previous = last.find(label);
        const size_t gap = previous == last.end() ? 0 : std::min<size_t>(references.size() - previous->second, 255);
        last[label] = references.size();
        references.push_back(Reference{label, uint32_t(instruction.kind()) << 8 | uint32_t(gap)});
    }
    return references;
}

uint64_t WindowHash(const std::vector<Reference> &references, size_t at, size_t window)
{
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = at; i < at + window; ++i)
        hash = (hash ^ references[i].token) * 1099511628211ull;
    return hash;
}

// Where each window of references starts when it occurs exactly once; SIZE_MAX for
// repeated ones.
std::unordered_map<uint64_t, size_t> UniqueWindows(const std::vector<Reference> &references, size_t window)
{
    std::unordered_map<uint64_t, size_t> windows;
    for (size_t i = 0; i + window <= references.size(); ++i) {
        const auto inserted = windows.emplace(WindowHash(references, i, window), i);
        if (!inserted.second)
            inserted.first->second = SIZE_MAX;
    }
    return windows;
}

bool SameKind(const Reference &a, const Reference &b)
{
    return (a.token >> 8) == (b.token >> 8);
}

// Matches the labels of the new program to those of the base (new label -> base label), in
// one pass per window length, the longest first. Windows of that many references that occur
// once in each program and agree are the anchors; each pair of labels they line up gets a
// vote, and pairs are taken in order of votes so the most certain come first. The matching
// then grows outwards from every anchored position along both reference sequences while the
// references agree in kind and neither label is matched otherwise. A short window anchors
// more code that changed, but in a large program it also meets more windows that are unique
// by chance: the long windows' matches come first, and the short ones' fill in around them.
void MatchLabels(const std::vector<Reference> &base, const std::vector<Reference> &now,
                 const std::vector<size_t> &windows, std::map<const Label *, const Label *> *matches)
{
    std::map<const Label *, const Label *> taken; // base label -> new label
    std::vector<bool> seen(now.size(), false);
    for (const size_t window : windows) {
        const std::unordered_map<uint64_t, size_t> baseWindows = UniqueWindows(base, window);
        const std::unordered_map<uint64_t, size_t> newWindows = UniqueWindows(now, window);
        std::vector<std::pair<size_t, size_t>> anchors; // (new position, base position)
        for (size_t j = 0; j + window <= now.size(); ++j) {
            const uint64_t hash = WindowHash(now, j, window);
            const auto own = newWindows.find(hash);
            const auto other = baseWindows.find(hash);
            if (own->second != j || other == baseWindows.end() || other->second == SIZE_MAX)
                continue;
            bool same = true;
            for (size_t k = 0; k < window && same; ++k)
                same = base[other->second + k].token == now[j + k].token;
            if (same)
                anchors.emplace_back(j, other->second);
        }

        // Votes keyed by the kinds and addresses of both labels, so ties break the same way
        // every time.
        using Key = std::pair<uint64_t, uint64_t>;
        std::map<Key, std::pair<uint32_t, std::pair<const Label *, const Label *>>> votes;
        for (const auto &anchor : anchors) {
            for (size_t k = 0; k < window; ++k) {
                const Reference &n = now[anchor.first + k], &b = base[anchor.second + k];
                const uint64_t kind = uint64_t(n.token >> 8) << 32;
                auto &vote = votes[Key(kind | n.label->m_Rva, kind | b.label->m_Rva)];
                vote.first++;
                vote.second = {n.label, b.label};
            }
        }
        std::vector<std::pair<uint32_t, std::pair<const Label *, const Label *>>> ranked;
        for (const auto &vote : votes)
            ranked.push_back(vote.second);
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &candidate : ranked) {
            const Label *n = candidate.second.first, *b = candidate.second.second;
            if (!matches->count(n) && !taken.count(b)) {
                (*matches)[n] = b;
                taken[b] = n;
            }
        }

        std::deque<std::pair<size_t, size_t>> pending;
        for (const auto &anchor : anchors) {
            for (size_t k = 0; k < window; ++k) {
                if (!seen[anchor.first + k]) {
                    seen[anchor.first + k] = true;
                    pending.emplace_back(anchor.first + k, anchor.second + k);
                }
            }
        }
        while (!pending.empty()) {
            const auto at = pending.front();
            pending.pop_front();
            for (int step : {-1, 1}) {
                if ((step < 0 && (at.first == 0 || at.second == 0)) ||
                    (step > 0 && (at.first + 1 >= now.size() || at.second + 1 >= base.size())))
                    continue;
                const size_t j = step < 0 ? at.first - 1 : at.first + 1;
                const size_t i = step < 0 ? at.second - 1 : at.second + 1;
                if (seen[j] || !SameKind(now[j], base[i]))
                    continue;
                const Label *n = now[j].label, *b = base[i].label;
                const auto mine = matches->find(n);
                if (mine != matches->end() ? mine->second != b : taken.count(b) != 0)
                    continue;
                (*matches)[n] = b;
                taken[b] = n;
                seen[j] = true;
                pending.emplace_back(j, i);
            }
        }
    }
}

// The unmatched new labels chosen[i, end) lie between two matched ones, with base indexes
// before and after (-1 and the base's end where there is none). From the gap's start, as long
// as each label is as far from the matched label before as a free base label between is from
// that label's match, in ascending order, it takes that label's index; then likewise from the
// gap's end with the matched label after. Code inserted early in a function then does not
// shift the labels after it onto their neighbours' indexes. Single-use labels matched by
// distance alone, out of order, cost more than they save: the chains stop at the first
// disagreement.
void NumberByDistance(const std::vector<uint32_t> &rvas, const std::vector<std::pair<bool, uint32_t>> &baseRvas,
                      int32_t before, int32_t after, size_t i, size_t end, std::vector<int32_t> *chosen,
                      std::vector<bool> *taken)
{
    std::unordered_map<uint32_t, int32_t> fromBefore, fromAfter;
    const bool hasBefore = i > 0, hasAfter = end < chosen->size();
    for (int32_t slot = before + 1; slot < after; ++slot) {
        if ((*taken)[size_t(slot)] || !baseRvas[size_t(slot)].first)
            continue;
        const uint32_t rva = baseRvas[size_t(slot)].second;
        if (hasBefore)
            fromBefore.emplace(rva - baseRvas[size_t(before)].second, slot);
        if (hasAfter)
            fromAfter.emplace(baseRvas[size_t(after)].second - rva, slot);
    }
    int32_t lowest = before;
    size_t k = i;
    for (; k < end && !fromBefore.empty(); ++k) {
        const auto found = fromBefore.find(rvas[k] - rvas[i - 1]);
        if (found == fromBefore.end() || found->second <= lowest)
            break;
        (*chosen)[k] = lowest = found->second;
        (*taken)[size_t(lowest)] = true;
    }
    int32_t highest = after;
    for (size_t back = end; back > k && !fromAfter.empty(); --back) {
        const auto found = fromAfter.find(rvas[end] - rvas[back - 1]);
        if (found == fromAfter.end() || found->second >= highest || found->second <= lowest)
            break;
        (*chosen)[back - 1] = highest = found->second;
        (*taken)[size_t(highest)] = true;
    }
}

// Numbers the new labels of one map: a matched label takes its base label's index. The
// unmatched labels between two matched ones take the indexes left free between theirs, in
// address order, so the address table keeps ascending (and delta-codes small) where the
// matching does; the rest follow the base's largest index in address order. With byOffset, the
// labels at each end of such a gap are first numbered by their distances (NumberByDistance).
void Number(const DisassembledProgram::LabelMap &base, const DisassembledProgram::LabelMap &now,
            const std::map<const Label *, const Label *> &matches, std::map<uint32_t, int32_t> *indexes,
            bool byOffset)
{
    int32_t baseEnd = 0;
    for (const auto &entry : base)
        baseEnd = std::max(baseEnd, entry.second->m_Index + 1);
    int32_t next = baseEnd;
    std::vector<int32_t> chosen;
    std::vector<bool> taken(size_t(baseEnd), false);
    for (const auto &entry : now) {
        const auto match = matches.find(entry.second);
        const Label *b = match == matches.end() ? nullptr : match->second;
        const auto inBase = b ? base.find(b->m_Rva) : base.end();
        chosen.push_back(inBase != base.end() && inBase->second == b ? b->m_Index : -1);
        if (chosen.back() >= 0)
            taken[size_t(chosen.back())] = true;
    }
    std::vector<uint32_t> rvas;
    for (const auto &entry : now)
        rvas.push_back(entry.second->m_Rva);
    std::vector<std::pair<bool, uint32_t>> baseRvas(size_t(baseEnd), {false, 0});
    for (const auto &entry : base) {
        if (entry.second->m_Index >= 0)
            baseRvas[size_t(entry.second->m_Index)] = {true, entry.second->m_Rva};
    }
    int32_t before = -1;
    for (size_t i = 0; i < chosen.size();) {
        if (chosen[i] >= 0) {
            before = chosen[i++];
            continue;
        }
        size_t end = i;
        while (end < chosen.size() && chosen[end] < 0)
            ++end;
        const int32_t after = end < chosen.size() ? chosen[end] : baseEnd;
        if (byOffset && after > before + 1)
            NumberByDistance(rvas, baseRvas, before, after, i, end, &chosen, &taken);
        int32_t slot = before + 1;
        for (; i < end; ++i) {
            if (chosen[i] >= 0)
                continue;
            while (slot < after && taken[size_t(slot)])
                ++slot;
            if (slot < after)
                taken[size_t(slot)] = true;
            chosen[i] = slot < after ? slot++ : next++;
        }
    }
    size_t i = 0;
    for (const auto &entry : now)
        (*indexes)[entry.first] = chosen[i++];
}

// The element's program as the applier makes it, or none when it does not disassemble.
std::unique_ptr<DisassembledProgram> Disassemble(const uint8_t *bytes, size_t length, int revision)
{
    std::unique_ptr<DisassembledProgram> program;
    DisassembleTrimmed(bytes, length, &program, revision);
    return program;
}

// A label table by index as the encoder writes it (unused indexes hold the address before).
std::vector<uint32_t> AddressTable(const DisassembledProgram::LabelMap &labels)
{
    std::vector<uint32_t> table;
    for (const auto &entry : labels) {
        const int32_t index = entry.second->m_Index;
        if (index < 0)
            continue;
        if (table.size() <= size_t(index))
            table.resize(size_t(index) + 1, UINT32_MAX);
        table[size_t(index)] = entry.second->m_Rva;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] == UINT32_MAX)
            table[i] = i ? table[i - 1] : 0;
    }
    return table;
}

// The indexes no label of the new program takes are never read: each is given the address
// that repeats the base table's step to it, so that the table differs from the base's only
// where the labels do, and not both at the unused index and at the one after.
void FollowBaseTable(const DisassembledProgram::LabelMap &base, const DisassembledProgram::LabelMap &now,
                     NoThrowVector<uint32_t> *rvas)
{
    const std::vector<uint32_t> baseTable = AddressTable(base);
    std::vector<bool> used(rvas->size(), false);
    for (const auto &entry : now) {
        if (entry.second->m_Index >= 0 && size_t(entry.second->m_Index) < used.size())
            used[size_t(entry.second->m_Index)] = true;
    }
    for (size_t i = 0; i < rvas->size() && i < baseTable.size(); ++i) {
        if (!used[i])
            (*rvas)[uint32_t(i)] = (i ? (*rvas)[uint32_t(i - 1)] - baseTable[i - 1] : 0) + baseTable[i];
    }
}

// Encodes and stores the program; with bytes, only when the encoding assembles to exactly
// them (only then can the applier rebuild the element from the corrected program).
// With base, the second revision's label tables have their unused indexes follow the base's
// (FollowBaseTable); the first patch format's bytes never change.
bool Store(const DisassembledProgram &program, const uint8_t *bytes, size_t length, ByteSinkSet *set,
           const DisassembledProgram *base = nullptr)
{
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
    if (!encoded)
        return false;
    if (base && program.revision() >= 2) {
        FollowBaseTable(base->rel32Labels(), program.rel32Labels(), &encoded->m_Rel32Rvas);
        FollowBaseTable(base->abs32Labels(), program.abs32Labels(), &encoded->m_Abs32Rvas);
    }
    if (!StoreEncodedProgram(*encoded, set))
        return false;
    if (!bytes)
        return true;
    ByteSink image;
    return AssembleImage(encoded.get(), &image) == STATUS_OK && image.length() == length &&
           (length == 0 || std::memcmp(image.data(), bytes, length) == 0);
}

// Up to this size of the base elements' programs, the new elements are written both in the
// applier's own label numbering and aligned with the base's, and the patch takes the one
// whose correction is smaller.
constexpr size_t kCompareNumberings = 1u << 20;

// One element pair made ready for the patch from a single disassembly of each side.
struct PreparedPair
{
    bool usable = false;
    ByteSinkSet transformed; // the base element's program, as the applier computes it
    ByteSinkSet plain;       // the new element's program in the applier's own numbering
    ByteSinkSet aligned;     // the same with the labels aligned to the base's
    bool hasAligned = false;
};

void PreparePair(const uint8_t *base, const uint8_t *now, const EnsembleElement &pair, int revision,
                 PreparedPair *prepared)
{
    std::unique_ptr<DisassembledProgram> baseProgram, newProgram;
    const bool ready = RunJobs({
        [&] { return (baseProgram = Disassemble(base + pair.baseOffset, pair.baseLength, revision)) != nullptr; },
        [&] {
            newProgram = Disassemble(now + pair.newOffset, pair.newLength, revision);
            return newProgram && Store(*newProgram, now + pair.newOffset, pair.newLength, &prepared->plain);
        },
    });
    if (!ready)
        return;
    // Numbering the new labels as their matches in the base keeps the element correction
    // to the real changes; the applier's own numbering stays a candidate, since it wins
    // where a program's references repeat too regularly to align.
    const LabelNumbering numbering = AlignLabels(*baseProgram, *newProgram);
    prepared->hasAligned = ApplyLabelNumbering(newProgram.get(), numbering) &&
                           Store(*newProgram, nullptr, 0, &prepared->aligned, baseProgram.get());
    newProgram.reset();
    prepared->usable = StoreProgram(std::move(baseProgram), &prepared->transformed) == STATUS_OK;
    ReleaseFreedMemory();
}

bool CopySet(ByteSinkSet *from, ByteSinkSet *to)
{
    to->set_count(from->count());
    for (uint32_t i = 0; i < from->count(); ++i) {
        const ByteSink &stream = *from->stream(i);
        if (stream.failed() || !to->stream(i)->Write(stream.data(), stream.length()))
            return false;
    }
    return true;
}

// The patch with every usable pair as an element; false when there is none.
bool ElementPatch(const ByteSource &base, const ByteSource &newBytes, const std::vector<EnsembleElement> &pairs,
                  PatchFormat format, ByteSink *patch, PatchLimit *limit)
{
    EnsembleParts parts;
    parts.format = format;
    ByteSinkSet transformed, aligned, plain;
    bool anyAligned = false;
    // One element needs no prediction in memory: it is the base followed by the element's
    // bytes in the new file.
    parts.elementInPlace = pairs.size() == 1;
    uint64_t predicted = base.Remaining();
    for (const EnsembleElement &pair : pairs)
        predicted += pair.newLength;
    if (predicted > UINT32_MAX)
        return false;
    if (!parts.elementInPlace &&
        (!parts.prediction.Reserve(size_t(predicted)) || !parts.prediction.Write(base.position(), base.Remaining())))
        return false;
    for (const EnsembleElement &pair : pairs) {
        PreparedPair prepared;
        PreparePair(base.position(), newBytes.position(), pair, TransformRevision(format), &prepared);
        if (!prepared.usable)
            continue;
        anyAligned = anyAligned || prepared.hasAligned;
        ByteSinkSet own;
        if (!CopySet(prepared.hasAligned ? &prepared.aligned : &prepared.plain, &own) ||
            !transformed.WriteNestedSet(&prepared.transformed) || !aligned.WriteNestedSet(&own) ||
            !plain.WriteNestedSet(&prepared.plain) ||
            // The new element as the applier reassembles it, which is its own bytes.
            (!parts.elementInPlace && !parts.prediction.Write(newBytes.position() + pair.newOffset, pair.newLength)))
            return false;
        parts.elements.push_back(pair);
    }
    if (parts.elements.empty())
        return false;
    // Large programs take the aligned numbering alone: on real ones it gave element
    // corrections 15 to 20 percent smaller, and each candidate costs a diff and its
    // compressions.
    if (!transformed.Serialize(&parts.transformed))
        return false;
    const bool both = anyAligned && parts.transformed.length() <= kCompareNumberings;
    if (!anyAligned || both) {
        parts.corrected.emplace_back();
        if (!plain.Serialize(&parts.corrected.back()))
            return false;
    }
    if (anyAligned) {
        parts.corrected.emplace_back();
        if (!aligned.Serialize(&parts.corrected.back()))
            return false;
    }
    // The numbering left out holds a program's worth of memory until here.
    plain = ByteSinkSet();
    return WritePreparedEnsemblePatch(base, newBytes, std::move(parts), patch, Lzma2Smallest, limit) == STATUS_OK;
}

bool Rebuilds(const ByteSource &base, const ByteSink &patch, const ByteSource &newBytes)
{
    // Applied as the updater applies it, compared piece by piece rather than held whole.
    ByteSource baseSource = base;
    ByteSource patchSource(patch.data(), patch.length());
    const uint8_t *expected = newBytes.position();
    size_t left = newBytes.Remaining();
    EnsemblePatchApplier applier;
    return applier.ReadHeader(&patchSource) == STATUS_OK &&
           applier.Apply(&baseSource, &patchSource,
                         [&expected, &left](const uint8_t *bytes, size_t count) {
                             if (count > left || std::memcmp(bytes, expected, count) != 0)
                                 return false;
                             expected += count;
                             left -= count;
                             return true;
                         }) == STATUS_OK &&
           left == 0;
}

uint64_t Distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

} // namespace

LabelNumbering AlignLabels(const DisassembledProgram &base, const DisassembledProgram &now)
{
    std::map<const Label *, const Label *> matches;
    // The first patch format's windows never change; the second's (measured on the bench
    // pairs: 1529782 -> 1487571 bytes in all, biome 2875786 -> 2753472).
    const std::vector<size_t> windows =
        base.revision() >= 2 ? std::vector<size_t> {32, 16, 8} : std::vector<size_t> {6};
    MatchLabels(References(base), References(now), windows, &matches);
    LabelNumbering numbering;
    // The first patch format's numbering never changes; the second's places by distance (bench
    // pairs 1387118 -> 1385388 bytes, biome 2572959 -> 2557536, rspack 2995123 -> 2979614).
    const bool byOffset = base.revision() >= 2;
    Number(base.rel32Labels(), now.rel32Labels(), matches, &numbering.rel32Indexes, byOffset);
    Number(base.abs32Labels(), now.abs32Labels(), matches, &numbering.abs32Indexes, byOffset);
    return numbering;
}

std::vector<FoundElement> FindEnsembleElements(const uint8_t *bytes, size_t length)
{
    std::vector<FoundElement> found;
    if (length > UINT32_MAX)
        return found;
    PackedElements packed;
    if (FindPackedElements(bytes, length, &packed)) {
        for (uint32_t i = 0; i < packed.m_Count; ++i) {
            const PackedElement &e = packed.m_Items[i];
            found.push_back(FoundElement{e.m_Kind, e.m_Offset, e.m_Length});
        }
        return found;
    }
    ScanEmbedded(bytes, length, &found);
    return found;
}

std::vector<EnsembleElement> PairEnsembleElements(
    const std::vector<FoundElement> &base, const std::vector<FoundElement> &now)
{
    std::vector<EnsembleElement> pairs;
    std::vector<bool> used(base.size(), false);
    for (size_t n = 0; n < now.size(); ++n) {
        size_t newRank = 0;
        for (size_t k = 0; k < n; ++k)
            newRank += now[k].kind == now[n].kind;
        size_t best = base.size(), baseRank = 0;
        uint64_t bestRank = 0, bestSize = 0;
        for (size_t b = 0; b < base.size(); ++b) {
            if (base[b].kind != now[n].kind)
                continue;
            const uint64_t rank = Distance(baseRank++, newRank);
            const uint64_t size = Distance(base[b].length, now[n].length);
            if (used[b])
                continue;
            if (best == base.size() || rank < bestRank || (rank == bestRank && size < bestSize)) {
                best = b;
                bestRank = rank;
                bestSize = size;
            }
        }
        if (best == base.size())
            continue;
        used[best] = true;
        EnsembleElement pair;
        pair.kind = now[n].kind;
        pair.baseOffset = base[best].offset;
        pair.baseLength = base[best].length;
        pair.newOffset = now[n].offset;
        pair.newLength = now[n].length;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

int GenerateEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, ByteSink *patch, PatchFormat format)
{
    const std::vector<EnsembleElement> pairs =
        PairEnsembleElements(FindEnsembleElements(base.position(), base.Remaining()),
                             FindEnsembleElements(newBytes.position(), newBytes.Remaining()));
    if (pairs.empty()) {
        ByteSink plain;
        const int status = WriteEnsemblePatch(base, newBytes, {}, &plain, Lzma2Smallest, nullptr, format);
        if (status != STATUS_OK)
            return status;
        return patch->Append(&plain) ? STATUS_OK : STATUS_STREAM_ERROR;
    }

    // The patch without elements is made beside the one with them; the smallest one that
    // rebuilds the new bytes is kept, one without elements on a tie. Where elements are
    // tried, it is first compressed at normal effort only, and its candidates give up once
    // they pass the patch with elements: the hardest compression takes several seconds on a
    // large program, and the patch with elements usually wins by far more than it would gain.
    //
    // Their diffs, with a suffix array each, may be made at once. The one without elements
    // compresses its large diffs only once the other has made its diffs and freed what they
    // took, and its candidates give up as soon as they pass the patch with elements once
    // that is made. The encoders of both take turns (see lzma2encoder.cc).
    ByteSink plain, elements, hardest;
    int status = STATUS_FAILED;
    bool haveElements = false;
    std::atomic<uint64_t> elementBytes(UINT64_MAX);
    std::mutex diffedLock;
    std::condition_variable diffedSignal;
    bool elementsDiffed = false;
    const auto elementsHaveDiffed = [&] {
        {
            const std::lock_guard<std::mutex> lock(diffedLock);
            elementsDiffed = true;
        }
        diffedSignal.notify_all();
    };
    // Where the elements do not make up the new file, the patch with them searches the base
    // for the rest as the one without them does: the base is sorted once for both, and freed
    // once both have made their diffs (or the patch with elements stopped before its own).
    const bool elementsSearchBase = !(pairs.size() == 1 && pairs[0].newOffset == 0 &&
                                      pairs[0].newLength == newBytes.Remaining());
    SharedSuffixSort baseSort(2);
    // The patch with elements lets it go after its diff that searches it, or once it is made
    // should it stop before that diff.
    std::atomic<bool> elementsSorted(false);
    const auto elementsLetSortGo = [&] {
        if (elementsSearchBase && !elementsSorted.exchange(true))
            baseSort.Release();
    };
    PatchLimit elementLimit, plainLimit;
    plainLimit.bytes = &elementBytes;
    plainLimit.oneAtATime = true;
    plainLimit.beforeLarge = [&] {
        std::unique_lock<std::mutex> lock(diffedLock);
        diffedSignal.wait(lock, [&] { return elementsDiffed; });
    };
    elementLimit.diffed = elementsHaveDiffed;
    if (elementsSearchBase) {
        elementLimit.baseSort = plainLimit.baseSort = &baseSort;
        // The other sort of the patch with elements (its element correction's) waits for this
        // one to be freed, where the patch without them still searches it.
        elementLimit.sorted = [&] {
            elementsLetSortGo();
            baseSort.WaitWhileInUse();
        };
        plainLimit.sorted = [&] { baseSort.Release(); };
    }
    // The patch with elements comes first: on a single thread the jobs run in order, and the
    // other one's wait is then over at once.
    RunJobs({
        [&] {
            haveElements = ElementPatch(base, newBytes, pairs, format, &elements, &elementLimit);
            elementsLetSortGo();
            if (haveElements)
                elementBytes = elements.length();
            // Should it have stopped before its diffs.
            elementsHaveDiffed();
            return haveElements;
        },
        [&] { return (status = WriteEnsemblePatch(base, newBytes, {}, &plain, Lzma2Normal, &plainLimit, format)) == STATUS_OK; },
    });
    if (status != STATUS_OK)
        return status;
    // The patch with elements is applied to check it once the other's encoders are gone: it
    // takes two programs' worth of memory. Should it not rebuild the new bytes, the other is
    // made again without the limit it may have given up at.
    haveElements = haveElements && Rebuilds(base, elements, newBytes);
    if (haveElements && (plainLimit.over || elements.length() < plain.length()))
        return patch->Append(&elements) ? STATUS_OK : STATUS_STREAM_ERROR;
    if (plainLimit.over) {
        plain.Release();
        status = WriteEnsemblePatch(base, newBytes, {}, &plain, Lzma2Normal, nullptr, format);
        if (status != STATUS_OK)
            return status;
    }
    // The hardest compression is kept only when it is no larger, so its candidates give up
    // past the normal one.
    const std::atomic<uint64_t> plainBytes(plain.length());
    PatchLimit hardestLimit;
    hardestLimit.bytes = &plainBytes;
    status = WriteEnsemblePatch(base, newBytes, {}, &hardest, Lzma2Smallest, &hardestLimit, format);
    if (status != STATUS_OK)
        return status;
    ByteSink *best = !hardestLimit.over && hardest.length() <= plain.length() ? &hardest : &plain;
    return patch->Append(best) ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace delta
