#include "delta/ensemblegenerator.h"

#include <cstring>

#include "delta/disassembler.h"
#include "delta/ensemblepatch.h"
#include "delta/packedfile.h"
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

// True when the element's program re-assembles to exactly its bytes; only then
// can the applier rebuild it from the corrected program.
bool RoundTrips(const uint8_t *bytes, size_t length)
{
    ByteSinkSet set;
    ByteSink stored;
    if (TransformExecutable(bytes, length, &set) != STATUS_OK || !set.Serialize(&stored))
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
        pairs.push_back(
            EnsembleElement{now[n].kind, base[best].offset, base[best].length, now[n].offset, now[n].length});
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
    const std::vector<EnsembleElement> pairs =
        PairEnsembleElements(FindEnsembleElements(base.position(), base.Remaining()),
            FindEnsembleElements(newBytes.position(), newBytes.Remaining()));
    for (const EnsembleElement &pair : pairs) {
        if (Transforms(base.position() + pair.baseOffset, pair.baseLength) &&
            RoundTrips(newBytes.position() + pair.newOffset, pair.newLength))
            kept.push_back(pair);
    }
    if (!kept.empty()) {
        ByteSink withElements;
        if (WriteEnsemblePatch(base, newBytes, kept, &withElements) == STATUS_OK &&
            withElements.length() < plain.length() && Rebuilds(base, withElements, newBytes))
            return patch->Append(&withElements) ? STATUS_OK : STATUS_STREAM_ERROR;
    }
    return patch->Append(&plain) ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace delta
