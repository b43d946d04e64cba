#pragma once

#include <cstddef>
#include <cstdint>

namespace delta {

// The engine's checksum: the CRC-32 register after the last byte, without the final
// inversion (that is, the complement of the usual CRC-32 value).
uint32_t Checksum(const uint8_t *bytes, size_t length);

// The same checksum over bytes that arrive in pieces.
class RunningChecksum
{
public:
    void Add(const uint8_t *bytes, size_t length);
    uint32_t value() const;

private:
    uint32_t m_Crc = 0; // zlib's CRC-32 value so far
};

} // namespace delta
