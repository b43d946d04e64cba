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

// Whether candidate is a name WriteFileReplacing gives its temporary file for path: what a
// process killed while writing path leaves beside it.
bool IsTemporaryFor(const std::string &path, const std::string &candidate);

} // namespace delta
