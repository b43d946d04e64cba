/*
 * Complements zlib's finished CRC-32 to undo its final inversion; no bytes give 0xFFFFFFFF.
 */
#include "delta/checksum.h"

#include <zlib.h>

namespace delta {

uint32_t Checksum(const uint8_t *bytes, size_t length)
{
    return ~static_cast<uint32_t>(crc32_z(0, bytes, length));
}

} // namespace delta
