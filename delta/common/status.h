#pragma once

namespace delta {

// Status codes of the engine's patch-level calls; 1 is success. The numbers are
// shown to the user by the patch task, so they are part of the interface.
enum Status : int {
    STATUS_OK = 1,
    STATUS_FAILED = 2,
    STATUS_PATCH_OPEN_FAILED = 3,
    STATUS_FILE_IO_FAILED = 4,
    STATUS_BAD_MAGIC = 5,
    STATUS_BAD_VERSION = 6,
    STATUS_BAD_HEADER = 7,
    STATUS_BAD_CHECKSUM = 8,
    STATUS_BAD_ELEMENT_RANGE = 12,
    STATUS_STREAM_ERROR = 20,
    STATUS_TRAILING_DATA = 21,
    STATUS_PROGRAM_UNREADABLE = 23,
    STATUS_UNKNOWN_EXECUTABLE = 24,
    STATUS_DISASSEMBLY_FAILED = 25,
    STATUS_ASSEMBLY_FAILED = 26,
    STATUS_LABEL_TRIM_FAILED = 28,
};

// The code's name as written above, e.g. "STATUS_BAD_CHECKSUM"; "STATUS_UNKNOWN" for a
// number that is not a status.
inline const char *StatusName(int status)
{
    switch (status) {
    case STATUS_OK:
        return "STATUS_OK";
    case STATUS_FAILED:
        return "STATUS_FAILED";
    case STATUS_PATCH_OPEN_FAILED:
        return "STATUS_PATCH_OPEN_FAILED";
    case STATUS_FILE_IO_FAILED:
        return "STATUS_FILE_IO_FAILED";
    case STATUS_BAD_MAGIC:
        return "STATUS_BAD_MAGIC";
    case STATUS_BAD_VERSION:
        return "STATUS_BAD_VERSION";
    case STATUS_BAD_HEADER:
        return "STATUS_BAD_HEADER";
    case STATUS_BAD_CHECKSUM:
        return "STATUS_BAD_CHECKSUM";
    case STATUS_BAD_ELEMENT_RANGE:
        return "STATUS_BAD_ELEMENT_RANGE";
    case STATUS_STREAM_ERROR:
        return "STATUS_STREAM_ERROR";
    case STATUS_TRAILING_DATA:
        return "STATUS_TRAILING_DATA";
    case STATUS_PROGRAM_UNREADABLE:
        return "STATUS_PROGRAM_UNREADABLE";
    case STATUS_UNKNOWN_EXECUTABLE:
        return "STATUS_UNKNOWN_EXECUTABLE";
    case STATUS_DISASSEMBLY_FAILED:
        return "STATUS_DISASSEMBLY_FAILED";
    case STATUS_ASSEMBLY_FAILED:
        return "STATUS_ASSEMBLY_FAILED";
    case STATUS_LABEL_TRIM_FAILED:
        return "STATUS_LABEL_TRIM_FAILED";
    }
    return "STATUS_UNKNOWN";
}

// What the updater shows beside the name, for the statuses that have a text; null otherwise.
inline const char *StatusDescription(int status)
{
    switch (status) {
    case STATUS_BAD_MAGIC:
        return "Not a delta patch";
    case STATUS_BAD_VERSION:
        return "Wrong version patch";
    case STATUS_BAD_HEADER:
        return "Corrupt patch";
    case STATUS_STREAM_ERROR:
        return "Stream error (likely out of memory or disk space)";
    case STATUS_DISASSEMBLY_FAILED:
        return "Disassembly failed (could be because of memory issues)";
    default:
        return nullptr;
    }
}

} // namespace delta
