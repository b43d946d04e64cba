#include "delta/common/streams.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "delta/common/largebuffer.h"

namespace delta {

namespace {

constexpr uint32_t kMinimumAllocation = 256;

} // namespace

// ByteSource ----------------------------------------------------------------------------

ByteSource::ByteSource(const ByteSink &sink)
{
    Init(sink.data(), sink.length());
}

void ByteSource::Init(const uint8_t *data, size_t length)
{
    m_Start = data;
    m_End = data ? data + length : data;
    m_Position = data;
}

bool ByteSource::Read(void *destination, size_t n)
{
    if (n > Remaining())
        return false;
    if (n != 0)
        std::memcpy(destination, m_Position, n);
    m_Position += n;
    return true;
}

bool ByteSource::ReadByte(uint8_t *out)
{
    if (m_Position == m_End)
        return false;
    *out = *m_Position++;
    return true;
}

bool ByteSource::ReadVarint(uint32_t *out)
{
    const uint8_t *p = m_Position;
    uint32_t value = 0;
    for (int shift = 0; shift < 28; shift += 7) {
        if (p == m_End)
            return false;
        const uint8_t byte = *p++;
        value |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *out = value;
            m_Position = p;
            return true;
        }
    }
    // The fifth byte ends the varint and carries only the top four bits.
    if (p == m_End)
        return false;
    const uint8_t last = *p++;
    if (last & 0x80)
        return false;
    *out = value | (static_cast<uint32_t>(last & 0x0F) << 28);
    m_Position = p;
    return true;
}

bool ByteSource::ReadSignedVarint(int32_t *out)
{
    uint32_t u;
    if (!ReadVarint(&u))
        return false;
    *out = ZigzagDecode(u);
    return true;
}

bool ByteSource::Skip(size_t n)
{
    if (n > Remaining())
        return false;
    m_Position += n;
    return true;
}

bool ByteSource::ReadSource(size_t n, ByteSource *out)
{
    if (n > Remaining())
        return false;
    out->Init(m_Position, n);
    m_Position += n;
    return true;
}

// ByteSink ------------------------------------------------------------------------------

uint32_t GrownCapacity(uint32_t capacity, uint32_t needed)
{
    uint32_t grown = capacity == 0 ? kMinimumAllocation : capacity;
    while (grown < needed) {
        if (grown > 0x7FFFFFFFu)
            return ByteSink::kFailedCapacity;
        grown *= 2;
    }
    return grown;
}

ByteSink::~ByteSink()
{
    std::free(m_Data);
}

ByteSink::ByteSink(ByteSink &&other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr))
    , m_Length(std::exchange(other.m_Length, 0))
    , m_Capacity(std::exchange(other.m_Capacity, 0))
    , m_Limit(std::exchange(other.m_Limit, kNoLimit))
{
}

ByteSink &ByteSink::operator=(ByteSink &&other) noexcept
{
    if (this != &other) {
        std::free(m_Data);
        m_Data = std::exchange(other.m_Data, nullptr);
        m_Length = std::exchange(other.m_Length, 0);
        m_Capacity = std::exchange(other.m_Capacity, 0);
        m_Limit = std::exchange(other.m_Limit, kNoLimit);
    }
    return *this;
}

void ByteSink::Fail()
{
    std::free(m_Data);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = kFailedCapacity;
}

bool ByteSink::Reallocate(uint32_t capacity)
{
    // Doubling stops at the limit; the callers have checked that what they need fits.
    if (capacity > m_Limit)
        capacity = m_Limit;
    // The all-ones capacity marks the failed state, so it can never be a real one.
    if (capacity == kFailedCapacity) {
        Fail();
        return false;
    }
    const uint32_t smallest = m_Limit < kMinimumAllocation ? m_Limit : kMinimumAllocation;
    const uint32_t allocation = capacity < smallest ? smallest : capacity;
    uint8_t *grown = static_cast<uint8_t *>(AllocateBuffer(allocation));
    if (!grown) {
        Fail();
        return false;
    }
    if (m_Length != 0)
        std::memcpy(grown, m_Data, m_Length);
    std::free(m_Data);
    m_Data = grown;
    m_Capacity = allocation;
    return true;
}

bool ByteSink::Write(const void *bytes, size_t n)
{
    if (failed())
        return false;
    if (n > static_cast<size_t>(room()))
        return false;
    if (n == 0)
        return true;
    const uint32_t count = static_cast<uint32_t>(n);
    if (m_Capacity - m_Length < count && !Reallocate(GrownCapacity(m_Capacity, m_Length + count)))
        return false;
    std::memcpy(m_Data + m_Length, bytes, count);
    m_Length += count;
    return true;
}

bool ByteSink::WriteVarint(uint32_t value)
{
    uint8_t bytes[5];
    size_t n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    return Write(bytes, n);
}

bool ByteSink::WriteSignedVarint(int32_t value)
{
    return WriteVarint(ZigzagEncode(value));
}

bool ByteSink::Append(ByteSink *other)
{
    if (other == this)
        return false;
    if (other->failed())
        return false;
    // Into an empty sink too small for it, the buffer itself moves instead of a copy (unless
    // it holds more than this sink's limit allows).
    if (!failed() && m_Length == 0 && m_Capacity < other->m_Length && other->m_Capacity <= m_Limit) {
        std::free(m_Data);
        m_Data = other->m_Data;
        m_Length = other->m_Length;
        m_Capacity = other->m_Capacity;
        other->m_Data = nullptr;
        other->Release();
        return true;
    }
    const bool written = Write(other->m_Data, other->m_Length);
    other->Release();
    return written;
}

bool ByteSink::Reserve(size_t n)
{
    if (failed())
        return false;
    if (n > static_cast<size_t>(room()))
        return false;
    const uint32_t needed = m_Length + static_cast<uint32_t>(n);
    if (m_Capacity >= needed)
        return true;
    return Reallocate(needed);
}

void ByteSink::Release()
{
    std::free(m_Data);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

bool ByteSink::Commit(size_t n)
{
    if (failed() || n > static_cast<size_t>(m_Capacity - m_Length))
        return false;
    m_Length += static_cast<uint32_t>(n);
    return true;
}

// ByteSourceSet -------------------------------------------------------------------------

bool ByteSourceSet::Parse(const uint8_t *bytes, size_t length)
{
    if (length < 2)
        return false;
    ByteSource header(bytes, length);
    uint32_t version, count;
    if (!header.ReadVarint(&version) || version != kVersion)
        return false;
    if (!header.ReadVarint(&count) || count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarint(&lengths[i]))
            return false;
        total += lengths[i];
    }
    if (total != header.Remaining())
        return false;
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (i < count)
            header.ReadSource(lengths[i], &m_Streams[i]);
        else
            m_Streams[i] = ByteSource();
    }
    m_Count = count;
    return true;
}

bool ByteSourceSet::ReadNestedSet(ByteSourceSet *into)
{
    ByteSource *header = &m_Streams[0];
    uint32_t count;
    if (!header->ReadVarint(&count) || count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t i = 0; i < count; ++i) {
        if (!header->ReadVarint(&lengths[i]))
            return false;
    }
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (i >= count) {
            into->m_Streams[i] = ByteSource();
        } else if (!m_Streams[i].ReadSource(lengths[i], &into->m_Streams[i])) {
            return false;
        }
    }
    into->m_Count = count;
    return true;
}

bool ByteSourceSet::AllConsumed() const
{
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (!m_Streams[i].Empty())
            return false;
    }
    return true;
}

// ByteSinkSet ---------------------------------------------------------------------------

bool ByteSinkSet::WriteNestedSet(ByteSinkSet *from)
{
    const uint32_t limit = from->m_Count < kMaxStreams ? from->m_Count : kMaxStreams;
    uint32_t count = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        if (from->m_Streams[i].failed())
            return false;
        if (from->m_Streams[i].length() != 0)
            count = i + 1;
    }
    ByteSink *header = &m_Streams[0];
    if (!header->WriteVarint(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header->WriteLengthVarint(from->m_Streams[i].length()))
            return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!m_Streams[i].Append(&from->m_Streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::Serialize(ByteSink *sink)
{
    if (m_Count > kMaxStreams)
        return false;
    ByteSink header;
    uint64_t bodies = 0;
    if (!header.WriteVarint(ByteSourceSet::kVersion) || !header.WriteVarint(m_Count))
        return false;
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (m_Streams[i].failed() || !header.WriteLengthVarint(m_Streams[i].length()))
            return false;
        bodies += m_Streams[i].length();
    }
    const uint64_t total = header.length() + bodies;
    if (total > UINT32_MAX || !sink->Reserve(static_cast<size_t>(total)))
        return false;
    if (!sink->Append(&header))
        return false;
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (!sink->Append(&m_Streams[i]))
            return false;
    }
    return true;
}

} // namespace delta
