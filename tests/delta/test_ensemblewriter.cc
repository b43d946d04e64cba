#include "delta/make/ensemblewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/status.h"
#include "delta/executable/disassembler.h"
#include "support/elf_builder.h"
#include "support/patch_builder.h"
#include "support/pe_macho_support.h"

using namespace delta;
using namespace delta::testing;

namespace {

// The C++ standard fixes the sequence mt19937 yields for a seed, so the bytes are the same on each
// platform; the cast keeps the low eight bits of a draw.
Bytes Random(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t &byte : b)
        byte = uint8_t(rng());
    return b;
}

// Makes a repeatable variant of b. Edits alternate between inserting three bytes and changing one,
// starting with an insertion, so 20 edits lengthen the data by 30 bytes. Empty input comes back
// empty.
Bytes Edited(Bytes b, unsigned seed, int edits)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < edits && !b.empty(); ++i) {
        const size_t at = rng() % b.size();
        // The XOR mask lies in 1 to 255, so the byte differs from what it was; a mask of 0 would
        // make an edit that changes nothing.
        if (i % 2)
            b[at] ^= uint8_t(1 + rng() % 255);
        else
            b.insert(b.begin() + at, {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    }
    return b;
}

// With status null, a failed write is reported here as a test failure; with a pointer the caller
// judges the code itself, as the failure suite does. The check is an EXPECT because ASSERT macros
// return without a value and do not compile in a function returning Bytes.
Bytes Write(const Bytes &base, const Bytes &target, const std::vector<EnsembleElement> &elements = {},
            int *status = nullptr)
{
    ByteSink patch;
    const ByteSource baseSource(base.data(), base.size());
    const ByteSource targetSource(target.data(), target.size());
    const int result = WriteEnsemblePatch(baseSource, targetSource, elements, &patch);
    if (status)
        *status = result;
    else
        EXPECT_EQ(result, STATUS_OK);
    return Bytes(patch.data(), patch.data() + patch.length());
}

// Writes the patch, checks that it rebuilds the target, and decodes it into parts.
void WriteRebuildAndDecode(const Bytes &base, const Bytes &target, const std::vector<EnsembleElement> &elements,
                           EnsemblePatchParts *parts)
{
    const Bytes patch = Write(base, target, elements);
    Bytes output;
    ASSERT_EQ(ApplyPatchBytes(base, patch, &output), STATUS_OK);
    EXPECT_TRUE(output == target);
    ASSERT_TRUE(DecodeEnsemblePatch(patch, parts));
}

struct Pair
{
    const char *name;
    Bytes base;
    Bytes target;
    size_t maxPatch; // the patch is at most this long
};

class EnsembleWriterTest : public ::testing::TestWithParam<Pair>
{
};

// Patches without elements: the ensemble correction carries the whole change.
TEST_P(EnsembleWriterTest, RoundTrip)
{
    const Pair &p = GetParam();
    const Bytes patch = Write(p.base, p.target);
    Bytes output;
    ASSERT_EQ(ApplyPatchBytes(p.base, patch, &output), STATUS_OK);
    EXPECT_TRUE(output == p.target);
    EXPECT_LE(patch.size(), p.maxPatch);

    EnsemblePatchParts parts;
    ASSERT_TRUE(DecodeEnsemblePatch(patch, &parts));
    EXPECT_EQ(parts.magic, 7696195u);
    EXPECT_EQ(parts.version, 20110216u);
    EXPECT_EQ(parts.sourceChecksum, ChecksumOf(p.base));
    EXPECT_EQ(parts.targetChecksum, ChecksumOf(p.target));
    // No element adds rebuilt bytes here, so the prediction is the base alone; the element suite
    // expects more than that.
    EXPECT_EQ(parts.sizePrediction, p.base.size());
    ASSERT_EQ(parts.streams.size(), 4u);
    // Without elements the first stream is the single number 0; the element suite shows one
    // element as 1 followed by kind, base offset and base length.
    EXPECT_EQ(parts.streams[0], Varints({0}));

    // The ensemble correction is the candidate whose body compresses smallest: each block
    // diff method from the base, or the new bytes taken whole.
    const size_t body = patch.size() - Varints({parts.magic, parts.version, parts.sourceChecksum,
                                                parts.targetChecksum, parts.sizePrediction})
                                           .size();
    bool chosenIsCandidate = false;
    // The writer compresses at its hardest by default.
    for (const Bytes &candidate : {BlockDiff(p.base, p.target, 0), BlockDiff(p.base, p.target, 1, Lzma2Smallest),
                                   BlockDiff(p.base, p.target, 2, Lzma2Smallest), BlockDiff(Bytes(), p.target, 0)}) {
        // One match is enough and the flag then stays set. Without it, a correction of some other
        // form could pass on size alone.
        chosenIsCandidate |= candidate == parts.streams[3];
        std::vector<Bytes> streams = parts.streams;
        streams[3] = candidate;
        EXPECT_LE(body, Lzma2Block(SerializeStreams(streams), Lzma2Smallest).size());
    }
    EXPECT_TRUE(chosenIsCandidate);
}

// The limits follow from the data: random bytes do not compress, so Unrelated may take its 30000
// new bytes plus 256 for overhead, while ElfEdited has three insertions and three changed bytes
// and gets 500.
std::vector<Pair> Pairs()
{
    const Bytes text = SampleText(60000, 1);
    const Bytes elf = hrwtest::ReadFixture("elf/x64_lib");
    const Bytes pie = hrwtest::ReadFixture("elf/x64_pie");
    return {
        {"BothEmpty", {}, {}, 64},
        {"EmptyToTiny", {}, {'h', 'i'}, 64},
        {"TinyToEmpty", {'h', 'i'}, {}, 64},
        {"TinyChange", {'a'}, {'b'}, 64},
        {"Identical", text, text, 200},
        {"TextEdited", text, Edited(text, 2, 20), 1500},
        {"Unrelated", Random(20000, 3), Random(30000, 4), 30000 + 256},
        {"TwoBuildsOfAnElf", elf, pie, pie.size()},
        {"ElfEdited", elf, Edited(elf, 5, 6), 500},
    };
}

INSTANTIATE_TEST_SUITE_P(Delta, EnsembleWriterTest, ::testing::ValuesIn(Pairs()),
                         [](const ::testing::TestParamInfo<Pair> &info) { return std::string(info.param.name); });

// Above a megabyte of diffs each candidate is compressed on its own and the body joined
// from the chosen runs: the patch still rebuilds the new file, its ensemble correction is
// method 0 or 1, and it is within a few bytes of the best body compressed whole.
TEST(EnsembleWriterLarge, BodyJoinedFromTheSmallestRuns)
{
    const Bytes base = SampleText(1300000, 11);
    const Bytes target = Edited(base, 12, 300);
    const Bytes patch = Write(base, target);
    Bytes output;
    ASSERT_EQ(ApplyPatchBytes(base, patch, &output), STATUS_OK);
    EXPECT_TRUE(output == target);

    EnsemblePatchParts parts;
    ASSERT_TRUE(DecodeEnsemblePatch(patch, &parts));
    const size_t body = patch.size() - Varints({parts.magic, parts.version, parts.sourceChecksum,
                                                parts.targetChecksum, parts.sizePrediction})
                                           .size();
    size_t best = SIZE_MAX;
    bool chosenIsCandidate = false;
    for (int method : {0, 1}) {
        const Bytes candidate = BlockDiff(base, target, method, Lzma2Smallest);
        chosenIsCandidate |= candidate == parts.streams[3];
        std::vector<Bytes> streams = parts.streams;
        streams[3] = candidate;
        best = std::min(best, Lzma2Block(SerializeStreams(streams), Lzma2Smallest).size());
    }
    EXPECT_TRUE(chosenIsCandidate);
    // Joining separately compressed runs can cost a little against one run over the whole body,
    // hence a slack of 32 bytes instead of the strict limit used for the small pairs.
    EXPECT_LE(body, best + 32);
}

// x86 code of calls to targets spread over it, with stretches of no-ops between them.
Bytes CallingCode(size_t length, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes code(length, 0x90);
    for (size_t at = 0; at + 5 <= length; at += 8 + rng() % 24) {
        code[at] = 0xE8;
        const size_t target = rng() % length;
        PutU32(&code, at + 1, uint32_t(target - at - 5));
    }
    return code;
}

// A large element patch: each candidate is compressed on its own and the diffs are freed as
// their jobs end; the element correction is taken rewritten in method 1 (its uncompressed
// diff only feeds that rewrite), and the patch still rebuilds the new file.
TEST(EnsembleWriterLarge, ElementCorrectionRewrittenFromItsDiff)
{
    const Bytes code = CallingCode(1200000, 21);
    Bytes changed = code;
    changed.insert(changed.begin() + 400000, 4096, 0xCC);
    changed.erase(changed.begin() + 900000, changed.begin() + 901000);
    ElfBuilder oldImage(false, 3), newImage(false, 3);
    oldImage.AddSection(1, code);
    newImage.AddSection(1, changed);
    const Bytes base = oldImage.Build(), target = newImage.Build();
    const std::vector<EnsembleElement> elements{
        {EXE_ELF_32_X86, 0, uint32_t(base.size()), 0, uint32_t(target.size())}};
    EnsemblePatchParts parts;
    ASSERT_NO_FATAL_FAILURE(WriteRebuildAndDecode(base, target, elements, &parts));
    ASSERT_EQ(parts.streams.size(), 4u);
    ASSERT_FALSE(parts.streams[2].empty());
    EXPECT_EQ(parts.streams[2][0], 1) << "the element correction's method";
}

// Elements go through their encoded programs; the patch still rebuilds the new file.
struct ElementPair
{
    const char *name;
    const char *baseFixture;
    const char *newFixture;
};

class EnsembleWriterElementTest : public ::testing::TestWithParam<ElementPair>
{
};

TEST_P(EnsembleWriterElementTest, RoundTrip)
{
    const Bytes baseImage = hrwtest::ReadFixture(GetParam().baseFixture);
    const Bytes newImage = hrwtest::ReadFixture(GetParam().newFixture);
    ASSERT_FALSE(baseImage.empty());
    ASSERT_FALSE(newImage.empty());
    ExecutableType kind;
    size_t detected;
    ASSERT_EQ(DetectImageType(baseImage.data(), baseImage.size(), &kind, &detected), STATUS_OK);

    const Bytes head = SampleText(500, 6);
    const Bytes base = Concat({head, baseImage, SampleText(100, 7)});
    const Bytes target = Concat({SampleText(700, 8), newImage});
    const std::vector<EnsembleElement> elements{{kind, uint32_t(head.size()), uint32_t(baseImage.size()), 700,
                                                 uint32_t(newImage.size())}};
    EnsemblePatchParts parts;
    ASSERT_NO_FATAL_FAILURE(WriteRebuildAndDecode(base, target, elements, &parts));
    EXPECT_EQ(parts.streams[0], Varints({1, uint32_t(kind), uint32_t(head.size()), uint32_t(baseImage.size())}));
    EXPECT_GT(parts.sizePrediction, base.size()) << "the prediction holds the reassembled element";
}

INSTANTIATE_TEST_SUITE_P(Delta, EnsembleWriterElementTest,
                         ::testing::Values(ElementPair{"ElfX86", "elf/x86_exe", "elf/x86_pie"},
                                           ElementPair{"ElfX64", "elf/x64_lib", "elf/x64_pie"},
                                           ElementPair{"ElfArm", "elf/arm_lib", "elf/arm_thumb_pie"},
                                           ElementPair{"Pe", "pe/pe32.exe", "pe/pe64.exe"}),
                         [](const ::testing::TestParamInfo<ElementPair> &info) {
                             return std::string(info.param.name);
                         });

struct WriterFailure
{
    const char *name;
    EnsembleElement element;
    int status;
};

class EnsembleWriterFailureTest : public ::testing::TestWithParam<WriterFailure>
{
};

TEST_P(EnsembleWriterFailureTest, Status)
{
    const Bytes image = hrwtest::ReadFixture("elf/x86_exe");
    // The table below spells out 5452, so a fixture of another size would move its range limits.
    // With the text in front, the base is 100 + 5452 = 5552 bytes long.
    ASSERT_EQ(image.size(), 5452u);
    const Bytes base = Concat({SampleText(100, 9), image});
    int status = 0;
    const Bytes patch = Write(base, image, {GetParam().element}, &status);
    EXPECT_EQ(status, GetParam().status);
    EXPECT_TRUE(patch.empty()) << "nothing is written on failure";
}

// The range rows miss by one byte: 101 + 5452 = 5553 exceeds the base's 5552, and 1 + 5452 = 5453
// exceeds the target's 5452. The last two rows have valid ranges, but these start in the sample
// text or ten bytes into the ELF image, where no executable header begins.
INSTANTIATE_TEST_SUITE_P(
    Delta, EnsembleWriterFailureTest,
    ::testing::Values(WriterFailure{"KindZero", {EXE_UNKNOWN, 100, 5452, 0, 5452}, STATUS_BAD_HEADER},
                      WriterFailure{"KindEight", {ExecutableType(8), 100, 5452, 0, 5452}, STATUS_BAD_HEADER},
                      WriterFailure{"BasePastEnd", {EXE_ELF_32_X86, 101, 5452, 0, 5452}, STATUS_BAD_ELEMENT_RANGE},
                      WriterFailure{"NewPastEnd", {EXE_ELF_32_X86, 100, 5452, 1, 5452}, STATUS_BAD_ELEMENT_RANGE},
                      WriterFailure{"BaseNotExecutable", {EXE_ELF_32_X86, 0, 100, 0, 5452}, STATUS_UNKNOWN_EXECUTABLE},
                      WriterFailure{"NewNotExecutable", {EXE_ELF_32_X86, 100, 5452, 10, 100},
                                    STATUS_UNKNOWN_EXECUTABLE}),
    [](const ::testing::TestParamInfo<WriterFailure> &info) { return std::string(info.param.name); });

} // namespace
