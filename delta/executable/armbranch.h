#pragma once

#include <cstdint>

namespace delta {

// The ARM and Thumb branch forms whose targets become labels.
enum ArmBranchType : uint32_t {
    ARM_OFF8 = 0, // Thumb B<cond>, 16-bit
    ARM_OFF11 = 1, // Thumb B, 16-bit
    ARM_OFF24 = 2, // ARM B/BL
    ARM_OFF25 = 3, // Thumb-2 BL/BLX/B.W
    ARM_OFF21 = 4, // Thumb-2 B<cond>.W
};

// Splits a branch into the bits that do not depend on the target (the compressed
// op, 0x1000..0x5FFF, high four bits = type + 1) and the target relative to the
// branch's own address. The instruction is the halfword (types 0, 1), the
// little-endian word (type 2) or first halfword * 65536 + second halfword (types 3,
// 4). False for an unknown type.
bool ArmCompress(uint32_t type, uint32_t instruction, uint32_t rva, uint16_t *compressedOp, uint32_t *relativeTarget);

// The exact inverse: rebuilds the instruction, in the same form as ArmCompress takes
// it, from the compressed op and the relative target. False for an unknown type.
bool ArmDecompress(uint32_t type, uint32_t compressedOp, uint32_t relativeTarget, uint32_t *instruction);

} // namespace delta
