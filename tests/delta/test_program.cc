// The disassembled-program model: emission, labels, numbering, trimming, and the
// disassembler base with detection.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "delta/common/nothrowvector.h"
#include "delta/common/status.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/disassembler.h"
#include "support/log_capture.h"

namespace delta {
namespace {

// Growth by push_back and by resize must both keep what is already stored. The limit check must
// turn down an oversized request without marking the vector as failed, so the old contents stay
// readable afterwards.
TEST(NoThrowVector, GrowsFillsAndRefusesMoreThanItsLimit)
{
    NoThrowVector<uint32_t> v;
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_TRUE(v.push_back(i));
    ASSERT_EQ(v.size(), 200u);
    EXPECT_EQ(v[199], 199u);
    // The fill value goes to the new slots alone: indices 200 to 204 become 0xFFFFFFFF while index
    // 199 keeps its 199.
    ASSERT_TRUE(v.resize(205, 0xFFFFFFFF));
    EXPECT_EQ(v[199], 199u);
    EXPECT_EQ(v[204], 0xFFFFFFFFu);
    EXPECT_TRUE(v.resize(3, 7)) << "resize never shrinks";
    EXPECT_EQ(v.size(), 205u);

    // The cast makes the sum 64 bits wide, so one element past the limit arrives as that number
    // and cannot wrap round to a small size that would be accepted.
    EXPECT_FALSE(v.resize(uint64_t(NoThrowVector<uint32_t>::kMaxElements) + 1, 0));
    EXPECT_FALSE(v.failed()) << "a refused size is not an allocation failure";
    EXPECT_EQ(v[204], 0xFFFFFFFFu);
}

// Puts one instruction of each of nine kinds and reads them back in emission order. Which accessor
// is meaningful depends on the kind: an origin has an rva, a byte its info, a branch its label,
// and a literal run a pointer with a count.
TEST(DisassembledProgram, EmitsInstructionsOfEveryKind)
{
    // Instructions point into this array and do not copy it, as the pointer comparisons below
    // show, so an image has to outlive the program made from it.
    const uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DisassembledProgram program(EXE_ELF_32_X86);
    Label *rel = program.Rel32LabelFor(0x1000);
    Label *abs = program.Abs32LabelFor(0x2000);
    ASSERT_TRUE(rel && abs);
    ASSERT_TRUE(program.PutOrigin(0x400));
    ASSERT_TRUE(program.PutPeRelocs());
    ASSERT_TRUE(program.PutElfRelocs());
    ASSERT_TRUE(program.PutByte(0xAB));
    ASSERT_TRUE(program.PutRel32(rel));
    ASSERT_TRUE(program.PutAbs32(abs));
    ASSERT_TRUE(program.PutRel32Arm(0x30EB, rel, image, 4));
    ASSERT_TRUE(program.PutElfArmRelocs());
    // A run is given as start and count: image + 2 with 5 covers the values 3 to 7 and stops one
    // short of the end.
    ASSERT_TRUE(program.PutBytes(image + 2, 5));

    const auto &insns = program.instructions();
    ASSERT_EQ(insns.size(), 9u);
    const InstructionKind kinds[] = {INSN_ORIGIN, INSN_PE_RELOCS, INSN_ELF_RELOCS, INSN_BYTE, INSN_REL32, INSN_ABS32,
        INSN_REL32_ARM, INSN_ELF_ARM_RELOCS, INSN_BYTES};
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(insns[i].kind(), kinds[i]) << i;
    EXPECT_EQ(insns[0].rva(), 0x400u);
    EXPECT_EQ(insns[3].info(), 0xABu);
    EXPECT_EQ(insns[4].label(), rel);
    EXPECT_EQ(insns[5].label(), abs);
    const Instruction &arm = insns[6];
    EXPECT_EQ(arm.compressedOp(), 0x30EB);
    EXPECT_EQ(arm.label(), rel);
    EXPECT_EQ(arm.bytes(), image);
    EXPECT_EQ(arm.size(), 4);
    const Instruction &bytes = insns[8];
    EXPECT_EQ(bytes.bytes(), image + 2);
    EXPECT_EQ(bytes.count(), 5u);
}

// The repeated 7 must give two separate instructions, and 0 and 255 are the ends of the byte
// range, so neither may be taken for a missing value.
TEST(DisassembledProgram, ByteInstructionsKeepEveryValue)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    const uint32_t values[] = {7, 9, 7, 0, 255};
    for (uint32_t value : values)
        ASSERT_TRUE(program.PutByte(uint8_t(value)));
    const auto &insns = program.instructions();
    ASSERT_EQ(insns.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(insns[i].kind(), INSN_BYTE) << i;
        EXPECT_EQ(insns[i].info(), values[i]) << i;
    }
}

// Each lookup counts as one reference, so two calls for 0x1234 return one label with a count of 2.
// Putting an instruction with a label adds nothing to the count, which is why callers look the
// label up once per reference.
TEST(DisassembledProgram, LabelLookupCreatesOnceAndCountsReferences)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    Label *first = program.Rel32LabelFor(0x1234);
    Label *again = program.Rel32LabelFor(0x1234);
    Label *absolute = program.Abs32LabelFor(0x1234);
    ASSERT_TRUE(first && absolute);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, absolute) << "the two maps are separate";
    EXPECT_EQ(first->m_Rva, 0x1234u);
    EXPECT_EQ(first->m_Count, 2);
    // An index of -1 marks a label that has not been numbered yet; NumberLabels replaces it.
    EXPECT_EQ(first->m_Index, -1);
    EXPECT_EQ(absolute->m_Count, 1);
    EXPECT_EQ(program.rel32Labels().size(), 1u);
    EXPECT_EQ(program.abs32Labels().size(), 1u);
}

// Labels are made out of address order on purpose. Numbering goes by address and starts from 0 in
// each map, so address 0x2000 gets index 1 in both maps here, but for different reasons: it
// follows 0x1000 in one and 0x100 in the other.
TEST(DisassembledProgram, NumberLabelsFollowsAddressOrderPerMap)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    Label *high = program.Rel32LabelFor(0x2000);
    Label *low = program.Rel32LabelFor(0x1000);
    Label *abs3 = program.Abs32LabelFor(0x3000);
    Label *abs1 = program.Abs32LabelFor(0x100);
    Label *abs2 = program.Abs32LabelFor(0x2000);
    program.NumberLabels();
    EXPECT_EQ(low->m_Index, 0);
    EXPECT_EQ(high->m_Index, 1);
    EXPECT_EQ(abs1->m_Index, 0);
    EXPECT_EQ(abs2->m_Index, 1);
    EXPECT_EQ(abs3->m_Index, 2);

    // Numbering twice is a caller fault that is logged; the result stays the same.
    LogCapture log;
    program.NumberLabels();
    EXPECT_TRUE(log.Contains(LogLevel_ERROR, "REACHED UNREACHABLE"));
    EXPECT_EQ(high->m_Index, 1);
    EXPECT_EQ(abs3->m_Index, 2);
}

// Enough labels, in scattered order and with colliding low bits, to grow the lookup
// index several times; every address keeps its one label and the map ends up in order.
TEST(DisassembledProgram, ManyLabelsStayUniqueAndOrdered)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    constexpr uint32_t kCount = 5000;
    std::vector<Label *> labels(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        // 7919 shares no factor with 5000, so the product modulo 5000 visits each value below 5000
        // once, in scattered order: i = 1 gives 2919, hence address 0xB67000. The shift leaves the
        // low twelve bits zero in every address, which makes a hash over low bits collide.
        const uint32_t rva = ((i * 7919u) % kCount) << 12;
        labels[i] = program.Rel32LabelFor(rva);
        ASSERT_TRUE(labels[i]);
        EXPECT_EQ(labels[i]->m_Rva, rva);
    }
    // The second pass must return the very pointers of the first, so growing the index may not
    // move labels. It also raises each count to 2, which the loop after numbering relies on.
    for (uint32_t i = 0; i < kCount; ++i)
        EXPECT_EQ(program.Rel32LabelFor(((i * 7919u) % kCount) << 12), labels[i]) << i;
    ASSERT_EQ(program.rel32Labels().size(), kCount);
    EXPECT_TRUE(program.rel32Labels().find(0x1000) != program.rel32Labels().end()) << "found before sorting";
    program.NumberLabels();
    // The addresses are dense multiples of 0x1000, so after sorting the entry at position n must
    // be n << 12 and carry index n.
    uint32_t expected = 0;
    for (const auto &entry : program.rel32Labels()) {
        EXPECT_EQ(entry.first, expected << 12);
        EXPECT_EQ(entry.second->m_Index, int32_t(expected));
        EXPECT_EQ(entry.second->m_Count, 2);
        ++expected;
    }
    // Two misses: one step past the highest address, and an address between two existing ones. A
    // search in the sorted map must not settle for the nearest neighbour.
    EXPECT_EQ(program.rel32Labels().count(kCount << 12), 0u);
    EXPECT_EQ(program.rel32Labels().count(0x1234), 0u);
    for (uint32_t i : {0u, 123u, kCount - 1})
        EXPECT_EQ(program.rel32Labels().find(labels[i]->m_Rva)->second, labels[i]);
}

// Branches put by target get their labels in one go: with no labels made before, in a
// sort whose digits differ in both halves of the address; with some, counted into
// those. Either way each address has one label counting all its references, the map is
// in address order and later lookups find the same labels.
TEST(DisassembledProgram, TargetsPutByAddressResolveToCountedLabels)
{
    const uint8_t image[4] = {0, 0xF0, 0, 0xF8};
    // 0x1FFFF and 0x20000 are neighbours whose halves order them in opposite ways: the low half
    // alone would put 0x20000 first. A sort that skipped the high half, or lost the low order
    // while sorting it, would fail here.
    const std::vector<uint32_t> targets = {0x30000, 0x1FFFF, 0x30000, 0x20000, 0x1FFFF, 0x30000, 0x10};
    const std::vector<uint32_t> rvas = {0x10, 0x1FFFF, 0x20000, 0x30000};
    const std::vector<int32_t> counts = {1, 2, 1, 3};
    for (bool labelledBefore : {false, true}) {
        DisassembledProgram program(EXE_ELF_32_ARM);
        Label *early = nullptr;
        if (labelledBefore) {
            early = program.Rel32LabelFor(0x20000);
            ASSERT_TRUE(early && program.PutRel32(early));
        }
        for (uint32_t i = 0; i < targets.size(); ++i) {
            // Even positions become ARM branches and odd ones plain rel32, so both kinds share
            // labels: 0x30000 is reached by ARM branches at 0 and 2 and by a plain one at 5,
            // giving its count of 3.
            ASSERT_TRUE(i % 2 ? program.PutRel32To(targets[i]) : program.PutRel32ArmTo(0x30EB, targets[i], image, 4));
            // A byte after each branch puts branch i at every second slot and checks that
            // resolving steps over instructions that have no target.
            ASSERT_TRUE(program.PutByte(uint8_t(i)));
        }
        // Resolving has to come before numbering, because the labels it creates must exist to
        // receive an index.
        ASSERT_TRUE(program.ResolveRel32Targets());
        program.NumberLabels();

        ASSERT_EQ(program.rel32Labels().size(), rvas.size()) << labelledBefore;
        for (uint32_t i = 0; i < rvas.size(); ++i) {
            const LabelMap::Entry &entry = program.rel32Labels().begin()[i];
            EXPECT_EQ(entry.first, rvas[i]) << labelledBefore;
            EXPECT_EQ(entry.second->m_Rva, rvas[i]) << labelledBefore;
            EXPECT_EQ(entry.second->m_Index, int32_t(i)) << labelledBefore;
            // The comparison adds 1 for the label made beforehand: 0x20000 then has 2 references,
            // one from the early lookup and one from the resolved branch.
            EXPECT_EQ(entry.second->m_Count, counts[i] + (labelledBefore && rvas[i] == 0x20000)) << labelledBefore;
        }
        // The early branch occupies slot 0, so the others start at 1 and the program holds 15
        // instructions, against 14 without it.
        const uint32_t first = labelledBefore ? 1 : 0;
        ASSERT_EQ(program.instructions().size(), first + 2 * targets.size());
        for (uint32_t i = 0; i < targets.size(); ++i) {
            const Instruction &insn = program.instructions()[first + 2 * i];
            EXPECT_EQ(insn.kind(), i % 2 ? INSN_REL32 : INSN_REL32_ARM) << i;
            ASSERT_TRUE(insn.label()) << i;
            EXPECT_EQ(insn.label(), program.rel32Labels().find(targets[i])->second) << i;
            if (insn.kind() == INSN_REL32_ARM) {
                EXPECT_EQ(insn.compressedOp(), 0x30EB);
                EXPECT_EQ(insn.bytes(), image);
                EXPECT_EQ(insn.size(), 4);
            }
        }
        if (early) {
            EXPECT_EQ(program.rel32Labels().find(0x20000)->second, early);
        }
        // This lookup is itself a reference, so the count of 0x1FFFF goes from 2 to 3 in both
        // runs.
        Label *again = program.Rel32LabelFor(0x1FFFF);
        EXPECT_EQ(again, program.rel32Labels().find(0x1FFFF)->second) << "the lookup index is rebuilt";
        EXPECT_EQ(again->m_Count, 3);
    }
}

// Many branches put by target, sorted in place: addresses that differ in every byte, runs
// of one address long and short, and buckets of every size around the point where the
// sort stops splitting. Each instruction still gets its own address's label, and each
// label counts exactly its references.
TEST(DisassembledProgram, ManyTargetsPutByAddressResolveToCountedLabels)
{
    std::vector<uint32_t> targets;
    uint32_t state = 12345;
    for (uint32_t i = 0; i < 40000; ++i) {
        state = state * 1103515245u + 12345u;
        switch (i % 4) {
        case 0: targets.push_back(state); break;                        // anywhere
        case 1: targets.push_back(0x00400000u + (state >> 20)); break;  // a dense code range
        case 2: targets.push_back(0x00400000u + (state >> 28)); break;  // a few hot targets
        default: targets.push_back((state >> 8) & 0xFF00FF00u); break;  // zero bytes between
        }
    }
    std::map<uint32_t, int32_t> expected;
    for (uint32_t target : targets)
        ++expected[target];

    DisassembledProgram program(EXE_ELF_32_X86);
    for (uint32_t target : targets)
        ASSERT_TRUE(program.PutRel32To(target));
    ASSERT_TRUE(program.ResolveRel32Targets());
    ASSERT_EQ(program.rel32Labels().size(), expected.size());
    auto want = expected.begin();
    for (const auto &entry : program.rel32Labels()) {
        ASSERT_EQ(entry.first, want->first);
        EXPECT_EQ(entry.second->m_Rva, want->first);
        EXPECT_EQ(entry.second->m_Count, want->second) << std::hex << want->first;
        ++want;
    }
    ASSERT_EQ(program.instructions().size(), targets.size());
    for (uint32_t i = 0; i < targets.size(); ++i) {
        ASSERT_TRUE(program.instructions()[i].label()) << i;
        EXPECT_EQ(program.instructions()[i].label()->m_Rva, targets[i]) << i;
    }
}

// An ARM program with two branch targets, referenced `count` times each by 4-byte
// branches over the image, then trimmed.
struct TrimCase
{
    ExecutableType kind;
    // Number of branches to 0x8000, the target that may be trimmed; the other target is 0x9000.
    int references;
    bool trimmed;
};

class TrimLabelsTest : public ::testing::TestWithParam<TrimCase>
{ };

// Trimming turns branches to rarely used targets back into the literal bytes they came from and
// drops their labels. It replaces instructions in place, so the count and order of instructions
// stay the same whether or not anything was trimmed.
TEST_P(TrimLabelsTest, TrimsRarelyUsedArmTargetsOnly)
{
    const TrimCase &c = GetParam();
    std::vector<uint8_t> image(4 * c.references, 0xEB);
    DisassembledProgram program(c.kind);
    Label *keep = nullptr;
    // Seven lookups make the count 7 although a single branch to 0x9000 is put below: trimming
    // goes by the label's count, not by the number of instructions.
    for (int i = 0; i < 7; ++i)
        keep = program.Rel32LabelFor(0x9000); // 7 references: always kept
    for (int i = 0; i < c.references; ++i) {
        Label *label = program.Rel32LabelFor(0x8000);
        ASSERT_TRUE(program.PutRel32Arm(0x30EB, label, &image[4 * i], 4));
    }
    ASSERT_TRUE(program.PutRel32Arm(0x30EB, keep, image.data(), 4));
    program.NumberLabels();

    LogCapture log;
    ASSERT_TRUE(TrimLabels(&program));
    // The threshold is logged just for 32-bit ARM ELF; for the other kinds in the list TrimLabels
    // succeeds and leaves the program as it is.
    EXPECT_EQ(log.Contains(LogLevel_DEBUG, "TrimLabels: threshold 5"), c.kind == EXE_ELF_32_ARM);
    const auto &insns = program.instructions();
    ASSERT_EQ(insns.size(), uint32_t(c.references + 1));
    EXPECT_EQ(program.rel32Labels().count(0x8000), c.trimmed ? 0u : 1u);
    EXPECT_EQ(program.rel32Labels().count(0x9000), 1u);
    for (int i = 0; i < c.references; ++i) {
        if (c.trimmed) {
            // Each trimmed branch becomes its own run of 4 bytes at its old place in the image;
            // neighbouring runs are not joined, even though they are contiguous.
            ASSERT_EQ(insns[i].kind(), INSN_BYTES);
            EXPECT_EQ(insns[i].bytes(), &image[4 * i]);
            EXPECT_EQ(insns[i].count(), 4u);
        } else {
            EXPECT_EQ(insns[i].kind(), INSN_REL32_ARM);
        }
    }
    EXPECT_EQ(insns[c.references].kind(), INSN_REL32_ARM);

    // A trimmed address asked for again gets a label of its own.
    Label *again = program.Rel32LabelFor(0x8000);
    ASSERT_TRUE(again);
    // After trimming the new label starts again at 1. Without trimming the old one is found and
    // counts on, so 6 references become 7.
    EXPECT_EQ(again->m_Count, c.trimmed ? 1 : c.references + 1);
    EXPECT_EQ(program.Rel32LabelFor(0x9000), keep);
}

// Five and six references pin the threshold as inclusive: 5 is trimmed, 6 is kept. The two x86
// cases are at or below it and still keep their labels.
INSTANTIATE_TEST_SUITE_P(Counts, TrimLabelsTest,
    ::testing::Values(TrimCase {EXE_ELF_32_ARM, 1, true}, TrimCase {EXE_ELF_32_ARM, 5, true},
        TrimCase {EXE_ELF_32_ARM, 6, false}, TrimCase {EXE_ELF_32_X86, 5, false}, TrimCase {EXE_WIN_32_X86, 1, false}));

// A single reference puts the label under the threshold, but the branch was put with a size of 0.
// There are no bytes to stand in for it, so TrimLabels has to report failure.
TEST(TrimLabels, FailsOnATrimmedBranchWithoutBytes)
{
    const uint8_t image[4] = {};
    DisassembledProgram program(EXE_ELF_32_ARM);
    ASSERT_TRUE(program.PutRel32Arm(0x30EB, program.Rel32LabelFor(0x10), image, 0));
    EXPECT_FALSE(TrimLabels(&program));
}

// A disassembler over the base helpers alone, to pin their behaviour.
class ProbeDisassembler : public Disassembler
{
public:
    using Disassembler::Accept;
    using Disassembler::ClampLength;
    using Disassembler::Disassembler;
    using Disassembler::IsInImage;
    using Disassembler::Reject;
    // Neither stage is run by the test, which calls the helpers directly; both refuse.
    bool CheckHeaders() override { return false; }
    bool BuildProgram(DisassembledProgram *) override { return false; }
};

TEST(Disassembler, BaseHelpers)
{
    const uint8_t image[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    ProbeDisassembler d(image, sizeof image);
    EXPECT_EQ(d.kind(), EXE_UNKNOWN);
    EXPECT_STREQ(d.failureReason(), "uninitialized");
    EXPECT_FALSE(d.Reject("Too small"));
    EXPECT_STREQ(d.failureReason(), "Too small");
    EXPECT_TRUE(d.Accept());
    EXPECT_STREQ(d.failureReason(), "");

    EXPECT_EQ(d.image().Bytes(3, 7), image + 3);
    EXPECT_EQ(d.input().size(), 10u);
    uint32_t u32 = 0;
    EXPECT_TRUE(d.image().ReadU32(6, &u32));
    EXPECT_EQ(u32, 0xAA998877u);
    EXPECT_FALSE(d.image().ReadU32(7, &u32));
    EXPECT_FALSE(d.image().ReadU32(UINT64_MAX - 1, &u32)) << "offset + size must not wrap";
    uint64_t u64 = 0;
    EXPECT_TRUE(d.image().ReadU64(0, &u64));
    EXPECT_EQ(u64, 0x8877665544332211u);
    EXPECT_TRUE(d.IsInImage(10, 0));
    EXPECT_FALSE(d.IsInImage(11, 0));

    d.ClampLength(20);
    EXPECT_EQ(d.length(), 10u) << "clamping never raises the length";
    d.ClampLength(6);
    EXPECT_EQ(d.length(), 6u);
    uint16_t u16 = 0;
    EXPECT_TRUE(d.image().ReadU16(4, &u16));
    EXPECT_EQ(u16, 0x6655);
    EXPECT_FALSE(d.image().ReadU16(5, &u16)) << "reads stop at the clamped length";
    EXPECT_EQ(d.image().size(), 6u);
    EXPECT_EQ(d.input().size(), 10u) << "every byte given stays readable through input()";
    EXPECT_TRUE(d.input().ReadU16(8, &u16));
    EXPECT_EQ(u16, 0xAA99);
}

TEST(Detection, BytesNoDisassemblerAcceptsGive24)
{
    // No bytes, zeros without a signature, and the bare ELF and MZ signatures with no header
    // behind them: a signature by itself must not be enough.
    std::vector<std::vector<uint8_t>> inputs = {
        {},
        std::vector<uint8_t>(100, 0),
        {0x7F, 'E', 'L', 'F'},
        {'M', 'Z'},
    };
    for (const auto &bytes : inputs) {
        // Both outputs start with wrong values, so the checks prove that a failed detection resets
        // them to unknown and 0.
        ExecutableType kind = EXE_ELF_64_X64;
        size_t length = 99;
        EXPECT_EQ(DetectImageType(bytes.data(), bytes.size(), &kind, &length), STATUS_UNKNOWN_EXECUTABLE);
        EXPECT_EQ(kind, EXE_UNKNOWN);
        EXPECT_EQ(length, 0u);
        std::unique_ptr<DisassembledProgram> program;
        EXPECT_EQ(DisassembleExecutable(bytes.data(), bytes.size(), &program), STATUS_UNKNOWN_EXECUTABLE);
        EXPECT_FALSE(program);
    }
}

} // namespace
} // namespace delta
