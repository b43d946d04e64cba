#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace delta {

// Allocates a buffer that std::free releases, or nullptr. A buffer of 2 MiB or more is
// aligned to 2 MiB and the kernel is asked to back it with transparent huge pages:
// filling a buffer of many megabytes otherwise costs a page fault per 4 KiB, which on a
// virtual machine takes longer than the filling itself. The advice is only advice; where
// the kernel declines, the buffer is an ordinary one.
inline void *AllocateBuffer(size_t length)
{
    constexpr size_t kHugePage = size_t(2) << 20;
    if (length < kHugePage)
        return std::malloc(length);
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // glibc raises its mapping threshold to the size of every mapped buffer freed, after
    // which buffers up to 32 MiB come from the heap and stay resident when freed: what one
    // step of a patch frees would then add to the next step's peak. A fixed threshold keeps
    // every large buffer mapped, and returned whole when freed.
    static const bool kFixedThreshold = mallopt(M_MMAP_THRESHOLD, int(kHugePage)) != 0;
    (void)kFixedThreshold;
#endif
    void *data = nullptr;
    if (posix_memalign(&data, kHugePage, length) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // Whole pages only: the page the buffer ends in may hold another allocation.
    const size_t pages = length & ~size_t(4095);
    madvise(data, pages, MADV_HUGEPAGE);
#endif
    return data;
}

// Hands the pages of freed heap memory back to the system. A disassembled program is
// millions of small allocations; once it is freed, glibc keeps the pages they held inside
// its heap, where the large buffers of the next step (mapped apart) cannot reuse them.
inline void ReleaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace delta
