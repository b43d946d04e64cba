/*
 * Computes the complemented CRC-32 in one call or piece by piece, with equal results.
 */
#include "delta/common/checksum.h"

#include <zlib.h>

namespace delta {

uint32_t Checksum(const uint8_t *bytes, size_t length)
{
    return ~static_cast<uint32_t>(crc32_z(0, bytes, length));
}

void RunningChecksum::Add(const uint8_t *bytes, size_t length)
{
    // Kept uncomplemented, because crc32_z continues from its own earlier result.
    m_Crc = static_cast<uint32_t>(crc32_z(m_Crc, bytes, length));
}

uint32_t RunningChecksum::value() const
{
    return ~static_cast<uint32_t>(m_Crc);
}

} // namespace delta
