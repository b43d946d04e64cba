#include "delta/common/mappedfile.h"

#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace delta {

bool MappedFile::IsReadableEmptyFile(const std::string &path)
{
    const int fd = open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat64 info;
    const bool empty = fstat64(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
    close(fd);
    return empty;
}

bool MappedFile::Open(const std::string &path)
{
    Close();
    m_Descriptor = open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_Descriptor < 0)
        return false;
    struct stat64 info;
    if (fstat64(m_Descriptor, &info) != 0 || info.st_size <= 0) {
        Close();
        return false;
    }
    m_FileSize = static_cast<uint64_t>(info.st_size);
    // A 32-bit process cannot map more than its address space.
    if (m_FileSize > SIZE_MAX) {
        Close();
        return false;
    }
    const size_t length = static_cast<size_t>(m_FileSize);
    void *address = mmap64(nullptr, length, PROT_READ, MAP_SHARED, m_Descriptor, 0);
    if (address == MAP_FAILED) {
        Close();
        return false;
    }
    m_Address = address;
    m_MappedLength = length;
    const int advice = m_Advice == AdviceSequential ? MADV_SEQUENTIAL
                       : m_Advice == AdviceRandom   ? MADV_RANDOM
                                                    : MADV_NORMAL;
    if (madvise(m_Address, m_MappedLength, advice) != 0) {
        Close();
        return false;
    }
    return true;
}

void MappedFile::Evict() const
{
    // The mapping is read-only and shared: its pages are never dirty, so dropping them
    // loses nothing; a later read maps them again from the page cache.
    if (m_Address)
        madvise(m_Address, m_MappedLength, MADV_DONTNEED);
}

void MappedFile::Evict(const uint8_t *bytes, size_t length) const
{
    if (!m_Address || bytes < data() || bytes > data() + m_MappedLength)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (uintptr_t(bytes) + page - 1) & ~(page - 1);
    const size_t room = size_t(data() + m_MappedLength - bytes);
    const uintptr_t end = (uintptr_t(bytes) + (length < room ? length : room)) & ~(page - 1);
    if (start < end)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

void MappedFile::Close()
{
    if (m_Address)
        munmap(m_Address, m_MappedLength);
    if (m_Descriptor >= 0)
        close(m_Descriptor);
    m_Address = nullptr;
    m_MappedLength = 0;
    m_Descriptor = -1;
    m_FileSize = 0;
}

} // namespace delta
