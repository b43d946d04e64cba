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
