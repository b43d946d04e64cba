#include "delta/apply/blockdiff.h"

#include <cstring>
#include <string>

#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "log/log.h"

namespace delta {

namespace {

void logError(const char *text)
{
    logMessage(text, LogLevel_ERROR, std::string(), 0);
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
    const uint8_t *const oldBytes = old->position();
    const int64_t oldLength = static_cast<int64_t>(old->Remaining());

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
        AddBytes(output->tail(), regions.diff.position(), oldBytes + oldPosition, static_cast<size_t>(x));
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

} // namespace delta
