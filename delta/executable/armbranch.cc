/*
 * Splits a branch instruction into a 16-bit op that does not depend on the target and the distance
 * from the branch's address to its target, and puts the two together again. Both directions switch
 * on the same type, and each case of ArmDecompress undoes the arithmetic of its twin in
 * ArmCompress, so the two must change together. Nothing is kept between calls. The branch address
 * matters for one form alone, and what it decides is stored in the op, so rebuilding needs no
 * address.
 */
#include "delta/executable/armbranch.h"

namespace delta {

namespace {

// Sign-extends the low `bits` bits of value.
uint32_t SignExtend(uint32_t value, unsigned bits)
{
    // Flipping the sign bit and subtracting it carries the sign upward: 0xFE in 8 bits becomes
    // 0x7E, then 0xFFFFFFFE, which is -2.
    const uint32_t sign = 1u << (bits - 1);
    value &= (sign << 1) - 1;
    return (value ^ sign) - sign;
}

uint32_t Bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1;
}

} // namespace

bool ArmCompress(uint32_t type, uint32_t instruction, uint32_t rva, uint16_t *compressedOp, uint32_t *relativeTarget)
{
    switch (type) {
    case ARM_OFF8: {
        // 0xD0FE gives op 0x10D0 and -2 * 2 + 4 = 0, a branch to itself.
        const uint32_t halfword = instruction & 0xFFFF;
        *compressedOp = uint16_t(0x1000 + (halfword >> 8));
        *relativeTarget = SignExtend(halfword, 8) * 2 + 4;
        return true;
    }
    case ARM_OFF11: {
        const uint32_t halfword = instruction & 0xFFFF;
        *compressedOp = uint16_t(0x2000 + (halfword >> 11));
        *relativeTarget = SignExtend(halfword, 11) * 2 + 4;
        return true;
    }
    case ARM_OFF24:
        *compressedOp = uint16_t(0x3000 + (instruction >> 24));
        *relativeTarget = SignExtend(instruction, 24) * 4 + 8;
        return true;
    case ARM_OFF25: {
        const uint32_t s = Bit(instruction, 26);
        // The encoding stores these two offset bits combined with the sign; ArmDecompress applies
        // the same formula to get them back.
        const uint32_t i1 = 1 ^ (Bit(instruction, 13) ^ s);
        const uint32_t i2 = 1 ^ (Bit(instruction, 11) ^ s);
        const uint32_t imm10 = (instruction >> 16) & 0x3FF;
        const uint32_t imm11 = instruction & 0x7FF;
        // BLX lands on a word boundary: from a halfword-aligned branch the PC it is
        // relative to is 2 bytes nearer.
        const uint32_t a = (Bit(instruction, 14) && !Bit(instruction, 12) && (rva & 3) != 0) ? 2 : 4;
        // The word 0xF000F800 has offset 0 and a = 4, giving op 0x44F7 and relative target 4.
        const uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
        *compressedOp = uint16_t(0x4000 + a * 256 + (((instruction >> 27) & 0x1F) << 3)
            + (((instruction >> 14) & 3) << 1) + Bit(instruction, 12));
        *relativeTarget = SignExtend(offset, 25) + a;
        return true;
    }
    case ARM_OFF21: {
        // The op keeps just the four bits from 22 up. The other fixed bits are not stored, so the
        // round trip is exact only for words that have the ones ArmDecompress writes.
        const uint32_t s = Bit(instruction, 26);
        const uint32_t j1 = Bit(instruction, 13);
        const uint32_t j2 = Bit(instruction, 11);
        const uint32_t imm6 = (instruction >> 16) & 0x3F;
        const uint32_t imm11 = instruction & 0x7FF;
        // J1 above J2, unlike the architecture manual: the format was fixed this way.
        const uint32_t offset = (s << 20) | (j1 << 19) | (j2 << 18) | (imm6 << 12) | (imm11 << 1);
        *compressedOp = uint16_t(0x5000 + ((instruction >> 22) & 0xF));
        *relativeTarget = SignExtend(offset, 21) + 4;
        return true;
    }
    default:
        return false;
    }
}

bool ArmDecompress(uint32_t type, uint32_t compressedOp, uint32_t relativeTarget, uint32_t *instruction)
{
    switch (type) {
    case ARM_OFF8:
        *instruction = (((compressedOp - 0x1000) << 8) | (((relativeTarget - 4) >> 1) & 0xFF)) & 0xFFFF;
        return true;
    case ARM_OFF11:
        *instruction = (((compressedOp - 0x2000) << 11) | (((relativeTarget - 4) >> 1) & 0x7FF)) & 0xFFFF;
        return true;
    case ARM_OFF24:
        *instruction = ((compressedOp - 0x3000) << 24) | (((relativeTarget - 8) >> 2) & 0xFFFFFF);
        return true;
    case ARM_OFF25: {
        // Read back from the op, since the branch address that chose 2 or 4 is not known here.
        const uint32_t a = (compressedOp >> 8) & 0xF;
        const uint32_t offset = relativeTarget - a;
        const uint32_t s = Bit(offset, 24);
        const uint32_t j1 = 1 ^ (Bit(offset, 23) ^ s);
        const uint32_t j2 = 1 ^ (Bit(offset, 22) ^ s);
        const uint32_t imm10 = (offset >> 12) & 0x3FF;
        const uint32_t imm11 = (offset >> 1) & 0x7FF;
        *instruction = (((compressedOp >> 3) & 0x1F) << 27) | (s << 26) | (imm10 << 16)
            | (((compressedOp >> 1) & 3) << 14) | (j1 << 13) | ((compressedOp & 1) << 12) | (j2 << 11) | imm11;
        return true;
    }
    case ARM_OFF21: {
        const uint32_t offset = relativeTarget - 4;
        *instruction = (0x1Eu << 27) | (Bit(offset, 20) << 26) | ((compressedOp & 0xF) << 22)
            | (((offset >> 12) & 0x3F) << 16) | 0x8000 | (Bit(offset, 19) << 13) | (Bit(offset, 18) << 11)
            | ((offset >> 1) & 0x7FF);
        return true;
    }
    default:
        return false;
    }
}

} // namespace delta
