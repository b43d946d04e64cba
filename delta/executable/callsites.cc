#include "delta/executable/callsites.h"

namespace delta {

namespace {

constexpr uint64_t kLimit = uint64_t(1) << 31;

// A ULEB128 below kLimit in its shortest form at *at, moved past it.
bool ReadShortestUleb(const ImageView &bytes, uint64_t *at, uint64_t *value)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < 5; ++i) {
        uint8_t b;
        if (!bytes.ReadU8(*at + i, &b))
            return false;
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (b & 0x80)
            continue;
        // A last byte of 0 after others is a longer form than the value needs.
        if ((i > 0 && b == 0) || v >= kLimit)
            return false;
        *at += i + 1;
        *value = v;
        return true;
    }
    return false;
}

uint32_t Zigzag(int64_t v)
{
    return uint32_t(v >= 0 ? uint64_t(v) << 1 : ((uint64_t(-v) << 1) - 1));
}

int64_t Unzigzag(uint32_t v)
{
    return (v & 1) ? -int64_t((uint64_t(v) + 1) >> 1) : int64_t(v >> 1);
}

bool WriteUleb(ByteSink *out, uint64_t v, uint32_t *written)
{
    do {
        const uint8_t b = uint8_t((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
        if (!out->Write(&b, 1))
            return false;
        ++*written;
        v >>= 7;
    } while (v);
    return true;
}

} // namespace

bool EncodeCallSites(const ImageView &table, NoThrowVector<uint32_t> *out)
{
    const uint32_t countAt = out->size();
    if (!out->push_back(0))
        return false;
    uint64_t at = 0, previousEnd = 0, previousPad = 0;
    uint32_t records = 0;
    while (at < table.size()) {
        uint64_t start, length, pad, action;
        if (!ReadShortestUleb(table, &at, &start) || !ReadShortestUleb(table, &at, &length) ||
            !ReadShortestUleb(table, &at, &pad) || !ReadShortestUleb(table, &at, &action) ||
            start + length >= kLimit)
            return false;
        const uint32_t padValue = pad ? Zigzag(int64_t(pad) - int64_t(previousPad)) + 1 : 0;
        if (!out->push_back(Zigzag(int64_t(start) - int64_t(previousEnd))) || !out->push_back(uint32_t(length)) ||
            !out->push_back(padValue) || !out->push_back(uint32_t(action)))
            return false;
        previousEnd = start + length;
        if (pad)
            previousPad = pad;
        ++records;
    }
    (*out)[countAt] = records;
    return true;
}

bool DecodeCallSites(const NoThrowVector<uint32_t> &values, uint32_t *at, ByteSink *out, uint32_t *written)
{
    *written = 0;
    if (*at >= values.size())
        return false;
    const uint64_t records = values[*at];
    uint64_t i = uint64_t(*at) + 1;
    if (records > (values.size() - i) / 4)
        return false;
    int64_t previousEnd = 0, previousPad = 0;
    for (uint64_t r = 0; r < records; ++r, i += 4) {
        const int64_t start = previousEnd + Unzigzag(values[size_t(i)]);
        const int64_t length = values[size_t(i + 1)];
        const int64_t pad = values[size_t(i + 2)] ? previousPad + Unzigzag(values[size_t(i + 2)] - 1) : 0;
        const int64_t action = values[size_t(i + 3)];
        for (int64_t field : {start, length, pad, action}) {
            if (field < 0 || uint64_t(field) >= kLimit || !WriteUleb(out, uint64_t(field), written))
                return false;
        }
        previousEnd = start + length;
        if (pad)
            previousPad = pad;
    }
    *at = uint32_t(i);
    return true;
}

} // namespace delta
