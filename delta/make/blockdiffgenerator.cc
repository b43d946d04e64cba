#include "delta/make/blockdiffgenerator.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <divsufsort.h>

#include "delta/common/checksum.h"
#include "delta/make/lzma2encoder.h"
#include "log/log.h"

namespace delta {

namespace {

// Dictionary of the generator's LZMA2 compression: a quarter of the new size, between
// 64 KiB and 1 MiB. The payload's redundancy is local (runs of zero diff bytes, nearby
// repeats), so such a dictionary compresses it as well as one spanning the whole payload,
// while the encoder's memory (about eleven times the dictionary) stays below what the
// suffix array (four times the old size) needed.
uint32_t diffDictionary(size_t newSize)
{
    const size_t quarter = newSize / 4;
    return static_cast<uint32_t>(quarter < (64u << 10) ? (64u << 10) : quarter > (1u << 20) ? (1u << 20) : quarter);
}

// Stop extending a scan once a match is this long and beats the current alignment;
// without it long repeated runs make the scan quadratic.
constexpr int64_t kLongMatch = 10240;

void logError(const char *text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
}

// Moves the three sinks into out in the method-0 layout.
bool writeUncompressedPayload(ByteSink *out, ByteSink *control, ByteSink *diff, ByteSink *extra)
{
    const uint64_t total = uint64_t(control->length()) + diff->length() + extra->length() + 15;
    return total <= UINT32_MAX && out->Reserve(static_cast<size_t>(total)) &&
           out->WriteLengthVarint(control->length()) && out->WriteLengthVarint(diff->length()) &&
           out->WriteLengthVarint(extra->length()) && out->Append(control) && out->Append(diff) &&
           out->Append(extra);
}

// The method byte, the new size and the payload in that method; the regions are freed.
bool writeMethodAndPayload(ByteSink *patch, int method, uint32_t newSize, ByteSink *control, ByteSink *diff,
                           ByteSink *extra, Lzma2Effort effort)
{
    if (!patch->WriteByte(static_cast<uint8_t>(method)) || !patch->WriteVarint(newSize))
        return false;
    const uint32_t dictionary = diffDictionary(newSize);
    switch (method) {
    case BlockDiffUncompressed:
        return writeUncompressedPayload(patch, control, diff, extra);
    case BlockDiffThreeLzma2Blocks:
        for (ByteSink *region : {control, diff, extra}) {
            if (!WriteLzma2Block(region->data(), region->length(), patch, dictionary, effort))
                return false;
            region->Release();
        }
        return true;
    default: {
        ByteSink payload;
        const uint64_t total = uint64_t(control->length()) + diff->length() + extra->length() + 15;
        if (total > UINT32_MAX || !payload.Reserve(static_cast<size_t>(total)) ||
            !writeUncompressedPayload(&payload, control, diff, extra))
            return false;
        return WriteLzma2Block(payload.data(), payload.length(), patch, dictionary, effort);
    }
    }
}

// Suffix array of the old bytes with the empty suffix first: n + 1 entries, the order a
// doubling sort with a sentinel produces.
class SuffixArray
{
public:
    ~SuffixArray() { std::free(m_Positions); }

    bool Build(const uint8_t *bytes, int32_t length)
    {
        m_Positions = static_cast<int32_t *>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(int32_t)));
        if (!m_Positions)
            return false;
        m_Positions[0] = length;
        return length == 0 || divsufsort(bytes, m_Positions + 1, length) == 0;
    }

    int32_t operator[](int64_t i) const { return m_Positions[i]; }

private:
    int32_t *m_Positions = nullptr;
};

// Where a and b first differ in their first limit bytes, from `from` on (the bytes before are
// known to agree), or limit: eight bytes at a time, then one by one in the word that differs.
int64_t firstDifference(const uint8_t *a, const uint8_t *b, int64_t from, int64_t limit)
{
    int64_t i = from;
    for (; i + 8 <= limit; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

int64_t matchLength(const uint8_t *a, int64_t aLength, const uint8_t *b, int64_t bLength)
{
    return firstDifference(a, b, 0, aLength < bLength ? aLength : bLength);
}

// Binary search of the suffix array for the longest match of target in old. Each probe
// compares as memcmp over the shorter of the suffix and the target, but skips the bytes that
// the suffixes at both ends are known to share with the target: every suffix between them
// shares those too.
int64_t longestMatch(const SuffixArray &sa, const uint8_t *old, int64_t oldLength, const uint8_t *target,
                     int64_t targetLength, int64_t *position)
{
    int64_t low = 0;
    int64_t high = oldLength;
    int64_t lowShared = 0;
    int64_t highShared = 0;
    while (high - low >= 2) {
        const int64_t middle = low + (high - low) / 2;
        const int64_t start = sa[middle];
        const int64_t available = oldLength - start;
        const int64_t compared = available < targetLength ? available : targetLength;
        int64_t known = lowShared < highShared ? lowShared : highShared;
        if (known > compared)
            known = compared;
        const int64_t shared = firstDifference(old + start, target, known, compared);
        if (shared < compared && old[start + shared] < target[shared]) {
            low = middle;
            lowShared = shared;
        } else {
            high = middle;
            highShared = shared;
        }
    }
    const int64_t lowLength = matchLength(old + sa[low], oldLength - sa[low], target, targetLength);
    const int64_t highLength = matchLength(old + sa[high], oldLength - sa[high], target, targetLength);
    if (lowLength > highLength) {
        *position = sa[low];
        return lowLength;
    }
    *position = sa[high];
    return highLength;
}

} // namespace

struct SharedSuffixSort::State
{
    std::mutex lock;
    std::condition_variable sorted;
    int users;
    int takers = 0;
    int expected;
    bool sorting = false;
    bool done = false;
    int64_t length = -1;
    std::unique_ptr<SuffixArray> array;

    // The suffixes of bytes[0, length), sorted by the first caller; null when they could not
    // be, or were sorted for another length.
    const SuffixArray *Get(const uint8_t *bytes, int32_t wanted)
    {
        std::unique_lock<std::mutex> held(lock);
        ++takers;
        if (!sorting) {
            sorting = true;
            length = wanted;
            held.unlock();
            std::unique_ptr<SuffixArray> made(new (std::nothrow) SuffixArray);
            if (made && !made->Build(bytes, wanted))
                made.reset();
            held.lock();
            array = std::move(made);
            done = true;
            sorted.notify_all();
        }
        sorted.wait(held, [this] { return done; });
        return length == wanted ? array.get() : nullptr;
    }
};

SharedSuffixSort::SharedSuffixSort(int users)
    : m_State(new State)
{
    m_State->users = users;
    m_State->expected = users;
}

SharedSuffixSort::~SharedSuffixSort() = default;

void SharedSuffixSort::Release()
{
    std::unique_ptr<SuffixArray> freed;
    {
        const std::lock_guard<std::mutex> held(m_State->lock);
        if (--m_State->users == 0)
            freed = std::move(m_State->array);
    }
    m_State->sorted.notify_all();
}

void SharedSuffixSort::WaitWhileInUse()
{
    std::unique_lock<std::mutex> held(m_State->lock);
    m_State->sorted.wait(held, [this] { return m_State->users == 0 || m_State->takers < m_State->expected; });
}

namespace {

// Old bytes in one piece, all of them sorted.
struct WholeOld
{
    const uint8_t *bytes;
    int64_t length;
    const uint8_t *sorted() const { return bytes; }
    int64_t sortedLength() const { return length; }
    uint8_t operator[](int64_t i) const { return bytes[i]; }
    int64_t MatchAt(int64_t at, const uint8_t *target, int64_t targetLength) const
    {
        return matchLength(bytes + at, length - at, target, targetLength);
    }
};

// Old bytes in two pieces, read as the one they join to; the first is sorted.
struct SplitOld
{
    const uint8_t *first;
    int64_t firstLength;
    const uint8_t *second;
    int64_t length; // of both
    const uint8_t *sorted() const { return first; }
    int64_t sortedLength() const { return firstLength; }
    uint8_t operator[](int64_t i) const { return i < firstLength ? first[i] : second[i - firstLength]; }
    int64_t MatchAt(int64_t at, const uint8_t *target, int64_t targetLength) const
    {
        if (at >= firstLength)
            return matchLength(second + (at - firstLength), length - at, target, targetLength);
        const int64_t head = matchLength(first + at, firstLength - at, target, targetLength);
        if (head < firstLength - at || head == targetLength)
            return head;
        return head + matchLength(second, length - firstLength, target + head, targetLength - head);
    }
};

// The scan over the new bytes: fills control (signed varint triples), diff and extra. The
// suffix array sorts old's sorted piece; a known match, where the scan is inside one, is
// taken when it is longer than what the search finds.
template <class Old>
bool scanForMatches(const Old &old, const uint8_t *now, int64_t newLength, const SuffixArray &sa,
                    const std::vector<KnownMatch> &known, ByteSink *control, ByteSink *diff, ByteSink *extra)
{
    const int64_t oldLength = old.length;
    auto oldMatches = [&](int64_t oldIndex, int64_t newIndex) {
        return oldIndex >= 0 && oldIndex < oldLength && old[oldIndex] == now[newIndex];
    };

    int64_t scan = 0;
    int64_t length = 0;
    int64_t position = 0;
    int64_t lastScan = 0;
    int64_t lastPosition = 0;
    int64_t lastOffset = 0;
    size_t nextKnown = 0;

    while (scan < newLength) {
        int64_t oldScore = 0;
        scan += length;
        int64_t scored = scan;
        for (; scan < newLength; ++scan) {
            length = longestMatch(sa, old.sorted(), old.sortedLength(), now + scan, newLength - scan, &position);
            // The scan only moves forwards, and so does the known match it may be in.
            while (nextKnown < known.size() && known[nextKnown].newEnd <= uint64_t(scan))
                ++nextKnown;
            if (nextKnown < known.size() && known[nextKnown].newStart <= uint64_t(scan)) {
                const int64_t at = int64_t(known[nextKnown].oldStart + (uint64_t(scan) - known[nextKnown].newStart));
                const int64_t given = at < oldLength ? old.MatchAt(at, now + scan, newLength - scan) : 0;
                if (given > length) {
                    length = given;
                    position = at;
                }
            }
            for (; scored < scan + length; ++scored) {
                if (oldMatches(scored + lastOffset, scored))
                    ++oldScore;
            }
            if ((length == oldScore && length != 0) || length > oldScore + 8 ||
                (length > kLongMatch && length > oldScore))
                break;
            if (oldMatches(scan + lastOffset, scan))
                --oldScore;
        }

        if (length == oldScore && scan != newLength)
            continue;

        // Forward extension of the previous alignment.
        int64_t forward = 0;
        {
            int64_t matches = 0;
            int64_t best = 0;
            for (int64_t i = 0; lastScan + i < scan && lastPosition + i < oldLength;) {
                if (old[lastPosition + i] == now[lastScan + i])
                    ++matches;
                ++i;
                if (matches * 2 - i > best * 2 - forward) {
                    best = matches;
                    forward = i;
                }
            }
        }

        // Backward extension of the new match.
        int64_t backward = 0;
        if (scan < newLength) {
            int64_t matches = 0;
            int64_t best = 0;
            for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == now[scan - i])
                    ++matches;
                if (matches * 2 - i > best * 2 - backward) {
                    best = matches;
                    backward = i;
                }
            }
        }

        // Where the two extensions overlap, split at the point that keeps the most matches.
        if (lastScan + forward > scan - backward) {
            const int64_t overlap = (lastScan + forward) - (scan - backward);
            int64_t score = 0;
            int64_t best = 0;
            int64_t split = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (now[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i])
                    ++score;
                if (now[scan - backward + i] == old[position - backward + i])
                    --score;
                if (score > best) {
                    best = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }

        if (!diff->Reserve(static_cast<size_t>(forward)))
            return false;
        uint8_t *out = diff->tail();
        for (int64_t i = 0; i < forward; ++i)
            out[i] = static_cast<uint8_t>(now[lastScan + i] - old[lastPosition + i]);
        diff->Commit(static_cast<size_t>(forward));

        const int64_t gap = (scan - backward) - (lastScan + forward);
        if (!extra->Write(now + lastScan + forward, static_cast<size_t>(gap)))
            return false;

        const int64_t jump = (position - backward) - (lastPosition + forward);
        if (!control->WriteSignedVarint(static_cast<int32_t>(forward)) ||
            !control->WriteSignedVarint(static_cast<int32_t>(gap)) ||
            !control->WriteSignedVarint(static_cast<int32_t>(jump)))
            return false;

        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    return true;
}

} // namespace

namespace {

// The diff from old (searched, sorted) followed by tail (found only through known matches)
// to the new source's bytes. Once the arguments check out, the new source is consumed, and
// so is oldSource (old's bytes) when given.
bool generate(const uint8_t *old, size_t oldSize, const uint8_t *tail, size_t tailSize, ByteSource *oldSource,
              ByteSource *newSource, const std::vector<KnownMatch> &known, ByteSink *patch, bool header, int method,
              Lzma2Effort effort, SharedSuffixSort *shared)
{
    if (method < BlockDiffUncompressed || method > BlockDiffOneLzma2Block) {
        logError("Invalid compression method");
        return false;
    }
    const size_t newSize = newSource->Remaining();
    if (oldSize > INT32_MAX || tailSize > INT32_MAX - oldSize) {
        logError(" old stream too large");
        return false;
    }
    if (newSize > INT32_MAX) {
        logError(" new stream too large");
        return false;
    }
    if (oldSource && !oldSource->Skip(oldSize)) {
        logError("error in old_stream size");
        return false;
    }
    const uint8_t *now = newSource->position();
    if (!newSource->Skip(newSize)) {
        logError("error in new_stream size");
        return false;
    }
    const int64_t oldLength = static_cast<int64_t>(oldSize);
    const int64_t newLength = static_cast<int64_t>(newSize);

    ByteSink control, diff, extra;
    if (!diff.Reserve(newSize + 1) || !extra.Reserve(newSize + 1))
        return false;
    {
        // The suffix array is the largest buffer; it goes before compression starts.
        SuffixArray own;
        const SuffixArray *sa = shared ? shared->state()->Get(old, static_cast<int32_t>(oldLength)) : nullptr;
        if (!sa) {
            if (!own.Build(old, static_cast<int32_t>(oldLength)))
                return false;
            sa = &own;
        }
        const bool scanned =
            tailSize == 0
                ? scanForMatches(WholeOld{old, oldLength}, now, newLength, *sa, known, &control, &diff, &extra)
                : scanForMatches(SplitOld{old, oldLength, tail, oldLength + static_cast<int64_t>(tailSize)}, now,
                                 newLength, *sa, known, &control, &diff, &extra);
        if (!scanned)
            return false;
    }

    if (header && (!patch->Write(kBlockDiffMagic, sizeof kBlockDiffMagic) ||
                   !patch->WriteVarint(Checksum(now, newSize))))
        return false;
    return writeMethodAndPayload(patch, method, static_cast<uint32_t>(newSize), &control, &diff, &extra, effort);
}

} // namespace

bool GenerateBlockDiff(ByteSource *oldSource, ByteSource *newSource, ByteSink *patch, bool header, int method,
                       Lzma2Effort effort, SharedSuffixSort *shared)
{
    return generate(oldSource->position(), oldSource->Remaining(), nullptr, 0, oldSource, newSource, {}, patch, header,
                    method, effort, shared);
}

bool GenerateBlockDiffWithKnownMatches(const uint8_t *searched, size_t searchedLength, const uint8_t *tail,
                                       size_t tailLength, ByteSource *newSource, const std::vector<KnownMatch> &known,
                                       ByteSink *patch, int method, SharedSuffixSort *shared)
{
    for (size_t i = 0; i < known.size(); ++i) {
        if (known[i].newStart > known[i].newEnd || (i > 0 && known[i - 1].newEnd > known[i].newStart))
            return false;
    }
    return generate(searched, searchedLength, tail, tailLength, nullptr, newSource, known, patch, false, method,
                    Lzma2Normal, shared);
}

bool WriteCopyBlockDiff(size_t oldLength, size_t offset, size_t newLength, ByteSink *patch)
{
    if (oldLength > INT32_MAX || newLength > INT32_MAX || offset > oldLength || newLength > oldLength - offset)
        return false;
    // The scan jumps to the match with nothing taken, then takes it whole with zero diff bytes.
    ByteSink control;
    if (newLength > 0 &&
        (!control.WriteSignedVarint(0) || !control.WriteSignedVarint(0) ||
         !control.WriteSignedVarint(static_cast<int32_t>(offset)) ||
         !control.WriteSignedVarint(static_cast<int32_t>(newLength)) || !control.WriteSignedVarint(0) ||
         !control.WriteSignedVarint(-static_cast<int32_t>(newLength))))
        return false;
    // The method-0 layout, with the zeros written in place rather than copied.
    if (!patch->Reserve(newLength + control.length() + 32) || !patch->WriteByte(BlockDiffUncompressed) ||
        !patch->WriteVarint(static_cast<uint32_t>(newLength)) || !patch->WriteLengthVarint(control.length()) ||
        !patch->WriteLengthVarint(static_cast<uint32_t>(newLength)) || !patch->WriteLengthVarint(0) ||
        !patch->Append(&control))
        return false;
    if (newLength > 0) {
        std::memset(patch->tail(), 0, newLength);
        patch->Commit(newLength);
    }
    return true;
}

bool RecompressBlockDiff(ByteSource *uncompressed, ByteSink *patch, bool header, int method, Lzma2Effort effort)
{
    if (method < BlockDiffUncompressed || method > BlockDiffOneLzma2Block) {
        logError("Invalid compression method");
        return false;
    }
    if (header) {
        uint8_t magic[sizeof kBlockDiffMagic];
        uint32_t checksum;
        if (!uncompressed->Read(magic, sizeof magic) || std::memcmp(magic, kBlockDiffMagic, sizeof magic) != 0 ||
            !uncompressed->ReadVarint(&checksum) || !patch->Write(magic, sizeof magic) || !patch->WriteVarint(checksum))
            return false;
    }
    uint8_t given;
    uint32_t newSize;
    BlockDiffRegions regions;
    if (!uncompressed->ReadByte(&given) || given != BlockDiffUncompressed || !uncompressed->ReadVarint(&newSize))
        return false;
    // The regions are compressed where they lie: method 2 is the method-0 payload (the
    // region lengths and the regions) compressed whole, method 1 each region on its own.
    const uint8_t *payload = uncompressed->position();
    if (!ReadBlockDiffRegions(uncompressed, &regions) || !patch->WriteByte(static_cast<uint8_t>(method)) ||
        !patch->WriteVarint(newSize))
        return false;
    const size_t payloadLength = static_cast<size_t>(uncompressed->position() - payload);
    const uint32_t dictionary = diffDictionary(newSize);
    switch (method) {
    case BlockDiffUncompressed:
        return patch->Write(payload, payloadLength);
    case BlockDiffThreeLzma2Blocks:
        for (const ByteSource *region : {&regions.control, &regions.diff, &regions.extra}) {
            if (!WriteLzma2Block(region->position(), region->Remaining(), patch, dictionary, effort))
                return false;
        }
        return true;
    default:
        return WriteLzma2Block(payload, payloadLength, patch, dictionary, effort);
    }
}

} // namespace delta
