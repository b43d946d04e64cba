#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace delta {

// A whole file mapped read-only. An empty file cannot be mapped and stays invalid.
class MappedFile
{
public:
    enum Advice { AdviceNormal = 0, AdviceSequential = 1, AdviceRandom = 2 };

    explicit MappedFile(int advice = AdviceNormal)
        : m_Advice(advice)
    {
    }
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool Open(const std::string &path);
    // An empty file cannot be mapped, yet it is valid input (a patch base, a file to pack):
    // true when path is a regular file that opens for reading and holds no bytes.
    static bool IsReadableEmptyFile(const std::string &path);
    void Close();

    // Takes the mapped pages out of this process's resident memory until they are read again
    // (the kernel keeps them cached): for a file that will not be read for a while.
    void Evict() const;
    // The same for the whole pages of [bytes, bytes + length) that lie in the mapping.
    void Evict(const uint8_t *bytes, size_t length) const;

    bool valid() const { return m_Address != nullptr; }
    const uint8_t *data() const { return static_cast<const uint8_t *>(m_Address); }
    size_t length() const { return m_MappedLength; }
    uint64_t fileSize() const { return m_FileSize; }

private:
    uint64_t m_FileSize = 0;
    int m_Advice;
    int m_Descriptor = -1;
    void *m_Address = nullptr;
    size_t m_MappedLength = 0;
};

} // namespace delta
