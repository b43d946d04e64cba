#pragma once

// Runs code with little address space to spare, so that an allocation beyond it fails at
// once instead of being granted lazily by the kernel; death tests use it in their child.

#include <cstddef>

namespace delta {
namespace testing {

// False under the sanitizers, which map terabytes of shadow memory: no limit is set there.
bool AddressSpaceLimitWorks();
// Allows the process `spare` bytes of address space beyond what it maps now.
void LimitAddressSpace(size_t spare);

} // namespace testing
} // namespace delta
