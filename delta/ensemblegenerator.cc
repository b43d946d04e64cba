#include "delta/ensemblegenerator.h"

#include <algorithm>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "delta/disassembledprogram.h"
#include "delta/disassembledprogram.h"
#include "delta/disassembler.h"
#include "delta/ensemblepatch.h"
#include "delta/packedfile.h"
#include "delta/packfile.h"
#include "delta/status.h"
#include "delta/transformationpatcher.h"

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
    for (const Instruction *instruction : program.instructions()) {
        Label *label = nullptr;
        if (instruction->kind() == INSN_REL32 || instruction->kind() == INSN_ABS32)
            label = static_cast<const LabelInstruction *>(instruction)->label();
        else if (instruction->kind() == INSN_REL32_ARM)
            label = static_cast<const ArmInstruction *>(instruction)->label();
        else
            continue;
        const DisassembledProgram::LabelMap &map =
            instruction->kind() == INSN_ABS32 ? program.abs32Labels() : program.rel32Labels();
        const auto found = map.find(label->m_Rva);
        if (found == map.end() || found->second != label)
            continue;
        const auto previous = last.find(label);
        const size_t gap = previous == last.end() ? 0 : std::min<size_t>(references.size() - previous->second, 255);
        last[label] = references.size();
        references.push_back(Reference{label, uint32_t(instruction->kind()) << 8 | uint32_t(gap)});
    }
    return references;
}

constexpr size_t kWindow = 6;

uint64_t WindowHash(const std::vector<Reference> &references, size_t at)
{
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = at; i < at + kWindow; ++i)
        hash = (hash ^ references[i].token) * 1099511628211ull;
    return hash;
}

// Where each window of references starts when it occurs exactly once; SIZE_MAX for
// repeated ones.
std::unordered_map<uint64_t, size_t> UniqueWindows(const std::vector<Reference> &references)
{
    std::unordered_map<uint64_t, size_t> windows;
    for (size_t i = 0; i + kWindow <= references.size(); ++i) {
        const auto inserted = windows.emplace(WindowHash(references, i), i);
        if (!inserted.second)
            inserted.first->second = SIZE_MAX;
    }
    return windows;
}

bool SameKind(const Reference &a, const Reference &b)
{
    return (a.token >> 8) == (b.token >> 8);
}

// Matches the labels of the new program to those of the base (new label -> base label).
// Windows of references that occur once in each program and agree are the anchors; each
// pair of labels they line up gets a vote, and pairs are taken in order of votes so the
// most certain come first. The matching then grows outwards from every anchored position
// along both reference sequences while the references agree in kind and neither label is
// matched otherwise.
void MatchLabels(const std::vector<Reference> &base, const std::vector<Reference> &now,
                 std::map<const Label *, const Label *> *matches)
{
    const std::unordered_map<uint64_t, size_t> baseWindows = UniqueWindows(base);
    const std::unordered_map<uint64_t, size_t> newWindows = UniqueWindows(now);
    std::vector<std::pair<size_t, size_t>> anchors; // (new position, base position)
    for (size_t j = 0; j + kWindow <= now.size(); ++j) {
        const uint64_t hash = WindowHash(now, j);
        const auto own = newWindows.find(hash);
        const auto other = baseWindows.find(hash);
        if (own->second != j || other == baseWindows.end() || other->second == SIZE_MAX)
            continue;
        bool same = true;
        for (size_t k = 0; k < kWindow && same; ++k)
            same = base[other->second + k].token == now[j + k].token;
        if (same)
            anchors.emplace_back(j, other->second);
    }

    // Votes keyed by the kinds and addresses of both labels, so ties break the same way
    // every time.
    using Key = std::pair<uint64_t, uint64_t>;
    std::map<Key, std::pair<uint32_t, std::pair<const Label *, const Label *>>> votes;
    for (const auto &anchor : anchors) {
        for (size_t k = 0; k < kWindow; ++k) {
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
    std::map<const Label *, const Label *> taken; // base label -> new label
    for (const auto &candidate : ranked) {
        const Label *n = candidate.second.first, *b = candidate.second.second;
        if (!matches->count(n) && !taken.count(b)) {
            (*matches)[n] = b;
            taken[b] = n;
        }
    }

    std::deque<std::pair<size_t, size_t>> pending;
    std::vector<bool> seen(now.size(), false);
    for (const auto &anchor : anchors) {
        for (size_t k = 0; k < kWindow; ++k) {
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

// Numbers the new labels of one map: a matched label takes its base label's index, the
// others follow the base's largest index in address order.
void Number(const DisassembledProgram::LabelMap &base, const DisassembledProgram::LabelMap &now,
            const std::map<const Label *, const Label *> &matches, std::map<uint32_t, int32_t> *indexes)
{
    int32_t next = 0;
    for (const auto &entry : base)
        next = std::max(next, entry.second->m_Index + 1);
    for (const auto &entry : now) {
        const auto match = matches.find(entry.second);
        const Label *b = match == matches.end() ? nullptr : match->second;
        const auto inBase = b ? base.find(b->m_Rva) : base.end();
        (*indexes)[entry.first] = inBase != base.end() && inBase->second == b ? b->m_Index : next++;
    }
}

// Chooses the new element's label numbering from the base element's, which the applier
// fixes; false when either does not disassemble.
bool AlignLabels(const uint8_t *base, const uint8_t *now, const EnsembleElement &pair, LabelNumbering *numbering)
{
    std::unique_ptr<DisassembledProgram> baseProgram, newProgram;
    if (DisassembleExecutable(base + pair.baseOffset, pair.baseLength, &baseProgram) != STATUS_OK ||
        !TrimLabels(baseProgram.get()) ||
        DisassembleExecutable(now + pair.newOffset, pair.newLength, &newProgram) != STATUS_OK ||
        !TrimLabels(newProgram.get()))
        return false;
    std::map<const Label *, const Label *> matches;
    MatchLabels(References(*baseProgram), References(*newProgram), &matches);
    Number(baseProgram->rel32Labels(), newProgram->rel32Labels(), matches, &numbering->rel32Indexes);
    Number(baseProgram->abs32Labels(), newProgram->abs32Labels(), matches, &numbering->abs32Indexes);
    return true;
}

// True when the element's program, numbered as given, re-assembles to exactly its bytes;
// only then can the applier rebuild it from the corrected program.
bool RoundTrips(const uint8_t *bytes, size_t length, const LabelNumbering &numbering)
{
    ByteSinkSet set;
    ByteSink stored;
    if (TransformNewElement(bytes, length, &numbering, &set) != STATUS_OK || !set.Serialize(&stored))
        return false;
    ByteSourceSet loaded;
    ByteSink image;
    return loaded.Parse(stored.data(), stored.length()) && ReformExecutable(&loaded, &image) == STATUS_OK &&
        image.length() == length && (length == 0 || std::memcmp(image.data(), bytes, length) == 0);
}

bool Transforms(const uint8_t *bytes, size_t length)
{
    ByteSinkSet set;
    return TransformExecutable(bytes, length, &set) == STATUS_OK;
}

bool Rebuilds(const ByteSource &base, const ByteSink &patch, const ByteSource &newBytes)
{
    ByteSource baseSource = base;
    ByteSource patchSource(patch.data(), patch.length());
    ByteSink rebuilt;
    return ApplyEnsemblePatchStreams(&baseSource, &patchSource, &rebuilt) == STATUS_OK &&
        rebuilt.length() == newBytes.Remaining() &&
        (rebuilt.length() == 0 || std::memcmp(rebuilt.data(), newBytes.position(), rebuilt.length()) == 0);
}

uint64_t Distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

} // namespace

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

int GenerateEnsemblePatch(const ByteSource &base, const ByteSource &newBytes, ByteSink *patch)
{
    ByteSink plain;
    const int status = WriteEnsemblePatch(base, newBytes, {}, &plain);
    if (status != STATUS_OK)
        return status;

    std::vector<EnsembleElement> kept;
    std::vector<LabelNumbering> numberings; // one per kept element
    const std::vector<EnsembleElement> pairs =
        PairEnsembleElements(FindEnsembleElements(base.position(), base.Remaining()),
                             FindEnsembleElements(newBytes.position(), newBytes.Remaining()));
    const LabelNumbering plainNumbering;
    for (const EnsembleElement &pair : pairs) {
        if (!Transforms(base.position() + pair.baseOffset, pair.baseLength))
            continue;
        const uint8_t *element = newBytes.position() + pair.newOffset;
        // The aligned numbering when it round-trips, else the plain one when that does.
        LabelNumbering numbering;
        bool roundTrips = AlignLabels(base.position(), newBytes.position(), pair, &numbering) &&
                          RoundTrips(element, pair.newLength, numbering);
        if (!roundTrips) {
            numbering = LabelNumbering();
            roundTrips = RoundTrips(element, pair.newLength, numbering);
        }
        if (roundTrips) {
            kept.push_back(pair);
            numberings.push_back(std::move(numbering));
        }
    }
    // The aligned elements, then the same with the plain numbering (which wins where a
    // program's references repeat too regularly to align): the smallest patch that
    // rebuilds the new bytes is kept, the one without elements when none beats it.
    ByteSink best = std::move(plain);
    const bool aligned = std::any_of(numberings.begin(), numberings.end(),
                                     [](const LabelNumbering &numbering) { return !numbering.empty(); });
    for (const std::vector<LabelNumbering> &attempt : {numberings, std::vector<LabelNumbering>()}) {
        if (kept.empty() || (attempt.empty() && !aligned))
            break;
        ByteSink candidate;
        if (WriteEnsemblePatch(base, newBytes, kept, attempt, &candidate) == STATUS_OK &&
            candidate.length() < best.length() && Rebuilds(base, candidate, newBytes))
            best = std::move(candidate);
    }
    return patch->Append(&best) ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace delta
