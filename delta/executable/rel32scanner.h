#pragma once

// The x86 and x86-64 instructions whose 32-bit field a disassembler carries as a reference, and
// the one scan of code for them that every x86 disassembler of the engine runs.

#include <cstdint>

#include "delta/executable/imageview.h"

namespace delta {

// Where, counted from the instruction at code offset at, the rel32 field lies: 1 for call/jmp
// rel32, 2 for jcc rel32 (not jp/jnp) and, with x64, call/jmp [rip+disp32], 3 for mov/lea r64,
// [rip+disp32]; 0 when the bytes start none of these or the field does not fit in the view.
// ripRelative tells a memory operand from a branch.
uint32_t X86Rel32Field(const ImageView &code, uint64_t at, bool x64, bool *ripRelative);

// The second revision's x86-64 memory operands: the same for an instruction whose ModRM byte
// addresses [rip+disp32], whatever the opcode map (one-byte, 0F, 0F 38, 0F 3A, VEX, EVEX) and
// with at most one 66, F2 or F3 prefix and one REX prefix before it. An instruction's
// immediate, which follows the field, is not counted: the target is taken as the field's end
// plus the displacement alike on both sides of a patch.
uint32_t X64RipRelativeField(const ImageView &code, uint64_t at);

// The second revision's 32-bit x86 data references counted from the GOT: the disp32 of an
// instruction (one-byte or 0F map, at most one 66, F2 or F3 prefix) whose memory operand is
// [reg + disp32] or [reg + index*scale + disp32] with the given base register; 0 when none.
uint32_t X86BaseRelativeField(const ImageView &code, uint64_t at, int reg);

// The second revision's 32-bit x86 absolute operands: the disp32 of an instruction (one-byte or
// 0F map, at most one 66, F2 or F3 prefix) whose memory operand is [disp32], or the imm32 of
// mov r32, imm32 and push imm32; 0 when none.
uint32_t X86AbsoluteField(const ImageView &code, uint64_t at);

// A field the scan found: offsets in the code's view, the value it holds, and where the scan
// goes on (one byte on, unless the decision keeps the field or moves it).
struct X86Rel32Candidate
{
    uint64_t instruction;
    uint64_t field;
    uint32_t value;
    bool memoryOperand;
    uint64_t next;
    void Keep() { next = field + 4; }
    // The field's target counted from its own offset.
    uint32_t relativeTarget() const { return value + 4; }
};

// What a scan looks for and steps over.
struct X86ScanMode
{
    bool x64 = false;
    // The second revision's x86-64 operands: every [rip+disp32], not only those of
    // X86Rel32Field.
    bool everyRipRelative = false;
    // Bytes passed over whole when an instruction would start at their first (a table the
    // code section holds).
    uint64_t holeAt = UINT64_MAX;
    uint64_t holeSize = 0;
};

// The scan: from the start of code, at each position the rel32 field of X86Rel32Field (or
// X64RipRelativeField) goes to decide(X86Rel32Candidate &), which keeps it or not and may move
// where the scan goes on; where none was kept, otherwise(at, &next) may find another kind (next
// starts one byte on). Either returns false when memory ran out, which ends the scan with
// false.
template <class Decide, class Otherwise>
bool ScanX86Code(const ImageView &code, const X86ScanMode &mode, Decide &&decide, Otherwise &&otherwise)
{
    const uint64_t size = code.size();
    for (uint64_t p = 0; p < size;) {
        if (p == mode.holeAt && mode.holeSize != 0) {
            p += mode.holeSize;
            continue;
        }
        bool memoryOperand;
        uint32_t at = X86Rel32Field(code, p, mode.x64, &memoryOperand);
        if (!at && mode.everyRipRelative) {
            at = X64RipRelativeField(code, p);
            memoryOperand = at != 0;
        }
        if (at) {
            X86Rel32Candidate candidate {p, p + at, code.U32(p + at), memoryOperand, p + 1};
            if (!decide(candidate))
                return false;
            if (candidate.next != p + 1) {
                p = candidate.next;
                continue;
            }
        }
        uint64_t next = p + 1;
        if (!otherwise(p, &next))
            return false;
        p = next;
    }
    return true;
}

template <class Decide> bool ScanX86Code(const ImageView &code, const X86ScanMode &mode, Decide &&decide)
{
    return ScanX86Code(code, mode, decide, [](uint64_t, uint64_t *) { return true; });
}

} // namespace delta
