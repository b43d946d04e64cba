#pragma once

// The one way the disassemblers read an image: a base and a size, with every read and every
// sub-range checked against the size. The image is outside input, so no offset read from it
// is trusted before it has been through here.

#include <cstdint>

namespace delta {

class ImageView
{
public:
    ImageView() = default;
    ImageView(const uint8_t *base, uint64_t size)
        : m_Base(base)
        , m_Size(base ? size : 0)
    { }

    uint64_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }

    // True when [at, at + n) lies inside; written so that no sum can wrap.
    bool Contains(uint64_t at, uint64_t n) const { return at <= m_Size && n <= m_Size - at; }

    // Little-endian reads; false (and *out untouched) when the bytes are not all inside.
    bool ReadU8(uint64_t at, uint8_t *out) const { return Read(at, out); }
    bool ReadU16(uint64_t at, uint16_t *out) const { return Read(at, out); }
    bool ReadU32(uint64_t at, uint32_t *out) const { return Read(at, out); }
    bool ReadU64(uint64_t at, uint64_t *out) const { return Read(at, out); }

    // The same reads giving 0 outside, for the fields of a range whose whole extent was
    // checked before (a header, an entry of a table): they can never read past the view.
    uint8_t U8(uint64_t at) const { return at < m_Size ? m_Base[at] : 0; }
    uint16_t U16(uint64_t at) const { return Value<uint16_t>(at); }
    uint32_t U32(uint64_t at) const { return Value<uint32_t>(at); }
    uint64_t U64(uint64_t at) const { return Value<uint64_t>(at); }

    // [at, at + n) as a view of its own, offsets counted from at; an empty view when the
    // range is not inside.
    ImageView Sub(uint64_t at, uint64_t n) const
    {
        return Contains(at, n) ? ImageView(m_Base + at, n) : ImageView();
    }
    // From at to the end; empty when at is past it.
    ImageView From(uint64_t at) const { return at <= m_Size ? ImageView(m_Base + at, m_Size - at) : ImageView(); }

    // The bytes of [at, at + n) for copying them whole; null when the range is not inside.
    const uint8_t *Bytes(uint64_t at, uint64_t n) const { return Contains(at, n) && m_Base ? m_Base + at : nullptr; }

private:
    template <class T> T Value(uint64_t at) const
    {
        T value = 0;
        Read(at, &value);
        return value;
    }
    template <class T> bool Read(uint64_t at, T *out) const
    {
        if (!Contains(at, sizeof(T)))
            return false;
        T value = 0;
        for (unsigned i = 0; i < sizeof(T); ++i)
            value = T(value | (T(m_Base[at + i]) << (8 * i)));
        *out = value;
        return true;
    }

    const uint8_t *m_Base = nullptr;
    uint64_t m_Size = 0;
};

} // namespace delta
