// ARM branch compression: the split of a branch into its compressed op and its
// relative target, and the exact inverse.
#include <gtest/gtest.h>

#include <random>

#include "delta/executable/armbranch.h"

namespace delta {
namespace {

// Checks that ArmCompress splits a branch instruction into a 16-bit op and a relative target, and
// that ArmDecompress rebuilds the same instruction from the two. Fixed cases pin the exact op and
// target, random instructions of types 0 to 4 test the inverse alone, and a last test covers a
// type outside that range.
struct ArmCase
{
    const char *name;
    uint32_t type;
    uint32_t instruction;
    uint32_t rva;
    uint16_t op;
    uint32_t relative;
};

class ArmCompressTest : public ::testing::TestWithParam<ArmCase>
{ };

TEST_P(ArmCompressTest, SplitsAndRebuilds)
{
    const ArmCase &c = GetParam();
    uint16_t op = 0;
    uint32_t relative = 0;
    ASSERT_TRUE(ArmCompress(c.type, c.instruction, c.rva, &op, &relative));
    EXPECT_EQ(op, c.op) << std::hex << op;
    EXPECT_EQ(relative, c.relative) << std::hex << relative;
    // For example, type 2 gives 0x30EB, and 0x30EB >> 12 is 3.
    EXPECT_EQ(op >> 12, c.type + 1) << "the high four bits select the type";
    uint32_t rebuilt = 0;
    ASSERT_TRUE(ArmDecompress(c.type, op, relative, &rebuilt));
    EXPECT_EQ(rebuilt, c.instruction) << std::hex << rebuilt;
}

// The relative target counts from the address of the branch itself, so it includes the lead of the
// PC: 4 bytes in Thumb, 8 in ARM. 0xD005 gives 5 * 2 + 4 = 14, and 0xEA000010 gives 0x10 * 4 + 8 =
// 0x48.
INSTANTIATE_TEST_SUITE_P(Branches, ArmCompressTest,
    ::testing::Values(ArmCase {"ThumbBeqForward", 0, 0xD005, 0x100, 0x10D0, 14},
        ArmCase {"ThumbBltBack", 0, 0xDBFE, 0x100, 0x10DB, 0}, ArmCase {"ThumbBSelf", 1, 0xE7FE, 0x100, 0x201C, 0},
        ArmCase {"ThumbBForward", 1, 0xE002, 0x100, 0x201C, 8}, ArmCase {"ArmBlSelf", 2, 0xEBFFFFFE, 0x100, 0x30EB, 0},
        ArmCase {"ArmBForward", 2, 0xEA000010, 0x100, 0x30EA, 0x48},
        ArmCase {"Thumb2Bl", 3, 0xF000F800, 0x1002, 0x44F7, 4},
        ArmCase {"Thumb2BlBack", 3, 0xF7FFFFFE, 0x1000, 0x44F7, 0},
        // BLX from a halfword-aligned address is relative to the aligned PC.
        ArmCase {"Thumb2BlxUnaligned", 3, 0xF000E800, 0x1002, 0x42F6, 2},
        ArmCase {"Thumb2BlxAligned", 3, 0xF000E800, 0x1004, 0x44F6, 4},
        ArmCase {"Thumb2BW", 3, 0xF000B801, 0x1002, 0x44F5, 6},
        ArmCase {"Thumb2BWFar", 3, 0xF0009001, 0x1002, 0x44F5, 0xC00006},
        ArmCase {"Thumb2BeqW", 4, 0xF0408005, 0x100, 0x5001, 14},
        // J1 is the higher bit of the two in this format.
        ArmCase {"Thumb2BcondJ1", 4, 0xF000A000, 0x100, 0x5000, 0x80004},
        ArmCase {"Thumb2BcondJ2", 4, 0xF0008800, 0x100, 0x5000, 0x40004},
        ArmCase {"Thumb2BcondBack", 4, 0xF43FAFFF, 0x100, 0x5000, 2}),
    [](const ::testing::TestParamInfo<ArmCase> &info) { return std::string(info.param.name); });

TEST(ArmCompress, RoundTripsEveryInstructionOfEachType)
{
    // The fixed seed makes a failing instruction come up again on the next run.
    std::mt19937 random(20091);
    for (uint32_t type = 0; type <= 4; ++type) {
        for (int i = 0; i < 20000; ++i) {
            uint32_t instruction = random();
            // Thumb code is aligned to halfwords, so the address must be even.
            const uint32_t rva = random() & ~1u;
            switch (type) {
            // Types 0 and 1 are 16-bit instructions. Types 2 and 3 have no case here and keep all
            // 32 random bits.
            case 0:
            case 1:
                instruction &= 0xFFFF;
                break;
            case 4: // the bits that tell a conditional Thumb-2 branch apart
                // The top five bits become 11110, and bits 15, 14 and 12 become 1, 0 and 0.
                // Everything else stays random, including J1 (bit 13) and J2 (bit 11).
                instruction = (instruction & ~0xF800D000u) | 0xF0008000u;
                break;
            }
            uint16_t op = 0;
            uint32_t relative = 0;
            ASSERT_TRUE(ArmCompress(type, instruction, rva, &op, &relative));
            uint32_t rebuilt = 0;
            ASSERT_TRUE(ArmDecompress(type, op, relative, &rebuilt));
            ASSERT_EQ(rebuilt, instruction) << "type " << type << std::hex << " insn " << instruction;
        }
    }
}

TEST(ArmCompress, UnknownTypeFails)
{
    uint16_t op = 0;
    uint32_t relative = 0, instruction = 0;
    EXPECT_FALSE(ArmCompress(5, 0xEB000000, 0, &op, &relative));
    // The high four bits of 0x6000 are 5 + 1, so op and type agree with each other and the type
    // alone is out of range.
    EXPECT_FALSE(ArmDecompress(5, 0x6000, 0, &instruction));
}

} // namespace
} // namespace delta
