// The bounds-checked view the disassemblers read images through, and the one x86 code scan
// they all run on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "delta/executable/imageview.h"
#include "delta/executable/rel32scanner.h"

namespace delta {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ImageView, ReadsInsideAndRefusesOutside)
{
    const Bytes bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    const ImageView view(bytes.data(), bytes.size());
    struct Case
    {
        uint64_t at;
        unsigned width;
        bool inside;
        uint64_t value;
    };
    const Case cases[] = {
        {0, 1, true, 0x11},
        {8, 1, true, 0x99},
        {9, 1, false, 0},
        {7, 2, true, 0x9988},
        {8, 2, false, 0},
        {5, 4, true, 0x99887766},
        {6, 4, false, 0},
        {1, 8, true, 0x9988776655443322},
        {2, 8, false, 0},
        {UINT64_MAX, 1, false, 0},
        {UINT64_MAX - 2, 4, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.at << " width " << c.width);
        uint64_t read = 0xDEAD;
        bool ok = false;
        uint64_t value = 0;
        switch (c.width) {
        case 1: {
            uint8_t v = 0xAB;
            ok = view.ReadU8(c.at, &v);
            read = ok ? v : (v == 0xAB ? 0xDEAD : 0xBAD);
            value = view.U8(c.at);
            break;
        }
        case 2: {
            uint16_t v = 0xABCD;
            ok = view.ReadU16(c.at, &v);
            read = ok ? v : (v == 0xABCD ? 0xDEAD : 0xBAD);
            value = view.U16(c.at);
            break;
        }
        case 4: {
            uint32_t v = 0xABCDEF01;
            ok = view.ReadU32(c.at, &v);
            read = ok ? v : (v == 0xABCDEF01 ? 0xDEAD : 0xBAD);
            value = view.U32(c.at);
            break;
        }
        default: {
            uint64_t v = 1;
            ok = view.ReadU64(c.at, &v);
            read = ok ? v : (v == 1 ? 0xDEAD : 0xBAD);
            value = view.U64(c.at);
            break;
        }
        }
        EXPECT_EQ(ok, c.inside);
        EXPECT_EQ(view.Contains(c.at, c.width), c.inside);
        EXPECT_EQ(read, c.inside ? c.value : 0xDEAD) << "a refused read leaves its output alone";
        EXPECT_EQ(value, c.value) << "the value reads give 0 outside";
    }
}

TEST(ImageView, SubRangesAreCheckedAndCountFromTheirStart)
{
    const Bytes bytes = {0, 1, 2, 3, 4, 5, 6, 7};
    const ImageView view(bytes.data(), bytes.size());
    struct Case
    {
        uint64_t at, n;
        bool inside;
    };
    const Case cases[] = {
        {0, 8, true}, {8, 0, true}, {3, 5, true}, {3, 6, false}, {9, 0, false}, {1, UINT64_MAX, false},
        {UINT64_MAX, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.at << ", +" << c.n << ")");
        const ImageView sub = view.Sub(c.at, c.n);
        EXPECT_EQ(sub.size(), c.inside ? c.n : 0);
        EXPECT_EQ(view.Bytes(c.at, c.n), c.inside ? bytes.data() + c.at : nullptr);
        if (c.inside && c.n > 0) {
            EXPECT_EQ(sub.U8(0), bytes[c.at]);
            uint8_t past = 0;
            EXPECT_FALSE(sub.ReadU8(c.n, &past)) << "a sub-range ends where it was cut";
        }
    }
    EXPECT_EQ(view.From(5).size(), 3u);
    EXPECT_EQ(view.From(5).U8(0), 5);
    EXPECT_TRUE(view.From(9).empty());
    EXPECT_TRUE(ImageView(nullptr, 100).empty()) << "no base, no bytes";
}

// What the scan keeps of the code, by the fields' offsets, when every candidate whose target
// (field end + displacement) lies below `limit` is kept.
std::vector<uint64_t> Kept(const Bytes &code, const X86ScanMode &mode, uint32_t limit = 0x1000)
{
    std::vector<uint64_t> kept;
    const ImageView view(code.data(), code.size());
    const bool ok = ScanX86Code(view, mode, [&](X86Rel32Candidate &c) {
        EXPECT_EQ(c.value, view.U32(c.field));
        if (uint32_t(c.field) + c.relativeTarget() < limit) {
            kept.push_back(c.field);
            c.Keep();
        }
        return true;
    });
    EXPECT_TRUE(ok);
    return kept;
}

TEST(X86CodeScan, FindsTheFieldsOfEachMode)
{
    X86ScanMode x86, x64, everyRip, hole;
    x64.x64 = true;
    everyRip.x64 = true;
    everyRip.everyRipRelative = true;
    hole.holeAt = 0;
    hole.holeSize = 5;
    struct Case
    {
        const char *name;
        Bytes code;
        X86ScanMode mode;
        std::vector<uint64_t> kept;
    };
    const Case cases[] = {
        {"call rel32", {0xE8, 0x10, 0, 0, 0}, x86, {1}},
        {"jmp rel32", {0xE9, 0x10, 0, 0, 0}, x86, {1}},
        {"a call cut short is no call", {0xE8, 0x10, 0, 0}, x86, {}},
        {"jcc rel32", {0x0F, 0x84, 0x10, 0, 0, 0}, x86, {2}},
        {"jp rel32 is left", {0x0F, 0x8A, 0x10, 0, 0, 0}, x86, {}},
        {"target outside: passed one byte on", {0xE8, 0x00, 0x00, 0x01, 0x00, 0xE8, 0x10, 0, 0, 0}, x86, {6}},
        {"kept: the scan goes on past the field", {0xE8, 0xE8, 0, 0, 0, 0, 0, 0, 0}, x86, {1}},
        {"call [rip+disp32] only in x64", {0xFF, 0x15, 0x10, 0, 0, 0}, x86, {}},
        {"call [rip+disp32]", {0xFF, 0x15, 0x10, 0, 0, 0}, x64, {2}},
        {"lea r64, [rip+disp32]", {0x48, 0x8D, 0x05, 0x10, 0, 0, 0}, x64, {3}},
        {"mov r32, [rip+disp32] needs every RIP operand", {0x8B, 0x05, 0x10, 0, 0, 0}, x64, {}},
        {"mov r32, [rip+disp32]", {0x8B, 0x05, 0x10, 0, 0, 0}, everyRip, {2}},
        {"VEX load [rip+disp32]", {0xC5, 0xFA, 0x6F, 0x05, 0x10, 0, 0, 0}, everyRip, {4}},
        {"no VEX after REX: found from its own start", {0x48, 0xC5, 0xFA, 0x6F, 0x05, 0x10, 0, 0, 0}, everyRip, {5}},
        {"the hole is passed over", {0xE8, 0x10, 0, 0, 0, 0xE8, 0x10, 0, 0, 0}, hole, {6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kept(c.code, c.mode), c.kept);
    }
}

TEST(X86CodeScan, TheDecisionMovesTheScanAndOtherwiseFindsOtherKinds)
{
    // call rel32, then bytes a decision steps over, then mov eax, imm32.
    const Bytes code = {0xE8, 0x10, 0, 0, 0, 0xE8, 0x10, 0, 0, 0, 0xB8, 0x44, 0x33, 0x22, 0x11};
    const ImageView view(code.data(), code.size());
    std::vector<uint64_t> fields, others;
    const bool ok = ScanX86Code(
        view, X86ScanMode(),
        [&](X86Rel32Candidate &c) {
            fields.push_back(c.field);
            c.next = 10; // past the second call, which is never seen
            return true;
        },
        [&](uint64_t p, uint64_t *next) {
            const uint32_t f = X86AbsoluteField(view, p);
            if (f) {
                others.push_back(p + f);
                *next = p + f + 4;
            }
            return true;
        });
    EXPECT_TRUE(ok);
    EXPECT_EQ(fields, (std::vector<uint64_t> {1}));
    EXPECT_EQ(others, (std::vector<uint64_t> {11}));

    // Running out of memory in either ends the scan with false.
    EXPECT_FALSE(ScanX86Code(view, X86ScanMode(), [](X86Rel32Candidate &) { return false; }));
    EXPECT_FALSE(ScanX86Code(
        view, X86ScanMode(), [](X86Rel32Candidate &) { return true; }, [](uint64_t, uint64_t *) { return false; }));
}

TEST(X86Fields, BaseRelativeAndAbsoluteOperands)
{
    struct Case
    {
        const char *name;
        Bytes code;
        int reg;
        uint32_t baseRelative, absolute;
    };
    const Case cases[] = {
        {"mov eax, [ebx + disp32]", {0x8B, 0x83, 1, 2, 3, 4}, 3, 2, 0},
        {"mov eax, [ebx + disp32] through another base", {0x8B, 0x83, 1, 2, 3, 4}, 6, 0, 0},
        {"lea eax, [ebx + esi*4 + disp32]", {0x8D, 0x84, 0xB3, 1, 2, 3, 4}, 3, 3, 0},
        {"mov eax, [disp32]", {0x8B, 0x05, 1, 2, 3, 4}, 3, 0, 2},
        {"mov ecx, imm32", {0xB9, 1, 2, 3, 4}, 3, 0, 1},
        {"push imm32 cut short", {0x68, 1, 2, 3}, 3, 0, 0},
        {"a field past the end", {0x8B, 0x83, 1, 2, 3}, 3, 0, 0},
        {"nothing at all", {}, 3, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageView view(c.code.data(), c.code.size());
        EXPECT_EQ(X86BaseRelativeField(view, 0, c.reg), c.baseRelative);
        EXPECT_EQ(X86AbsoluteField(view, 0), c.absolute);
        // The same bytes at an offset of a larger view give the same field.
        Bytes shifted = {0x90, 0x90};
        shifted.insert(shifted.end(), c.code.begin(), c.code.end());
        const ImageView later(shifted.data(), shifted.size());
        EXPECT_EQ(X86BaseRelativeField(later, 2, c.reg), c.baseRelative);
        EXPECT_EQ(X86AbsoluteField(later, 2), c.absolute);
    }
}

} // namespace
} // namespace delta
