#include "delta/executable/rel32scanner.h"

namespace delta {

uint32_t X86Rel32Field(const uint8_t *bytes, uint64_t left, bool x64, bool *ripRelative)
{
    *ripRelative = false;
    const uint8_t b0 = bytes[0];
    if (left >= 5 && (b0 == 0xE8 || b0 == 0xE9))
        return 1; // call / jmp rel32
    if (left < 6)
        return 0;
    const uint8_t b1 = bytes[1];
    if (b0 == 0x0F && b1 >= 0x80 && b1 <= 0x8F && b1 != 0x8A && b1 != 0x8B)
        return 2; // jcc rel32, but not jp/jnp
    if (!x64)
        return 0;
    if (b0 == 0xFF && (b1 == 0x15 || b1 == 0x25)) {
        *ripRelative = true;
        return 2; // call / jmp [rip+disp32]
    }
    if (left >= 7 && (b0 == 0x48 || b0 == 0x49) && (b1 == 0x8B || b1 == 0x8D) && (bytes[2] & 0xC7) == 0x05) {
        *ripRelative = true;
        return 3; // mov / lea r64, [rip+disp32]
    }
    return 0;
}

} // namespace delta
