#pragma once

#include <cstddef>
#include <cstdint>

namespace delta {

// The engine's checksum: the CRC-32 register after the last byte, without the final
// inversion (that is, the complement of the usual CRC-32 value).
uint32_t Checksum(const uint8_t *bytes, size_t length);

} // namespace delta
