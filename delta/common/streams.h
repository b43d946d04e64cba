#pragma once

// Byte-level layer under every format of the delta engine: a checked read cursor, a
// growable output buffer that never throws, varints and sets of up to ten streams.
// Untrusted bytes are read only through ByteSource; no read leaves its range.

#include <cstddef>
#include <cstdint>

namespace delta {

class ByteSink;

// A read cursor over a byte range the caller keeps alive. A read that cannot be
// satisfied fails and leaves the position where it was.
class ByteSource
{
public:
    ByteSource() = default;
    ByteSource(const uint8_t *data, size_t length) { Init(data, length); }
    // Reads the sink's current contents; the sink must not grow while this is in use.
    explicit ByteSource(const ByteSink &sink);

    void Init(const uint8_t *data, size_t length);

    const uint8_t *start() const { return m_Start; }
    const uint8_t *end() const { return m_End; }
    const uint8_t *position() const { return m_Position; }
    size_t Remaining() const { return static_cast<size_t>(m_End - m_Position); }
    size_t Consumed() const { return static_cast<size_t>(m_Position - m_Start); }
    bool Empty() const { return m_Position == m_End; }

    bool Read(void *destination, size_t n);
    bool ReadByte(uint8_t *out);
    bool ReadVarint(uint32_t *out);
    bool ReadSignedVarint(int32_t *out);
    bool Skip(size_t n);
    // Takes the next n bytes as a source of their own and skips them here.
    bool ReadSource(size_t n, ByteSource *out);

private:
    const uint8_t *m_Start = nullptr;
    const uint8_t *m_End = nullptr;
    const uint8_t *m_Position = nullptr;
};

// An owned output buffer with 32-bit length and capacity. Allocation never throws; when
// it fails the buffer is freed and the sink enters the failed state (capacity
// 0xFFFFFFFF), in which every later write fails until Release().
//
// A sink may be given a limit: it then never holds nor allocates more than that many
// bytes, and a write or reservation that would pass it fails (without entering the failed
// state), so that a decoder of untrusted bytes writing into it cannot be made to use more.
// The limit travels with the contents when a sink is moved.
class ByteSink
{
public:
    static constexpr uint32_t kFailedCapacity = 0xFFFFFFFFu;
    static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

    ByteSink() = default;
    explicit ByteSink(uint32_t limit) : m_Limit(limit) {}
    ~ByteSink();
    ByteSink(ByteSink &&other) noexcept;
    ByteSink &operator=(ByteSink &&other) noexcept;
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    bool Write(const void *bytes, size_t n);
    bool WriteByte(uint8_t value) { return Write(&value, 1); }
    bool WriteVarint(uint32_t value);
    bool WriteLengthVarint(uint32_t value) { return WriteVarint(value); }
    bool WriteSignedVarint(int32_t value);
    // Writes other's contents, then frees other's buffer (or takes it over, when this sink
    // is empty and would have to grow). Fails (and writes nothing) when other is in the
    // failed state, so lost bytes are never taken for an empty stream.
    bool Append(ByteSink *other);
    // Makes room for n further bytes: exactly max(length + n, 256) when it must grow.
    bool Reserve(size_t n);
    void Release();

    const uint8_t *data() const { return m_Data; }
    uint8_t *data() { return m_Data; }
    uint32_t length() const { return m_Length; }
    uint32_t capacity() const { return m_Capacity; }
    bool failed() const { return m_Capacity == kFailedCapacity; }
    uint32_t limit() const { return m_Limit; }
    // How many more bytes the sink may take before its limit (or the 32-bit length) stops it.
    uint32_t room() const { return failed() || m_Length > m_Limit ? 0 : m_Limit - m_Length; }

    // Room for n bytes past the current length (after Reserve), and the commit of bytes
    // written there; used by decoders that write straight into the buffer.
    uint8_t *tail() { return m_Data + m_Length; }
    bool Commit(size_t n);

private:
    bool Reallocate(uint32_t capacity);
    void Fail();

    uint8_t *m_Data = nullptr;
    uint32_t m_Length = 0;
    uint32_t m_Capacity = 0;
    uint32_t m_Limit = kNoLimit;
};

// Twice a sink's limit, for a buffer that a sound input fills to about twice what the
// output holds; no limit stays none.
inline uint32_t TwiceLimit(uint32_t limit)
{
    return limit > ByteSink::kNoLimit / 2 ? ByteSink::kNoLimit : 2 * limit;
}

// The capacity a sink grows to for a write needing 'needed' bytes in total: the current
// capacity (256 when 0) doubled until it is large enough; 0xFFFFFFFF when a doubling
// overflows.
uint32_t GrownCapacity(uint32_t capacity, uint32_t needed);

// Zigzag mapping used by the signed varints.
inline uint32_t ZigzagEncode(int32_t v)
{
    return v >= 0 ? static_cast<uint32_t>(v) << 1 : ((~static_cast<uint32_t>(v)) << 1) | 1u;
}
inline int32_t ZigzagDecode(uint32_t u)
{
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

class ByteSourceSet
{
public:
    static constexpr uint32_t kMaxStreams = 10;
    static constexpr uint32_t kVersion = 20090218;

    // Parses a serialised set; the bytes must be exactly the header plus the bodies.
    // The set refers into the bytes, which the caller keeps alive.
    bool Parse(const uint8_t *bytes, size_t length);
    // Reads a nested set whose header is in stream 0 and whose bodies follow in the
    // streams of the same index. A nested count above ten fails.
    bool ReadNestedSet(ByteSourceSet *into);
    bool AllConsumed() const;

    ByteSource *stream(size_t i) { return &m_Streams[i]; }
    uint32_t count() const { return m_Count; }

private:
    uint32_t m_Count = 0;
    ByteSource m_Streams[kMaxStreams];
};

class ByteSinkSet
{
public:
    static constexpr uint32_t kMaxStreams = ByteSourceSet::kMaxStreams;

    // Writes the nested header into stream 0 and moves the streams of 'from' (up to its
    // last non-empty one) onto the end of the streams of the same index here.
    bool WriteNestedSet(ByteSinkSet *from);
    // Appends the serialised set to sink, freeing each stream as it is copied.
    bool Serialize(ByteSink *sink);

    ByteSink *stream(size_t i) { return &m_Streams[i]; }
    uint32_t count() const { return m_Count; }
    // Counts above ten are refused by Serialize.
    void set_count(uint32_t count) { m_Count = count; }

private:
    uint32_t m_Count = kMaxStreams;
    ByteSink m_Streams[kMaxStreams];
};

} // namespace delta
