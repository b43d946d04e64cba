#include "delta/make/ensemblegenerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/status.h"
#include "delta/executable/disassembledprogram.h"
#include "support/files.h"
#include "support/macho_builder.h"
#include "support/patch_builder.h"
#include "support/pe_builder.h"
#include "support/pe_macho_support.h"

using namespace delta;
using namespace delta::testing;

namespace {

Bytes Fixture(const std::string &path)
{
    Bytes bytes = hrwtest::ReadFixture(path);
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
}

// A later release of the same program: a few bytes changed three quarters in,
// where the headers are not.
Bytes Edited(Bytes bytes)
{
    for (size_t i = 0; i < 16 && bytes.size() > 64; ++i)
        bytes[bytes.size() * 3 / 4 + i * 3] ^= uint8_t(0x5A + i);
    return bytes;
}

// x86 code of n calls to a routine behind them, with extra leading padding so
// that a second version moves every call.
Bytes CallCode(uint32_t codeRva, int calls, int padding)
{
    hrwtest::X86Code code(codeRva);
    for (int i = 0; i < padding; ++i)
        code.raw({0x90});
    const uint32_t routine = codeRva + uint32_t(padding) + uint32_t(calls) * 5 + 1;
    for (int i = 0; i < calls; ++i)
        code.rel({0xE8}, routine);
    code.raw({0xC3, 0xC3});
    return code.bytes;
}

// A larger program: 700 calls spread over 40 routines placed after them, with padding
// inserted after every 50th call, so that a second version changes the displacement of
// nearly every call by varying amounts while the program's structure stays the same.
// With extra, a new routine placed before the others takes every 97th call, so every
// later routine gets a new place among the labels.
Bytes ManyCallsCode(uint32_t codeRva, int padding, bool extra = false)
{
    constexpr int kCalls = 700, kRoutines = 40, kEvery = 50;
    const uint32_t first = codeRva + uint32_t(kCalls * 5 + padding * (kCalls / kEvery));
    const uint32_t routines = first + (extra ? 1 : 0);
    hrwtest::X86Code code(codeRva);
    std::mt19937 rng(7); // the same routines in every version
    for (int i = 0; i < kCalls; ++i) {
        const uint32_t routine = uint32_t(rng() % kRoutines);
        if (i % kEvery == kEvery - 1) {
            for (int j = 0; j < padding; ++j)
                code.raw({0x90});
        }
        code.rel({0xE8}, extra && i % 97 == 0 ? first : routines + routine);
    }
    for (uint32_t at = first; at < routines + kRoutines; ++at)
        code.raw({0xC3});
    return code.bytes;
}

Bytes Pe(bool pe64, int padding, bool large = false)
{
    return hrwtest::BuildPe(
        hrwtest::StandardPe(pe64, large ? ManyCallsCode(0x1000, padding) : CallCode(0x1000, 60, padding)));
}

Bytes Macho(bool is64, int padding, bool large = false)
{
    const uint32_t rva = hrwtest::StandardMachoCodeRva(is64);
    return hrwtest::BuildMacho(
        hrwtest::StandardMacho(is64, large ? ManyCallsCode(rva, padding) : CallCode(rva, 60, padding)));
}

void PutBigEndian(Bytes *bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// A universal Mach-O file of the two slices, each at a 4 KiB boundary.
Bytes Universal(const Bytes &first, const Bytes &second)
{
    Bytes file(0x1000, 0);
    PutBigEndian(&file, 0, 0xCAFEBABE);
    PutBigEndian(&file, 4, 2);
    size_t entry = 8;
    for (const Bytes *slice : {&first, &second}) {
        const size_t offset = file.size();
        PutBigEndian(&file, entry + 8, uint32_t(offset));
        PutBigEndian(&file, entry + 12, uint32_t(slice->size()));
        entry += 20;
        file.insert(file.end(), slice->begin(), slice->end());
        file.resize((file.size() + 0xFFF) & ~size_t(0xFFF), 0);
    }
    return file;
}

// An image between lines of text, as in an installer or archive.
Bytes Embedded(const Bytes &image, unsigned seed)
{
    return Concat({SampleText(3000, seed), image, SampleText(2000, seed + 1)});
}

size_t ElementCount(const Bytes &patch)
{
    EnsemblePatchParts parts;
    uint32_t count = 0;
    if (DecodeEnsemblePatch(patch, &parts) && !parts.streams.empty()) {
        ByteSource descriptions(parts.streams[0].data(), parts.streams[0].size());
        descriptions.ReadVarint(&count);
    }
    return count;
}

Bytes Generate(const Bytes &base, const Bytes &target)
{
    ByteSink patch;
    EXPECT_EQ(
        GenerateEnsemblePatch(ByteSource(base.data(), base.size()), ByteSource(target.data(), target.size()), &patch),
        STATUS_OK);
    return Bytes(patch.data(), patch.data() + patch.length());
}

Bytes PlainPatch(const Bytes &base, const Bytes &target)
{
    ByteSink patch;
    EXPECT_EQ(
        WriteEnsemblePatch(ByteSource(base.data(), base.size()), ByteSource(target.data(), target.size()), {}, &patch),
        STATUS_OK);
    return Bytes(patch.data(), patch.data() + patch.length());
}

// Generates the patch twice (it must not vary), applies it through the
// updater's own file entry point and checks it is never larger than the patch
// without elements.
void CheckPatch(const std::string &name, const Bytes &base, const Bytes &target, size_t *elements = nullptr)
{
    SCOPED_TRACE(name);
    const Bytes patch = Generate(base, target);
    EXPECT_TRUE(patch == Generate(base, target)) << "the same inputs gave different patches";
    EXPECT_LE(patch.size(), PlainPatch(base, target).size());

    TempDir dir;
    ASSERT_TRUE(dir.valid());
    ASSERT_TRUE(WriteFileBytes(dir.path("old"), base.data(), base.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("patch"), patch.data(), patch.size()));
    ASSERT_EQ(ApplyEnsemblePatchFiles(dir.path("old").c_str(), dir.path("patch").c_str(), dir.path("new").c_str()),
        STATUS_OK);
    EXPECT_TRUE(ReadFileBytes(dir.path("new")) == target);
    if (elements)
        *elements = ElementCount(patch);
}

struct Release {
    const char *name;
    std::function<Bytes()> base;
    std::function<Bytes()> target;
    bool usesElements; // the element path must win for this pair
};

void PrintTo(const Release &release, std::ostream *out)
{
    *out << release.name;
}

class EnsembleGeneratorTest : public ::testing::TestWithParam<Release> { };

TEST_P(EnsembleGeneratorTest, PatchRebuildsNewFile)
{
    const Release &r = GetParam();
    size_t elements = 0;
    CheckPatch(r.name, r.base(), r.target(), &elements);
    if (r.usesElements) {
        EXPECT_GT(elements, 0u);
    }
}

const Release kReleases[] = {
    {"elf_x86_exe_to_pie", [] { return Fixture("elf/x86_exe"); }, [] { return Fixture("elf/x86_pie"); }, false},
    {"elf_x86_lib_edited", [] { return Fixture("elf/x86_lib"); }, [] { return Edited(Fixture("elf/x86_lib")); }, false},
    {"elf_x64_lib_to_pie", [] { return Fixture("elf/x64_lib"); }, [] { return Fixture("elf/x64_pie"); }, false},
    {"elf_x64_pie_edited", [] { return Fixture("elf/x64_pie"); }, [] { return Edited(Fixture("elf/x64_pie")); }, false},
    {"elf_arm_lib_to_pie", [] { return Fixture("elf/arm_lib"); }, [] { return Fixture("elf/arm_thumb_pie"); }, false},
    {"pe32_edited", [] { return Fixture("pe/pe32.exe"); }, [] { return Edited(Fixture("pe/pe32.exe")); }, false},
    {"pe64_edited", [] { return Fixture("pe/pe64.exe"); }, [] { return Edited(Fixture("pe/pe64.exe")); }, false},
    {"pe32_moved_calls", [] { return Pe(false, 0); }, [] { return Pe(false, 7); }, false},
    {"pe64_moved_calls", [] { return Pe(true, 0); }, [] { return Pe(true, 7); }, false},
    {"macho32_moved_calls", [] { return Macho(false, 0); }, [] { return Macho(false, 7); }, false},
    {"macho64_moved_calls", [] { return Macho(true, 0); }, [] { return Macho(true, 7); }, false},
    {"pe32_large_moved_calls", [] { return Pe(false, 0, true); }, [] { return Pe(false, 1, true); }, true},
    {"pe64_large_moved_calls", [] { return Pe(true, 0, true); }, [] { return Pe(true, 1, true); }, true},
    {"macho32_large_moved_calls", [] { return Macho(false, 0, true); }, [] { return Macho(false, 1, true); }, true},
    {"macho64_large_moved_calls", [] { return Macho(true, 0, true); }, [] { return Macho(true, 1, true); }, true},
    {"universal_moved_calls", [] { return Universal(Macho(false, 0), Macho(true, 0)); },
        [] { return Universal(Macho(false, 3), Macho(true, 5)); }, false},
    {"embedded_elf", [] { return Embedded(Fixture("elf/x64_pie"), 1); },
        [] { return Embedded(Edited(Fixture("elf/x64_pie")), 1); }, false},
    // One element amid other bytes: the prediction is read in place and the base sorted once.
    {"embedded_large_moved_calls", [] { return Embedded(Pe(false, 0, true), 1); },
        [] { return Embedded(Pe(false, 1, true), 1); }, true},
    {"executable_to_text", [] { return Fixture("elf/x86_pie"); }, [] { return SampleText(5000, 4); }, false},
    {"text_to_executable", [] { return SampleText(5000, 4); }, [] { return Fixture("pe/pe32.exe"); }, false},
};

INSTANTIATE_TEST_SUITE_P(Releases, EnsembleGeneratorTest, ::testing::ValuesIn(kReleases),
    [](const ::testing::TestParamInfo<Release> &info) { return std::string(info.param.name); });

// Consecutive files (in name order) of the directory named by HRW_PATCH_DIR, as
// releases.
TEST(EnsembleGeneratorDirectory, ConsecutiveFilesRoundTrip)
{
    const char *dir = std::getenv("HRW_PATCH_DIR");
    if (!dir)
        GTEST_SKIP() << "HRW_PATCH_DIR is not set";
    const std::vector<std::string> names = DirectoryEntries(dir);
    ASSERT_GE(names.size(), 2u) << dir;
    for (size_t i = 1; i < names.size(); ++i) {
        const std::string base = std::string(dir) + "/" + names[i - 1];
        const std::string target = std::string(dir) + "/" + names[i];
        CheckPatch(names[i - 1] + " -> " + names[i], ReadFileBytes(base), ReadFileBytes(target));
    }
}

struct Detection {
    const char *name;
    std::function<Bytes()> file;
    std::vector<FoundElement> expected; // offsets and lengths of a length 0 entry are the file's
};

class ElementDetectionTest : public ::testing::TestWithParam<Detection> { };

void PrintTo(const Detection &d, std::ostream *out)
{
    *out << d.name;
}

TEST_P(ElementDetectionTest, FindsImages)
{
    const Detection &d = GetParam();
    const Bytes file = d.file();
    const std::vector<FoundElement> found = FindEnsembleElements(file.data(), file.size());
    ASSERT_EQ(found.size(), d.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].kind, d.expected[i].kind) << i;
        EXPECT_EQ(found[i].offset, d.expected[i].offset) << i;
        EXPECT_EQ(found[i].length, d.expected[i].length ? d.expected[i].length : uint32_t(file.size())) << i;
    }
}

const uint32_t kMacho32 = uint32_t(Macho(false, 0).size());
const uint32_t kMacho64 = uint32_t(Macho(true, 0).size());
const uint32_t kPe64 = uint32_t(Pe(true, 0).size());

const Detection kDetections[] = {
    {"whole_pe32", [] { return Pe(false, 0); }, {{EXE_WIN_32_X86, 0, 0}}},
    {"whole_elf64", [] { return Fixture("elf/x64_pie"); }, {{EXE_ELF_64_X64, 0, 0}}},
    {"universal", [] { return Universal(Macho(false, 0), Macho(true, 0)); },
        {{EXE_MACHO_X86, 0x1000, kMacho32}, {EXE_MACHO_X64, 0x1000 + ((kMacho32 + 0xFFF) & ~0xFFFu), kMacho64}}},
    {"embedded_two",
        [] {
            return Concat({SampleText(3000, 1), Pe(true, 0), SampleText(100, 2), Macho(false, 0)});
        },
        {{EXE_WIN_32_X64, 3000, kPe64}, {EXE_MACHO_X86, 3100 + kPe64, kMacho32}}},
    {"text", [] { return SampleText(4000, 9); }, {}},
};

INSTANTIATE_TEST_SUITE_P(Files, ElementDetectionTest, ::testing::ValuesIn(kDetections),
    [](const ::testing::TestParamInfo<Detection> &info) { return std::string(info.param.name); });

// A new label below all others shifts the plain numbering of every later label; the
// aligned numbering keeps the base's indexes, so the element correction stays small.
TEST(LabelAlignment, NewLabelKeepsOtherIndexes)
{
    for (bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64);
        const Bytes base = hrwtest::BuildPe(hrwtest::StandardPe(pe64, ManyCallsCode(0x1000, 0)));
        const Bytes target = hrwtest::BuildPe(hrwtest::StandardPe(pe64, ManyCallsCode(0x1000, 1, true)));
        const Bytes aligned = Generate(base, target);
        ASSERT_GT(ElementCount(aligned), 0u);
        Bytes output;
        ASSERT_EQ(ApplyPatchBytes(base, aligned, &output), STATUS_OK);
        EXPECT_TRUE(output == target);

        const std::vector<EnsembleElement> plain = PairEnsembleElements(
            FindEnsembleElements(base.data(), base.size()), FindEnsembleElements(target.data(), target.size()));
        ASSERT_EQ(plain.size(), 1u);
        ByteSink plainPatch;
        ASSERT_EQ(WriteEnsemblePatch(ByteSource(base.data(), base.size()), ByteSource(target.data(), target.size()),
                                     plain, &plainPatch),
                  STATUS_OK);
        EXPECT_LT(aligned.size(), plainPatch.length());
    }
}

// A program of rel32 references to the labels at the given addresses, in order.
std::unique_ptr<DisassembledProgram> ReferencesTo(const std::vector<uint32_t> &targets, int revision = 1)
{
    std::unique_ptr<DisassembledProgram> program(new DisassembledProgram(EXE_WIN_32_X86));
    program->setRevision(revision);
    for (uint32_t rva : targets) {
        Label *label = program->Rel32LabelFor(rva);
        EXPECT_TRUE(label && program->PutRel32(label));
    }
    program->NumberLabels();
    return program;
}

// A release that drops the code referring to one routine (500) and adds code referring to
// a new one in its place (550), one below every other (50) and one above (1100): shared
// labels keep their indexes, the new one in the middle takes the dropped one's index, so
// the address table stays ascending, and the others follow the base's.
TEST(LabelAlignment, UnmatchedLabelsFillFreedIndexes)
{
    std::mt19937 random(7);
    const std::vector<uint32_t> shared = {100, 200, 300, 400, 600, 700, 800, 900, 1000};
    std::vector<uint32_t> before, after;
    for (int i = 0; i < 200; ++i) {
        before.push_back(shared[random() % shared.size()]);
        after.push_back(shared[random() % shared.size()]);
    }
    std::vector<uint32_t> baseTargets = before, newTargets = before;
    baseTargets.insert(baseTargets.end(), {500, 500, 300, 500});
    newTargets.insert(newTargets.end(), {550, 50, 550, 1100});
    baseTargets.insert(baseTargets.end(), after.begin(), after.end());
    newTargets.insert(newTargets.end(), after.begin(), after.end());

    const std::unique_ptr<DisassembledProgram> base = ReferencesTo(baseTargets), now = ReferencesTo(newTargets);
    const LabelNumbering numbering = AlignLabels(*base, *now);
    EXPECT_TRUE(numbering.abs32Indexes.empty());
    const std::map<uint32_t, int32_t> expected = {{50, 10},  {100, 0}, {200, 1}, {300, 2},  {400, 3},  {550, 4},
                                                  {600, 5},  {700, 6}, {800, 7}, {900, 8}, {1000, 9}, {1100, 11}};
    EXPECT_EQ(numbering.rel32Indexes, expected);
}

// A release that inserts 8 bytes and a new label (320) early in a routine whose own labels
// (400 to 600, now 408 to 608) match none of the base's by their references, which come
// after a reference that matches otherwise. The first revision gives the gap's free indexes
// in address order, so the new label takes the first and every label after it its
// neighbour's; the second numbers the labels at the same distance from the matched label
// after the gap (700, now 708) as their base labels, and the new one past the base's end.
TEST(LabelAlignment, SecondRevisionNumbersAGapByDistance)
{
    std::mt19937 random(11);
    const std::vector<uint32_t> shared = {100, 200, 300, 700, 800, 900, 1000};
    const auto moved = [](uint32_t rva) { return rva > 310 ? rva + 8 : rva; };
    std::vector<uint32_t> baseTargets, newTargets;
    for (int i = 0; i < 200; ++i) {
        const uint32_t target = shared[random() % shared.size()];
        baseTargets.push_back(target);
        newTargets.push_back(moved(target));
    }
    baseTargets.insert(baseTargets.end(), {100, 400, 450, 500, 600});
    newTargets.insert(newTargets.end(), {200, 320, 408, 458, 508, 608});

    std::map<uint32_t, int32_t> expected = {{100, 0}, {200, 1}, {300, 2}, {708, 7}, {808, 8}, {908, 9}, {1008, 10}};
    struct Case
    {
        int revision;
        std::map<uint32_t, int32_t> gap;
    };
    const Case cases[] = {
        {1, {{320, 3}, {408, 4}, {458, 5}, {508, 6}, {608, 11}}},
        {2, {{320, 11}, {408, 3}, {458, 4}, {508, 5}, {608, 6}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("revision " + std::to_string(c.revision));
        const std::unique_ptr<DisassembledProgram> base = ReferencesTo(baseTargets, c.revision),
                                                   now = ReferencesTo(newTargets, c.revision);
        std::map<uint32_t, int32_t> want = expected;
        want.insert(c.gap.begin(), c.gap.end());
        EXPECT_EQ(AlignLabels(*base, *now).rel32Indexes, want);
    }
}

// Programs of references to routines 0 to n - 1 at base + 16 * routine, in the given order,
// built for the given revision.
std::unique_ptr<DisassembledProgram> Calls(const std::vector<uint32_t> &routines, uint32_t base, int revision)
{
    std::unique_ptr<DisassembledProgram> program(new DisassembledProgram(EXE_WIN_32_X86));
    program->setRevision(revision);
    for (uint32_t routine : routines) {
        Label *label = program->Rel32LabelFor(base + 16 * routine);
        EXPECT_TRUE(label && program->PutRel32(label));
    }
    program->NumberLabels();
    return program;
}

// A large program and its next release, which moved every routine and changed the calls here
// and there: how many of the new release's routines take a base index, and how many of those
// the index of another routine. In a program this size many short windows of references are
// unique by chance in both releases; the second revision's alignment anchors on long windows
// first and so matches more routines, and wrongly fewer.
TEST(LabelAlignment, LongWindowsFirstMatchMoreAndWrongLess)
{
    struct Result
    {
        size_t matched = 0, wrong = 0;
    };
    const auto align = [](uint32_t seed, int revision) {
        std::mt19937 random(seed);
        constexpr uint32_t kRoutines = 4000;
        std::vector<uint32_t> before;
        uint32_t at = 0;
        for (int i = 0; i < 60000; ++i) {
            // Calls mostly go to routines nearby, now and then anywhere.
            at = random() % 8 == 0 ? random() % kRoutines : (at + kRoutines + random() % 17 - 8) % kRoutines;
            before.push_back(at);
        }
        std::vector<uint32_t> after;
        for (size_t i = 0; i < before.size(); ++i) {
            const uint32_t edit = random() % 40;
            if (edit == 0)
                continue; // a call removed
            if (edit == 1)
                after.push_back(random() % kRoutines); // a call added
            after.push_back(before[i]);
        }
        const std::unique_ptr<DisassembledProgram> base = Calls(before, 0x1000, revision);
        const std::unique_ptr<DisassembledProgram> now = Calls(after, 0x1008, revision);
        const LabelNumbering numbering = AlignLabels(*base, *now);
        std::map<int32_t, uint32_t> routineOfIndex;
        for (const auto &entry : base->rel32Labels())
            routineOfIndex[entry.second->m_Index] = (entry.first - 0x1000) / 16;
        Result result;
        for (const auto &entry : numbering.rel32Indexes) {
            const auto routine = routineOfIndex.find(entry.second);
            if (routine == routineOfIndex.end())
                continue;
            ++result.matched;
            result.wrong += routine->second != (entry.first - 0x1008) / 16;
        }
        return result;
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Result first = align(seed, 1), second = align(seed, 2);
        EXPECT_GT(second.matched, first.matched);
        EXPECT_LT(2 * second.wrong, first.wrong) << first.wrong << " against " << second.wrong;
    }
}

TEST(ElementPairing, SameKindByOrderThenSize)
{
    const std::vector<FoundElement> base = {
        {EXE_ELF_64_X64, 0, 100}, {EXE_WIN_32_X86, 100, 50}, {EXE_ELF_64_X64, 200, 300}, {EXE_MACHO_X86, 600, 10}};
    const std::vector<FoundElement> now = {
        {EXE_WIN_32_X86, 0, 60}, {EXE_ELF_64_X64, 60, 110}, {EXE_ELF_64_X64, 170, 290}, {EXE_WIN_32_X64, 460, 10}};
    const std::vector<EnsembleElement> pairs = PairEnsembleElements(base, now);
    ASSERT_EQ(pairs.size(), 3u); // the x64 PE has no base of its kind
    EXPECT_EQ(pairs[0].kind, EXE_WIN_32_X86);
    EXPECT_EQ(pairs[0].baseOffset, 100u);
    EXPECT_EQ(pairs[0].newOffset, 0u);
    EXPECT_EQ(pairs[1].baseOffset, 0u);
    EXPECT_EQ(pairs[1].newOffset, 60u);
    EXPECT_EQ(pairs[2].baseOffset, 200u);
    EXPECT_EQ(pairs[2].baseLength, 300u);
    EXPECT_EQ(pairs[2].newLength, 290u);
}

} // namespace
