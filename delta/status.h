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

} // namespace delta
