#pragma once

// The x86 instructions whose 32-bit field is relative to the next instruction, as every
// x86 and x86-64 disassembler of the engine recognises them.

#include <cstdint>

namespace delta {

// Where the rel32 field of an instruction starting at bytes[0] lies: 1 for call/jmp rel32,
// 2 for jcc rel32 (not jp/jnp) and, with x64, call/jmp [rip+disp32], 3 for mov/lea r64,
// [rip+disp32]; 0 when the bytes start none of these or fewer than 'left' bytes remain for
// it. ripRelative tells a memory operand from a branch.
uint32_t X86Rel32Field(const uint8_t *bytes, uint64_t left, bool x64, bool *ripRelative);

} // namespace delta

namespace delta {

// The second revision's x86-64 memory operands: where the disp32 of an instruction starting at
// bytes[0] lies when its ModRM byte addresses [rip+disp32], whatever the opcode map (one-byte,
// 0F, 0F 38, 0F 3A, VEX, EVEX) and with at most one 66, F2 or F3 prefix and one REX prefix
// before it; 0 when the bytes start none or the field does not fit in 'left'. An
// instruction's immediate, which follows the field, is not counted: the target is taken as
// the field's end plus the displacement alike on both sides of a patch.
uint32_t X64RipRelativeField(const uint8_t *bytes, uint64_t left);

} // namespace delta

namespace delta {

// The second revision's 32-bit x86 data references counted from the GOT: where the disp32
// lies of an instruction starting at bytes[0] (one-byte or 0F map, at most one 66, F2 or F3
// prefix) whose memory operand is [reg + disp32] or [reg + index*scale + disp32] with the
// given base register; 0 when none or the field does not fit in 'left'.
uint32_t X86BaseRelativeField(const uint8_t *bytes, uint64_t left, int reg);

} // namespace delta

namespace delta {

// The second revision's 32-bit x86 absolute operands: where the disp32 of an instruction
// starting at bytes[0] (one-byte or 0F map, at most one 66, F2 or F3 prefix) lies whose memory
// operand is [disp32], or the imm32 of mov r32, imm32 and push imm32; 0 when none or the field
// does not fit in 'left'.
uint32_t X86AbsoluteField(const uint8_t *bytes, uint64_t left);

} // namespace delta
