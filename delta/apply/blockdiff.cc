#include "delta/apply/blockdiff.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/outcome.h"

namespace delta {

namespace {

void logError(const char *text)
{
    NoteFailure(text);
}

// out[i] = add[i] + base[i] (mod 256), eight bytes at a time: the low seven bits of each byte
// are added without a carry out of the byte, and the top bit is their carry plus both top
// bits.
void AddBytes(uint8_t *out, const uint8_t *add, const uint8_t *base, size_t count)
{
    constexpr uint64_t kHigh = 0x8080808080808080u;
    size_t i = 0;
    for (; count - i >= 8; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, add + i, 8);
        std::memcpy(&b, base + i, 8);
        const uint64_t sum = ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
        std::memcpy(out + i, &sum, 8);
    }
    for (; i < count; ++i)
        out[i] = static_cast<uint8_t>(add[i] + base[i]);
}

// AddBytes with the old bytes in two parts read as one (oldFirst's firstLength bytes, then
// oldSecond's), from at on.
void AddOldBytes(uint8_t *out, const uint8_t *add, const uint8_t *oldFirst, int64_t firstLength,
                 const uint8_t *oldSecond, int64_t at, size_t count)
{
    if (at < firstLength) {
        const size_t here = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), firstLength - at));
        AddBytes(out, add, oldFirst + at, here);
        out += here;
        add += here;
        at += static_cast<int64_t>(here);
        count -= here;
    }
    if (count > 0)
        AddBytes(out, add, oldSecond + (at - firstLength), count);
}

// The new bytes of a block diff built from its diff bytes as they come: the control and
// extra regions are at hand, the diff bytes are fed in order. The checks and messages are
// those of ApplyBlockDiff's loop.
class PieceApplier
{
public:
    PieceApplier(const uint8_t *oldFirst, int64_t firstLength, const uint8_t *oldSecond, int64_t oldLength,
                 uint32_t newSize, ByteSource control, uint64_t diffLength, ByteSource extra,
                 const std::function<bool(const uint8_t *, size_t)> &take)
        : m_OldFirst(oldFirst), m_FirstLength(firstLength), m_OldSecond(oldSecond), m_OldLength(oldLength),
          m_NewSize(newSize), m_Control(control), m_DiffLeft(diffLength), m_Extra(extra), m_Take(take)
    {
    }

    // Takes the triples up to the first that needs diff bytes.
    bool Start()
    {
        m_Out.reset(new (std::nothrow) uint8_t[kPiece]);
        return m_Out && NextTriple();
    }

    // The next diff bytes; false on a fault, and once the new bytes are complete (done()
    // then tells that apart).
    bool Feed(const uint8_t *diff, size_t count)
    {
        while (count > 0) {
            if (m_Failed || done())
                return false;
            const size_t step = static_cast<size_t>(
                std::min<uint64_t>({count, m_X - m_XDone, uint64_t(kPiece - m_Filled)}));
            AddOldBytes(m_Out.get() + m_Filled, diff, m_OldFirst, m_FirstLength, m_OldSecond,
                        m_OldPosition + static_cast<int64_t>(m_XDone), step);
            m_Filled += step;
            diff += step;
            count -= step;
            m_XDone += step;
            m_Produced += static_cast<uint32_t>(step);
            if ((m_Filled == kPiece && !Flush()) || (m_XDone == m_X && !EndTriple()))
                return Fail();
        }
        return true;
    }

    // After the last diff bytes: whether the new bytes are complete, with the rest handed on.
    bool Finish() { return !m_Failed && done() && Flush(); }

    bool done() const { return m_Produced == m_NewSize && m_XDone == m_X; }

private:
    static constexpr size_t kPiece = 1u << 20;

    bool Fail()
    {
        m_Failed = true;
        return false;
    }

    bool Flush()
    {
        if (m_Filled > 0 && !m_Take(m_Out.get(), m_Filled))
            return false;
        m_Filled = 0;
        return true;
    }

    bool Emit(const uint8_t *bytes, size_t count)
    {
        while (count > 0) {
            const size_t step = std::min(count, kPiece - m_Filled);
            std::memcpy(m_Out.get() + m_Filled, bytes, step);
            m_Filled += step;
            bytes += step;
            count -= step;
            if (m_Filled == kPiece && !Flush())
                return false;
        }
        return true;
    }

    // The extra bytes and the move of the triple whose diff bytes are all in, then the next.
    bool EndTriple() { return TakeExtra() && NextTriple(); }

    // The extra bytes and the move of the current triple.
    bool TakeExtra()
    {
        if (static_cast<uint64_t>(m_Produced) + m_Y > m_NewSize) {
            logError("Corrupt patch");
            return false;
        }
        if (m_Y > m_Extra.Remaining() || !Emit(m_Extra.position(), m_Y))
            return false;
        m_Extra.Skip(m_Y);
        m_Produced += m_Y;
        m_OldPosition += static_cast<int64_t>(m_X) + m_Z;
        m_X = m_XDone = 0;
        return true;
    }

    // Reads triples until one needs diff bytes or the new bytes are complete; a loop, since
    // a patch may hold any number of triples without diff bytes.
    bool NextTriple()
    {
        while (m_Produced < m_NewSize) {
            int32_t x, y, z;
            if (!m_Control.ReadSignedVarint(&x) || !m_Control.ReadSignedVarint(&y) ||
                !m_Control.ReadSignedVarint(&z)) {
                logError("Corrupt patch reading control");
                return false;
            }
            if (x < 0 || y < 0 || static_cast<uint32_t>(x) > m_DiffLeft)
                return false;
            if (m_OldPosition < 0 || m_OldPosition + x > m_OldLength)
                return false;
            if (static_cast<uint32_t>(x) > m_NewSize - m_Produced) {
                logError("Corrupt patch");
                return false;
            }
            m_X = static_cast<uint32_t>(x);
            m_Y = static_cast<uint32_t>(y);
            m_Z = z;
            m_DiffLeft -= m_X;
            if (m_X > 0)
                return true;
            if (!TakeExtra())
                return false;
        }
        return true;
    }

    const uint8_t *m_OldFirst;
    int64_t m_FirstLength;
    const uint8_t *m_OldSecond;
    int64_t m_OldLength;
    uint32_t m_NewSize;
    ByteSource m_Control;
    uint64_t m_DiffLeft;
    ByteSource m_Extra;
    const std::function<bool(const uint8_t *, size_t)> &m_Take;
    std::unique_ptr<uint8_t[]> m_Out;
    size_t m_Filled = 0;
    uint32_t m_Produced = 0;
    int64_t m_OldPosition = 0;
    uint32_t m_X = 0, m_XDone = 0, m_Y = 0;
    int32_t m_Z = 0;
    bool m_Failed = false;
};

} // namespace

bool ReadBlockDiffRegions(ByteSource *in, BlockDiffRegions *regions)
{
    uint32_t controlLength, diffLength, extraLength;
    if (!in->ReadVarint(&controlLength) || !in->ReadVarint(&diffLength) || !in->ReadVarint(&extraLength))
        return false;
    return in->ReadSource(controlLength, &regions->control) && in->ReadSource(diffLength, &regions->diff) &&
           in->ReadSource(extraLength, &regions->extra);
}

bool ApplyBlockDiff(ByteSource *old, ByteSource *patch, ByteSink *output, bool header)
{
    return ApplyBlockDiff(old->position(), old->Remaining(), nullptr, 0, patch, output, header);
}

bool ApplyBlockDiff(const uint8_t *oldFirst, size_t oldFirstLength, const uint8_t *oldSecond, size_t oldSecondLength,
                    ByteSource *patch, ByteSink *output, bool header)
{
    const int64_t firstLength = static_cast<int64_t>(oldFirstLength);
    const int64_t oldLength = firstLength + static_cast<int64_t>(oldSecondLength);

    uint32_t storedChecksum = 0;
    if (header) {
        uint8_t magic[sizeof kBlockDiffMagic];
        if (!patch->Read(magic, sizeof magic) || std::memcmp(magic, kBlockDiffMagic, sizeof magic) != 0) {
            logError("Corrupt patch header");
            return false;
        }
        if (!patch->ReadVarint(&storedChecksum)) {
            logError("Could not read crc");
            return false;
        }
    }

    uint8_t method;
    if (!patch->ReadByte(&method))
        return false;
    if (method > BlockDiffOneLzma2Block) {
        logError("Invalid compression method");
        return false;
    }
    uint32_t newSize;
    if (!patch->ReadVarint(&newSize))
        return false;
    // A new size the output may not hold is refused before anything is decoded.
    if (newSize > output->room()) {
        logError("New size above the output's limit");
        return false;
    }

    // Scratch sinks hold the decompressed regions for the whole call. The diff and extra
    // bytes of a sound patch are each at most the new size, and its control is small next to
    // them: under a limit, no region may hold more than twice what the output may.
    const uint32_t regionLimit = TwiceLimit(output->limit());
    ByteSink controlSink(regionLimit), diffSink(regionLimit), extraSink(regionLimit), payloadSink(regionLimit);
    BlockDiffRegions regions;
    if (method == BlockDiffThreeLzma2Blocks) {
        if (!DecodeLzma2Block(patch, &controlSink) || !DecodeLzma2Block(patch, &diffSink) ||
            !DecodeLzma2Block(patch, &extraSink))
            return false;
        regions.control = ByteSource(controlSink);
        regions.diff = ByteSource(diffSink);
        regions.extra = ByteSource(extraSink);
    } else if (method == BlockDiffOneLzma2Block) {
        if (!DecodeLzma2Block(patch, &payloadSink))
            return false;
        ByteSource payload(payloadSink);
        if (!ReadBlockDiffRegions(&payload, &regions))
            return false;
    } else if (!ReadBlockDiffRegions(patch, &regions)) {
        return false;
    }

    // Every new byte comes from the diff or the extra region, so a valid patch never needs
    // more; a forged new size cannot make us reserve more than the patch could fill.
    const uint64_t fillable = static_cast<uint64_t>(regions.diff.Remaining()) + regions.extra.Remaining();
    if (!output->Reserve(newSize < fillable ? newSize : static_cast<size_t>(fillable)))
        return false;

    const uint32_t start = output->length();
    uint32_t produced = 0;
    // Each triple moves the old position by less than 2^32 and takes at least three
    // control bytes, so the sum stays far inside 64 bits.
    int64_t oldPosition = 0;
    while (produced < newSize) {
        int32_t x, y, z;
        if (!regions.control.ReadSignedVarint(&x) || !regions.control.ReadSignedVarint(&y) ||
            !regions.control.ReadSignedVarint(&z)) {
            logError("Corrupt patch reading control");
            return false;
        }
        // Negative counts and counts beyond the regions can only come from a broken patch.
        if (x < 0 || y < 0 || static_cast<uint32_t>(x) > regions.diff.Remaining())
            return false;
        if (oldPosition < 0 || oldPosition + x > oldLength)
            return false;
        // Output past the new size is refused before it is written, with the message the
        // same overrun by y gets.
        if (static_cast<uint32_t>(x) > newSize - produced) {
            logError("Corrupt patch");
            return false;
        }

        if (!output->Reserve(static_cast<size_t>(x)))
            return false;
        AddOldBytes(output->tail(), regions.diff.position(), oldFirst, firstLength, oldSecond, oldPosition,
                    static_cast<size_t>(x));
        output->Commit(static_cast<size_t>(x));
        regions.diff.Skip(static_cast<size_t>(x));
        produced += static_cast<uint32_t>(x);

        if (static_cast<uint64_t>(produced) + static_cast<uint32_t>(y) > newSize) {
            logError("Corrupt patch");
            return false;
        }
        if (static_cast<uint32_t>(y) > regions.extra.Remaining() ||
            !output->Write(regions.extra.position(), static_cast<size_t>(y)))
            return false;
        regions.extra.Skip(static_cast<size_t>(y));
        produced += static_cast<uint32_t>(y);

        oldPosition += static_cast<int64_t>(x) + z;
    }

    if (header && Checksum(output->data() + start, newSize) != storedChecksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

bool ApplyBlockDiffInPieces(const uint8_t *oldFirst, size_t oldFirstLength, const uint8_t *oldSecond,
                            size_t oldSecondLength, ByteSource *patch,
                            const std::function<bool(const uint8_t *, size_t)> &take)
{
    const int64_t firstLength = static_cast<int64_t>(oldFirstLength);
    const int64_t oldLength = firstLength + static_cast<int64_t>(oldSecondLength);
    ByteSource in = *patch;
    uint8_t method;
    uint32_t newSize;
    if (!in.ReadByte(&method))
        return false;
    if (method > BlockDiffOneLzma2Block) {
        logError("Invalid compression method");
        return false;
    }
    if (!in.ReadVarint(&newSize))
        return false;

    ByteSink controlSink, extraSink, payloadSink;
    BlockDiffRegions regions;
    if (method == BlockDiffThreeLzma2Blocks) {
        // The control and extra regions are decoded whole; the diff region, as long as the
        // new bytes, is decoded as it is used.
        ByteSource diffBlock;
        uint8_t properties;
        uint32_t diffLength;
        if (!DecodeLzma2Block(&in, &controlSink))
            return false;
        diffBlock = in;
        ByteSource diffHeader = in;
        if (!diffHeader.ReadByte(&properties) || !diffHeader.ReadVarint(&diffLength) || !SkipLzma2Block(&in) ||
            !DecodeLzma2Block(&in, &extraSink))
            return false;
        PieceApplier applier(oldFirst, firstLength, oldSecond, oldLength, newSize, ByteSource(controlSink), diffLength,
                             ByteSource(extraSink), take);
        if (!applier.Start())
            return false;
        // Once the new bytes are complete the rest of the diff region is not needed.
        const bool decoded = DecodeLzma2BlockInPieces(&diffBlock, 1u << 20, [&applier](const uint8_t *bytes,
                                                                                      size_t count) {
            return applier.Feed(bytes, count);
        });
        if (!(decoded || applier.done()) || !applier.Finish())
            return false;
        *patch = in;
        return true;
    }
    if (method == BlockDiffOneLzma2Block) {
        if (!DecodeLzma2Block(&in, &payloadSink))
            return false;
        ByteSource payload(payloadSink);
        if (!ReadBlockDiffRegions(&payload, &regions))
            return false;
    } else if (!ReadBlockDiffRegions(&in, &regions)) {
        return false;
    }
    PieceApplier applier(oldFirst, firstLength, oldSecond, oldLength, newSize, regions.control,
                         regions.diff.Remaining(), regions.extra, take);
    if (!applier.Start() || (!applier.Feed(regions.diff.position(), regions.diff.Remaining()) && !applier.done()) ||
        !applier.Finish())
        return false;
    *patch = in;
    return true;
}

} // namespace delta
