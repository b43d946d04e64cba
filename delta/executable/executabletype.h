#pragma once

#include <cstdint>

namespace delta {

// Kinds of executable image the engine recognises. The values are written into
// packed files and patches, so they never change.
enum ExecutableType : int32_t {
    EXE_UNKNOWN = 0,
    EXE_WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    EXE_ELF_32_ARM = 3,
    EXE_WIN_32_X64 = 4,
    EXE_ELF_64_X64 = 5,
    EXE_MACHO_X86 = 6,
    EXE_MACHO_X64 = 7,
};

// The name the writer logs; "UNKNOWN" for anything outside 1..7.
inline const char *ExecutableTypeName(int32_t kind)
{
    switch (kind) {
    case EXE_WIN_32_X86:
        return "WIN_32_X86";
    case EXE_ELF_32_X86:
        return "EXE_ELF_32_X86";
    case EXE_ELF_32_ARM:
        return "ELF_32_ARM";
    case EXE_WIN_32_X64:
        return "WIN_32_X64";
    case EXE_ELF_64_X64:
        return "ELF_64_X64";
    case EXE_MACHO_X86:
        return "MACHO_X86";
    case EXE_MACHO_X64:
        return "MACHO_X64";
    default:
        return "UNKNOWN";
    }
}

} // namespace delta
