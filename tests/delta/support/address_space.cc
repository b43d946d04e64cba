/*
 * Reads the process's current size from /proc and caps its address space a given number of bytes
 * above it, unless the compile-time sanitizer check rules that out.
 */
#include "support/address_space.h"

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace delta {
namespace testing {

bool AddressSpaceLimitWorks()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

void LimitAddressSpace(size_t spare)
{
    if (!AddressSpaceLimitWorks())
        return;
    unsigned long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    // The first statm field counts pages: 1000 pages of 4096 bytes with 1048576 to spare give
    // 5144576.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + spare;
    // Lowering the hard limit too keeps an unprivileged process from raising it again.
    const rlimit r = {limit, limit};
    setrlimit(RLIMIT_AS, &r);
}

} // namespace testing
} // namespace delta
