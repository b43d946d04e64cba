#include "delta/executable/rel32scanner.h"

namespace delta {

uint32_t X86Rel32Field(const ImageView &code, uint64_t at, bool x64, bool *ripRelative)
{
    *ripRelative = false;
    const uint64_t left = at < code.size() ? code.size() - at : 0;
    if (left == 0)
        return 0;
    const uint8_t b0 = code.U8(at);
    if (left >= 5 && (b0 == 0xE8 || b0 == 0xE9))
        return 1; // call / jmp rel32
    if (left < 6)
        return 0;
    const uint8_t b1 = code.U8(at + 1);
    if (b0 == 0x0F && b1 >= 0x80 && b1 <= 0x8F && b1 != 0x8A && b1 != 0x8B)
        return 2; // jcc rel32, but not jp/jnp
    if (!x64)
        return 0;
    if (b0 == 0xFF && (b1 == 0x15 || b1 == 0x25)) {
        *ripRelative = true;
        return 2; // call / jmp [rip+disp32]
    }
    if (left >= 7 && (b0 == 0x48 || b0 == 0x49) && (b1 == 0x8B || b1 == 0x8D) && (code.U8(at + 2) & 0xC7) == 0x05) {
        *ripRelative = true;
        return 3; // mov / lea r64, [rip+disp32]
    }
    return 0;
}

} // namespace delta

namespace delta {

namespace {

// The one-byte opcodes that take a ModRM byte (x87 included; 62, C4 and C5 are the EVEX
// and VEX prefixes in 64-bit code, handled apart).
constexpr bool OneByteHasModrm(uint8_t op)
{
    return (op < 0x40 && (op & 0x07) < 0x04) || op == 0x63 || op == 0x69 || op == 0x6B ||
           (op >= 0x80 && op <= 0x8F) || op == 0xC0 || op == 0xC1 || op == 0xC6 || op == 0xC7 ||
           (op >= 0xD0 && op <= 0xD3) || (op >= 0xD8 && op <= 0xDF) || op == 0xF6 || op == 0xF7 || op == 0xFE ||
           op == 0xFF;
}

// The same for the 0F map.
constexpr bool TwoByteHasModrm(uint8_t op)
{
    return op <= 0x03 || op == 0x0D || (op >= 0x10 && op <= 0x2F) || (op >= 0x40 && op <= 0x7F && op != 0x77) ||
           (op >= 0x90 && op <= 0x9F) || op == 0xA3 || op == 0xA4 || op == 0xA5 || (op >= 0xAB && op <= 0xAF) ||
           (op >= 0xB0 && op <= 0xC7) || op >= 0xD0;
}

// Where the ModRM byte of the 32-bit x86 instruction at the start of bytes lies, past one legacy prefix and
// its opcode (one byte, or in the 0F, 0F 38 and 0F 3A maps); 0 when it takes none or the bytes
// end first. `lesLdsBound`: C4, C5 and 62 are the instructions that take one.
uint64_t X86ModrmAt(const ImageView &bytes, bool lesLdsBound)
{
    const uint64_t left = bytes.size();
    uint64_t i = 0;
    if (i < left && (bytes.U8(i) == 0x66 || bytes.U8(i) == 0xF2 || bytes.U8(i) == 0xF3))
        ++i;
    if (i >= left)
        return 0;
    const uint8_t op = bytes.U8(i++);
    bool modrm;
    if (op == 0x0F) {
        if (i >= left)
            return 0;
        const uint8_t op2 = bytes.U8(i++);
        if (op2 == 0x38 || op2 == 0x3A) {
            ++i;
            modrm = true;
        } else {
            modrm = TwoByteHasModrm(op2);
        }
    } else {
        modrm = OneByteHasModrm(op) || (lesLdsBound && (op == 0x62 || op == 0xC4 || op == 0xC5));
    }
    return modrm && i < left ? i : 0;
}

} // namespace

uint32_t X64RipRelativeField(const ImageView &code, uint64_t at)
{
    const ImageView bytes = code.From(at);
    const uint64_t left = bytes.size();
    uint64_t i = 0;
    bool prefixed = false;
    if (i < left && (bytes.U8(i) == 0x66 || bytes.U8(i) == 0xF2 || bytes.U8(i) == 0xF3)) {
        ++i;
        prefixed = true;
    }
    if (i < left && (bytes.U8(i) & 0xF0) == 0x40) {
        ++i;
        prefixed = true;
    }
    if (i >= left)
        return 0;
    const uint8_t op = bytes.U8(i++);
    bool modrm;
    if (op == 0x0F) {
        if (i >= left)
            return 0;
        const uint8_t op2 = bytes.U8(i++);
        if (op2 == 0x38 || op2 == 0x3A) {
            ++i; // the opcode of the three-byte map
            modrm = true;
        } else {
            modrm = TwoByteHasModrm(op2);
        }
    } else if (op == 0xC5 || op == 0xC4 || op == 0x62) {
        if (prefixed)
            return 0; // a VEX or EVEX prefix comes alone
        i += op == 0xC5 ? 2 : op == 0xC4 ? 3 : 4; // its payload and the opcode
        modrm = true;
    } else {
        modrm = OneByteHasModrm(op);
    }
    if (!modrm || i >= left || (bytes.U8(i) & 0xC7) != 0x05 || left - (i + 1) < 4)
        return 0;
    return uint32_t(i + 1);
}

uint32_t X86BaseRelativeField(const ImageView &code, uint64_t at, int reg)
{
    const ImageView bytes = code.From(at);
    const uint64_t left = bytes.size();
    // In 32-bit code C4 and C5 are LES and LDS, and 62 is BOUND: all take a ModRM byte.
    uint64_t i = X86ModrmAt(bytes, true);
    if (i == 0 || (bytes.U8(i) >> 6) != 2)
        return 0;
    const int rm = bytes.U8(i) & 7;
    if (rm == 4) {
        if (i + 1 >= left || (bytes.U8(i + 1) & 7) != reg)
            return 0;
        i += 2;
    } else {
        if (rm != reg)
            return 0;
        i += 1;
    }
    return left - i >= 4 ? uint32_t(i) : 0;
}

uint32_t X86AbsoluteField(const ImageView &code, uint64_t at)
{
    const ImageView bytes = code.From(at);
    const uint64_t left = bytes.size();
    if (left >= 5 && ((bytes.U8(0) >= 0xB8 && bytes.U8(0) <= 0xBF) || bytes.U8(0) == 0x68))
        return 1;
    const uint64_t i = X86ModrmAt(bytes, false);
    if (i == 0 || (bytes.U8(i) & 0xC7) != 0x05 || left - (i + 1) < 4)
        return 0;
    return uint32_t(i + 1);
}

} // namespace delta
