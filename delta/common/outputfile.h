#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace delta {

// Writes the bytes to a new file beside path, flushes it to disk and renames it over path.
// Either path then holds all the bytes, or it is as it was: a failed write never leaves a
// half-written output, nor its temporary file (only a killed process can leave that). A replaced file
// keeps its permission bits; a new one gets those a plain create would give it (0666 less
// the umask).
// On failure *error (when given) holds the reason, errno's text.
bool WriteFileReplacing(const std::string &path, const uint8_t *data, size_t length, std::string *error = nullptr);

// The same replacement for output written in pieces: Open creates the temporary file,
// Write appends to it, Commit flushes it and renames it over the path. A file never
// committed (a failed step, or destruction) is removed. Every step's failure sets *error
// as above.
class ReplacingFile
{
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;
    ~ReplacingFile();

    bool Open(const std::string &path, std::string *error = nullptr);
    bool Write(const uint8_t *data, size_t length, std::string *error = nullptr);
    bool Commit(std::string *error = nullptr);
    // Removes the temporary file, as a failure does.
    void Discard();

private:
    bool fail(int code, std::string *error);

    std::string m_Path;
    std::string m_Temporary;
    int m_Fd = -1;
};

// Whether candidate is a name WriteFileReplacing gives its temporary file for path: what a
// process killed while writing path leaves beside it.
bool IsTemporaryFor(const std::string &path, const std::string &candidate);

} // namespace delta
