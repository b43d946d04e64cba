#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "delta/common/largebuffer.h"

namespace delta {

// A growable array of plain values that reports allocation failure instead of
// throwing. Capacity starts at 64 and doubles, up to 0x3FFFFFFF elements. A failed
// allocation frees the storage and leaves the vector failed: every later append fails.
template <typename T> class NoThrowVector
{
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");

public:
    static constexpr uint32_t kMaxElements = 0x3FFFFFFF;

    NoThrowVector() = default;
    NoThrowVector(const NoThrowVector &) = delete;
    NoThrowVector &operator=(const NoThrowVector &) = delete;
    ~NoThrowVector() { std::free(m_Data); }

    uint32_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }
    bool failed() const { return m_Failed; }
    T *data() { return m_Data; }
    const T *data() const { return m_Data; }
    T &operator[](uint32_t i) { return m_Data[i]; }
    const T &operator[](uint32_t i) const { return m_Data[i]; }
    T &back() { return m_Data[m_Size - 1]; }
    const T *begin() const { return m_Data; }
    const T *end() const { return m_Data + m_Size; }
    T *begin() { return m_Data; }
    T *end() { return m_Data + m_Size; }

    bool push_back(const T &value)
    {
        if (!Grow(uint64_t(m_Size) + 1))
            return false;
        m_Data[m_Size++] = value;
        return true;
    }

    // Grows to n elements, setting the new ones to fill; never shrinks.
    bool resize(uint64_t n, const T &fill)
    {
        if (n <= m_Size)
            return !m_Failed;
        if (!Grow(n))
            return false;
        for (uint32_t i = m_Size; i < n; ++i)
            m_Data[i] = fill;
        m_Size = uint32_t(n);
        return true;
    }

    // Makes room for n elements in all, so that appending up to there never reallocates.
    bool reserve(uint64_t n) { return Grow(n); }

    // Drops the contents but keeps the storage (and a failed state).
    void clear() { m_Size = 0; }
    // Keeps the first n elements; never grows.
    void truncate(uint32_t n)
    {
        if (n < m_Size)
            m_Size = n;
    }

    void swap(NoThrowVector &other)
    {
        std::swap(m_Data, other.m_Data);
        std::swap(m_Size, other.m_Size);
        std::swap(m_Capacity, other.m_Capacity);
        std::swap(m_Failed, other.m_Failed);
    }

private:
    bool Grow(uint64_t needed)
    {
        if (m_Failed)
            return false;
        if (needed <= m_Capacity)
            return true;
        if (needed > kMaxElements)
            return false;
        uint64_t capacity = m_Capacity ? m_Capacity : 64;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > kMaxElements)
            capacity = kMaxElements;
        if (capacity > SIZE_MAX / sizeof(T))
            return Fail();
        T *data = static_cast<T *>(AllocateBuffer(size_t(capacity) * sizeof(T)));
        if (!data)
            return Fail();
        if (m_Size)
            std::memcpy(data, m_Data, size_t(m_Size) * sizeof(T));
        std::free(m_Data);
        m_Data = data;
        m_Capacity = uint32_t(capacity);
        return true;
    }

    bool Fail()
    {
        std::free(m_Data);
        m_Data = nullptr;
        m_Size = 0;
        m_Capacity = 0;
        m_Failed = true;
        return false;
    }

    T *m_Data = nullptr;
    uint32_t m_Size = 0;
    uint32_t m_Capacity = 0;
    bool m_Failed = false;
};

} // namespace delta
