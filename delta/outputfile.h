#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace delta {

// Writes the bytes to a new file beside path, flushes it to disk and renames it over path.
// Either path then holds all the bytes, or it is as it was and no temporary file stays
// behind: a failed or interrupted write never leaves a half-written output. A replaced file
// keeps its permission bits; a new one gets those a plain create would give it (0666 less
// the umask).
// On failure *error (when given) holds the reason, errno's text.
bool WriteFileReplacing(const std::string &path, const uint8_t *data, size_t length, std::string *error = nullptr);

} // namespace delta
