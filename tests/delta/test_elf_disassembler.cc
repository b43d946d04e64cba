// The ELF disassemblers on crafted images: header checks, the rel32 scanners, abs32
// collection, the relocation-table markers, the rel32 labels made in bulk and the program
// made with only the labels trimming keeps.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delta/apply/transformationpatcher.h"
#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/disassemblerelf32.h"
#include "delta/executable/disassemblerelf64.h"
#include "support/elf_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/roundtrip.h"

namespace delta {
namespace {

using testing::AppendU32;
using testing::ElfBuilder;
using testing::PutU16;
using testing::PutU32;
using testing::PutU64;
using Bytes = std::vector<uint8_t>;

// The values are the ELF e_machine codes for 80386, ARM and x86-64. ElfBuilder takes the file
// class as a separate argument, so a test can pair a machine with the wrong class on purpose, such
// as kX64 in a 32-bit header.
constexpr uint16_t kX86 = 3, kArm = 40, kX64 = 62;

// Taking an initializer list of vectors lets opcode bytes, Le32 words and filler be written in one
// expression. For example, Concat({{0xE8}, Le32(0x10), Bytes(16, 0x90)}) yields 1 + 4 + 16 = 21
// bytes.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Returns a fresh vector so that a displacement or relocation word can be nested inside Concat.
// Le32(0x10) is the four bytes 10 00 00 00.
Bytes Le32(uint32_t value)
{
    Bytes out;
    AppendU32(&out, value);
    return out;
}

// A disassembler and the program it built from an image.
template <class D> struct Disassembly
{
    // BuildProgram runs only after CheckHeaders has accepted the image, so asserting `built`
    // covers both steps. The disassembler gets just a pointer and a length, and the tests compare
    // instruction byte pointers with it, so the image has to outlive this object.
    explicit Disassembly(const Bytes &image)
        : disassembler(image.data(), image.size())
    {
        accepted = disassembler.CheckHeaders();
        if (accepted)
            built = disassembler.BuildProgram(&program);
    }
    D disassembler;
    // A throwaway disassembler over an empty image is made just to ask for its kind, so kind()
    // must not depend on the headers having been read.
    DisassembledProgram program {D(nullptr, 0).kind()};
    bool accepted = false;
    bool built = false;

    // Reads the scanner's own list, not the program, and keeps its order. Comparing the result
    // with an expected vector therefore checks the order of the references as well as their
    // addresses.
    std::vector<uint32_t> Rel32Rvas() const
    {
        std::vector<uint32_t> rvas;
        for (const auto &rel32 : disassembler.rel32Rvas())
            rvas.push_back(rel32.rva());
        return rvas;
    }
    // The comparison adds 1 for an instruction of the wanted kind and 0 otherwise.
    size_t Count(InstructionKind kind) const
    {
        size_t n = 0;
        for (const Instruction &insn : program.instructions())
            n += insn.kind() == kind;
        return n;
    }
};

// Header checks

struct HeaderCase
{
    // Used as the suffix of the generated test name, so it has to be unique within the suite and
    // made of characters gtest accepts there.
    const char *name;
    bool is64;
    // Receives a complete, valid image and spoils one thing in place. It may also shorten the
    // vector.
    std::function<void(Bytes *)> mutate;
    // Null means that the image must be accepted and failureReason() must be an empty string.
    const char *reason;
};

class ElfHeaderTest : public ::testing::TestWithParam<HeaderCase>
{ };

// Each spoiled image is judged twice: by the disassembler of its class, which gives the exact
// reason, and by DetectImageType, which only reports the status. Both must agree on whether the
// image is acceptable.
TEST_P(ElfHeaderTest, RejectsWithReason)
{
    const HeaderCase &c = GetParam();
    ElfBuilder builder(c.is64, c.is64 ? kX64 : kX86);
    builder.AddSection(1, Bytes(16, 0x90));
    Bytes image = builder.Build();
    c.mutate(&image);

    if (c.is64) {
        DisassemblerElf64X64 d(image.data(), image.size());
        EXPECT_EQ(d.CheckHeaders(), c.reason == nullptr);
        EXPECT_STREQ(d.failureReason(), c.reason ? c.reason : "");
    } else {
        DisassemblerElf32X86 d(image.data(), image.size());
        EXPECT_EQ(d.CheckHeaders(), c.reason == nullptr);
        EXPECT_STREQ(d.failureReason(), c.reason ? c.reason : "");
    }
    // Output arguments for the call below. Only the returned status is checked here; the length
    // and kind have tests of their own.
    ExecutableType kind;
    size_t length;
    EXPECT_EQ(
        DetectImageType(image.data(), image.size(), &kind, &length), c.reason ? STATUS_UNKNOWN_EXECUTABLE : STATUS_OK);
}

void Nothing(Bytes *)
{ }
// An ELF32 header is 52 bytes long, so this image is one byte short of it.
void Truncate51(Bytes *b)
{
    b->resize(51);
}
// An ELF64 header is 64 bytes long, so this is again one byte short.
void Truncate63(Bytes *b)
{
    b->resize(63);
}
// Turns the last byte of the 7F 45 4C 46 signature from 'F' into 'G', which shows that all four
// bytes have to be compared.
void BadMagic(Bytes *b)
{
    (*b)[3] = 'G';
}
// e_type is at offset 16 in both classes. The value 1 is ET_REL, an object file.
void Relocatable(Bytes *b)
{
    PutU16(b, 16, 1);
}
// The value 4 is ET_CORE, which no loader runs as a program.
void CoreFile(Bytes *b)
{
    PutU16(b, 16, 4);
}
// e_machine is at offset 18. This puts the x86-64 code in a 32-bit header.
void Machine62(Bytes *b)
{
    PutU16(b, 18, 62);
}
// The reverse of Machine62: the 80386 code in a 64-bit header.
void Machine3(Bytes *b)
{
    PutU16(b, 18, 3);
}
// e_version is at offset 20, and 1 is the only current version of the format.
void Version2(Bytes *b)
{
    PutU32(b, 20, 2);
}
// e_shentsize is at offset 46 in ELF32. A section header there takes 40 bytes, so 41 is off by
// one.
void Shentsize32(Bytes *b)
{
    PutU16(b, 46, 41);
}
// In ELF64 the field is at offset 58 and has to be 64. The value written is the ELF32 size.
void Shentsize64(Bytes *b)
{
    PutU16(b, 58, 40);
}
// Sets e_shoff to the image size. That is the first offset with no byte behind it, so it tests the
// exact edge of the range check.
void Shoff32AtEnd(Bytes *b)
{
    PutU32(b, 32, uint32_t(b->size()));
}
// e_shnum is at offset 48. With a valid start, 200 headers of 40 bytes need 8000 bytes, so it is
// the end of the table that leaves the image.
void Shnum32TooMany(Bytes *b)
{
    PutU16(b, 48, 200);
}
// The same edge as for the section table, with e_phoff at offset 28.
void Phoff32AtEnd(Bytes *b)
{
    PutU32(b, 28, uint32_t(b->size()));
}
// e_phnum is at offset 44. 0xFFFF entries of 32 bytes come to 2097120 bytes, far more than the
// image holds.
void Phnum32TooMany(Bytes *b)
{
    PutU16(b, 44, 0xFFFF);
}
// The low 32 bits of this e_shoff are 64, a plausible offset. A check that cut the value to 32
// bits would let it through, so the comparison has to use all 64.
void Shoff64High(Bytes *b)
{
    PutU64(b, 40, 0x100000000ull | 64);
}
// Applies the same high-word pattern to e_phoff, at offset 32 in ELF64.
void Phoff64High(Bytes *b)
{
    PutU64(b, 32, 0x100000000ull | 64);
}
// e_shnum is at offset 60 in ELF64, and 100 headers of 64 bytes need 6400 bytes.
void Shnum64TooMany(Bytes *b)
{
    PutU16(b, 60, 100);
}
// e_phnum is at offset 56 in ELF64, and 1000 entries of 56 bytes need 56000 bytes.
void Phnum64TooMany(Bytes *b)
{
    PutU16(b, 56, 1000);
}
// e_shstrndx is at offset 50 in ELF32.
void StrndxPastTable(Bytes *b)
{
    PutU16(b, 50, 99);
}

// The reasons are compared as whole strings, so a message reworded in the disassembler has to be
// changed here too. The "table offset" cases move the start of a table, while the plain "table"
// cases leave the start alone and enlarge the count.
INSTANTIATE_TEST_SUITE_P(Headers, ElfHeaderTest,
    ::testing::Values(HeaderCase {"Valid32", false, Nothing, nullptr}, HeaderCase {"Valid64", true, Nothing, nullptr},
        HeaderCase {"Bytes51", false, Truncate51, "Too small"}, HeaderCase {"Bytes63", true, Truncate63, "Too small"},
        HeaderCase {"Magic", false, BadMagic, "No Magic Number"},
        HeaderCase {"Relocatable", false, Relocatable, "Not an executable file or shared library"},
        HeaderCase {"Core64", true, CoreFile, "Not an executable file or shared library"},
        HeaderCase {"Machine", false, Machine62, "Not a supported architecture"},
        HeaderCase {"Machine64", true, Machine3, "Not a supported architecture"},
        HeaderCase {"Version", false, Version2, "Unknown file version"},
        HeaderCase {"Shentsize", false, Shentsize32, "Unexpected section header size"},
        HeaderCase {"Shentsize64", true, Shentsize64, "Unexpected section header size"},
        HeaderCase {"ShoffAtEnd", false, Shoff32AtEnd, "Out of bounds section header table offset"},
        HeaderCase {"ShnumTooMany", false, Shnum32TooMany, "Out of bounds section header table"},
        HeaderCase {"PhoffAtEnd", false, Phoff32AtEnd, "Out of bounds program header table offset"},
        HeaderCase {"PhnumTooMany", false, Phnum32TooMany, "Out of bounds program header table"},
        HeaderCase {"Shoff64High", true, Shoff64High, "Out of bounds section header table offset"},
        HeaderCase {"Phoff64High", true, Phoff64High, "Out of bounds program header table offset"},
        HeaderCase {"Shnum64TooMany", true, Shnum64TooMany, "Out of bounds section header table"},
        HeaderCase {"Phnum64TooMany", true, Phnum64TooMany, "Out of bounds program header table"},
        // The name table is never used for output, so a bad index is tolerated.
        HeaderCase {"StrndxPastTable", false, StrndxPastTable, nullptr}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

TEST(ElfHeaders, LengthIsClampedToWhatTheHeadersDescribe)
{
    ElfBuilder builder(false, kX86);
    builder.AddSection(1, Bytes(40, 0x90));
    Bytes image = builder.Build();
    // The size the builder gave the image is the one its headers account for. Bytes added after
    // this point belong to no header and must not be counted.
    const size_t real = image.size();
    image.resize(real + 100, 0xCC); // e.g. data appended after the image
    ExecutableType kind;
    size_t length;
    ASSERT_EQ(DetectImageType(image.data(), image.size(), &kind, &length), STATUS_OK);
    EXPECT_EQ(kind, EXE_ELF_32_X86);
    EXPECT_EQ(length, real);
}

TEST(ElfHeaders, EachArchitectureGoesToItsOwnDisassembler)
{
    // The last two entries cross class and machine. Each value is valid alone, but the pair has no
    // disassembler, so the kind must be EXE_UNKNOWN.
    const struct
    {
        bool is64;
        uint16_t machine;
        ExecutableType kind;
    } cases[] = {{false, kX86, EXE_ELF_32_X86}, {false, kArm, EXE_ELF_32_ARM}, {true, kX64, EXE_ELF_64_X64},
        {false, kX64, EXE_UNKNOWN}, {true, kX86, EXE_UNKNOWN}};
    for (const auto &c : cases) {
        ElfBuilder builder(c.is64, c.machine);
        builder.AddSection(1, Bytes(8, 0));
        const Bytes image = builder.Build();
        ExecutableType kind;
        size_t length;
        // The status is not looked at, and `kind` starts without a value. The check below
        // therefore also requires that the kind is written when the image is refused.
        DetectImageType(image.data(), image.size(), &kind, &length);
        EXPECT_EQ(kind, c.kind) << c.machine << (c.is64 ? " 64" : " 32");
    }
}

// A section outside the image must fail the build, never be read.
TEST(ElfHeaders, SectionBeyondTheImageFailsTheBuild)
{
    ElfBuilder builder(false, kX86);
    const uint64_t code = builder.AddSection(1, Bytes(32, 0xE8));
    Bytes image = builder.Build();
    // The section header table ends the image, so size - 40 is the start of the last ELF32 header
    // and + 20 is its sh_size field. The file header stays valid, which is why the failure
    // expected is one of disassembly and not of detection.
    PutU32(&image, image.size() - 40 + 20, 0x7FFFFFF0); // size of the last section
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(DisassembleExecutable(image.data(), image.size(), &program), STATUS_DISASSEMBLY_FAILED);
    (void)code;
}

// A no-bits section whose offset lies past the end of the file (as Go's linker writes
// them) adds nothing to the image: it disassembles to the same program as with the
// section at the file's end, which has always worked, and the image is rebuilt byte for
// byte, also when a section listed after it lies before it (Go's section name table).
// Any other section type that far out still fails the build.
TEST(ElfHeaders, NoBitsSectionPastTheEndIsClampedAtTheImageEnd)
{
    for (bool is64 : {false, true}) {
        for (bool namesAfter : {false, true}) {
            SCOPED_TRACE(std::to_string(is64) + (namesAfter ? " with names after" : ""));
            const auto build = [is64, namesAfter](uint32_t type, bool pastEnd) {
                ElfBuilder builder(is64, is64 ? kX64 : kX86);
                builder.AddSection(1, Bytes(32, 0x90));
                // Taken before any header is added, this is the offset at which the next section's
                // bytes will go. In the namesAfter case that is where the name table lands.
                const uint64_t end = builder.NextOffset();
                // AddHeader describes a range without adding bytes for it. With pastEnd the offset
                // is 64 KiB too far, and a name table added next comes later in the section table
                // yet earlier in the file.
                builder.AddHeader(type, pastEnd ? end + 0x10000 : end, 0x400);
                if (namesAfter)
                    builder.AddSection(3, Bytes {0, '.', 'b', 's', 's', 0, '.', 't', 'e', 'x', 't', 0});
                return builder.Build();
            };
            const Bytes atEnd = build(ELF_SHT_NOBITS, false);
            const Bytes pastEnd = build(ELF_SHT_NOBITS, true);
            const auto before = delta::testing::RunRoundTrip(atEnd);
            const auto after = delta::testing::RunRoundTrip(pastEnd);
            ASSERT_TRUE(before.ok()) << before.failedStep;
            ASSERT_TRUE(after.ok()) << after.failedStep;
            EXPECT_TRUE(before.Reproduces(atEnd));
            EXPECT_TRUE(after.Reproduces(pastEnd));
            // The two images differ only in the sh_offset of the no-bits header, so clamping that
            // offset has to give the same number of instructions and the same output size.
            EXPECT_EQ(after.instructions, before.instructions);
            EXPECT_EQ(after.assembled.size(), before.assembled.size());

            // Type 1 is SHT_PROGBITS, which claims real file bytes, so clamping it would hide a
            // damaged image.
            const Bytes other = build(1, true);
            std::unique_ptr<DisassembledProgram> program;
            EXPECT_EQ(DisassembleExecutable(other.data(), other.size(), &program), STATUS_DISASSEMBLY_FAILED);
        }
    }
}

// x86 scanning

struct ScanCase
{
    const char *name;
    Bytes code;
    // For x86 and x64 a reference is recorded at its 4-byte displacement, not at its opcode: 1 for
    // a call starting at offset 0, and 2 for a two-byte opcode there.
    std::vector<uint32_t> fieldOffsets; // from the section start
};

class X86ScanTest : public ::testing::TestWithParam<ScanCase>
{ };

TEST_P(X86ScanTest, FindsReferences)
{
    const ScanCase &c = GetParam();
    ElfBuilder builder(false, kX86);
    // The returned value serves both as the section's file position and as its address, because
    // the builder's default mapping makes the two equal. That is why the expected addresses are
    // simply this value plus the field offset.
    const uint64_t code = builder.AddSection(1, c.code);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf32X86> d(image);
    ASSERT_TRUE(d.built);
    std::vector<uint32_t> expected;
    for (uint32_t offset : c.fieldOffsets)
        expected.push_back(uint32_t(code + offset));
    EXPECT_EQ(d.Rel32Rvas(), expected);
    EXPECT_EQ(d.Count(INSN_REL32), expected.size());
    EXPECT_TRUE(testing::RunRoundTrip(image).Reproduces(image));
}

// A target is the displacement plus the address after the field. "Call" reaches 1 + 4 + 16 = 21,
// the end of its 21-byte section, and "Jmp" reaches 6 - 16 = -10, before its section; both count
// because only the load segment matters. In "RetryAfterOneByte" the first E8 reads the
// displacement E8 08 00 00, or 2280, and lands outside. The second reads 8 and lands at 14.
// "TooShortAtSectionEnd" leaves three bytes where a displacement needs four.
INSTANTIATE_TEST_SUITE_P(Code, X86ScanTest,
    ::testing::Values(ScanCase {"Call", Concat({{0xE8}, Le32(0x10), Bytes(16, 0x90)}), {1}},
        ScanCase {"Jmp", Concat({{0x90, 0xE9}, Le32(0xFFFFFFF0), Bytes(8, 0x90)}), {2}},
        ScanCase {"Jne", Concat({{0x0F, 0x85}, Le32(4), Bytes(8, 0x90)}), {2}},
        ScanCase {"JpIsNotAReference", Concat({{0x0F, 0x8A}, Le32(4), Bytes(8, 0x90)}), {}},
        ScanCase {"JnpIsNotAReference", Concat({{0x0F, 0x8B}, Le32(4), Bytes(8, 0x90)}), {}},
        ScanCase {"CallOutsideEveryLoadSegment", Concat({{0xE8}, Le32(0x100000), Bytes(8, 0x90)}), {}},
        // A rejected candidate moves on by one byte only: the E8 inside is found.
        ScanCase {"RetryAfterOneByte", Concat({{0xE8, 0xE8}, Le32(0x8), {0, 0, 0}, Bytes(8, 0x90)}), {2}},
        ScanCase {"TooShortAtSectionEnd", {0x90, 0x90, 0xE8, 0x00, 0x00, 0x00}, {}},
        ScanCase {"TwoCalls", Concat({{0xE8}, Le32(0), {0xE8}, Le32(0), Bytes(8, 0x90)}), {1, 6}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// Shares ScanCase with the x86 suite but needs its own fixture class, so that the two lists of
// cases are run only against the scanner they were written for.
class X64ScanTest : public ::testing::TestWithParam<ScanCase>
{ };

TEST_P(X64ScanTest, FindsReferences)
{
    const ScanCase &c = GetParam();
    ElfBuilder builder(true, kX64);
    const uint64_t code = builder.AddSection(1, c.code);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf64X64> d(image);
    ASSERT_TRUE(d.built);
    std::vector<uint32_t> expected;
    for (uint32_t offset : c.fieldOffsets)
        expected.push_back(uint32_t(code + offset));
    EXPECT_EQ(d.Rel32Rvas(), expected);
    EXPECT_TRUE(testing::RunRoundTrip(image).Reproduces(image));
}

// ModRM decides the mov and lea cases. With mod 00 and r/m 101, as in 05 and 0D, the operand is
// RIP-relative and its displacement starts at offset 3. 45 has mod 01, which means rbp plus an
// 8-bit displacement, so it is no reference. In "MovNeedsSevenBytes" the instruction begins at
// offset 1 of 7 bytes and has only six left.
INSTANTIATE_TEST_SUITE_P(Code, X64ScanTest,
    ::testing::Values(ScanCase {"MovRipRelative", Concat({{0x48, 0x8B, 0x05}, Le32(0x10), Bytes(16, 0x90)}), {3}},
        ScanCase {"LeaRcxRipRelative", Concat({{0x48, 0x8D, 0x0D}, Le32(0), Bytes(8, 0x90)}), {3}},
        ScanCase {"MovR8RipRelative", Concat({{0x49, 0x8B, 0x05}, Le32(0), Bytes(8, 0x90)}), {3}},
        ScanCase {"MovBaseDisp8IsNot", Concat({{0x48, 0x8B, 0x45}, Le32(0), Bytes(8, 0x90)}), {}},
        ScanCase {"CallIndirect", Concat({{0xFF, 0x15}, Le32(0), Bytes(8, 0x90)}), {2}},
        ScanCase {"JmpIndirect", Concat({{0xFF, 0x25}, Le32(0), Bytes(8, 0x90)}), {2}},
        ScanCase {"Call", Concat({{0xE8}, Le32(0), Bytes(8, 0x90)}), {1}},
        ScanCase {"Je", Concat({{0x0F, 0x84}, Le32(0), Bytes(8, 0x90)}), {2}},
        ScanCase {"JpIsNot", Concat({{0x0F, 0x8A}, Le32(0), Bytes(8, 0x90)}), {}},
        ScanCase {"MovNeedsSevenBytes", {0x90, 0x48, 0x8B, 0x05, 0, 0, 0}, {}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

TEST(X64Scan, LoadSegmentAbove4GiBContainsNoTarget)
{
    ElfBuilder builder(true, kX64);
    builder.AddSection(1, Concat({{0xE8}, Le32(0), Bytes(8, 0x90)}));
    // Cut to 32 bits, this segment's address would be 0 and its range would take in the call's
    // target. The result must be empty because the 64-bit address is compared as it is.
    builder.AddSegment(1, 0, 0x100000000ull, 0x1000, 0x1000);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf64X64> d(image);
    ASSERT_TRUE(d.built);
    EXPECT_TRUE(d.Rel32Rvas().empty());
}

// Abs32 references and the x86 relocation table

// Data holding pointers at the given positions, and a REL section listing them.
struct RelocatedImage
{
    Bytes image;
    // Position of the data section, used both to patch the image and as the address written in the
    // relocations.
    uint64_t data = 0;
    // Position of the relocation section in the image, from which a test can work out where a
    // given entry lies.
    uint64_t rel = 0;
};

// `leading` holds raw offset and info pairs placed ahead of the four relocations that match the
// pointers. The pointers are spaced 8 bytes apart, so data + 4 is free for the jump slot, which is
// not an abs32 reference.
RelocatedImage X86WithRelocations(const std::vector<std::pair<uint32_t, uint32_t>> &leading, bool trailingPlt)
{
    ElfBuilder real(false, kX86);
    RelocatedImage r;
    r.data = real.AddSection(1, Bytes(32, 0));
    Bytes rel;
    for (const auto &entry : leading) {
        AppendU32(&rel, entry.first);
        AppendU32(&rel, entry.second);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // Type 8 is R_386_RELATIVE, the type collected as an abs32 reference. The symbol index in
        // the upper bits of the info word stays 0.
        AppendU32(&rel, uint32_t(r.data + 8 * i));
        AppendU32(&rel, 8);
    }
    if (trailingPlt) {
        AppendU32(&rel, uint32_t(r.data + 4));
        AppendU32(&rel, 7); // R_386_JUMP_SLOT
    }
    // Section type 9 is SHT_REL, and 8 is the size of one entry. The data section has to be added
    // first, since the entries contain its address. The pointer values are written only after
    // Build, straight into the finished bytes.
    r.rel = real.AddSection(9, rel, 8);
    r.image = real.Build();
    // The pointers point into the data itself, inside the load segment.
    for (uint32_t i = 0; i < 4; ++i)
        PutU32(&r.image, r.data + 8 * i, uint32_t(r.data + 16 + i));
    return r;
}

TEST(X86Relocations, MatchingTableBecomesOneMarker)
{
    const RelocatedImage r = X86WithRelocations({}, true);
    Disassembly<DisassemblerElf32X86> d(r.image);
    ASSERT_TRUE(d.built);
    // The table has five entries, but the jump slot is not collected, which leaves four.
    EXPECT_EQ(d.disassembler.abs32Rvas().size(), 4u);
    EXPECT_EQ(d.Count(INSN_ABS32), 4u);
    EXPECT_EQ(d.Count(INSN_ELF_RELOCS), 1u);
    // The second pointer, i = 1, holds data + 16 + 1, so a label has to exist at that address.
    EXPECT_EQ(d.program.abs32Labels().count(uint32_t(r.data + 17)), 1u);
    // The marker stands for the four matching entries; the fifth stays literal.
    const testing::RoundTrip trip = testing::RunRoundTrip(r.image);
    EXPECT_TRUE(trip.Reproduces(r.image)) << trip.DifferingBytes(r.image);
}

TEST(X86Relocations, OneDifferingEntryLeavesTheTableLiteral)
{
    // The extra entry comes first and has a type that is not collected. All four pointers are
    // still found, but the table no longer begins with the entries the marker would generate, so
    // none of it is replaced.
    const RelocatedImage r = X86WithRelocations({{0x10, 6}}, false);
    Disassembly<DisassemblerElf32X86> d(r.image);
    ASSERT_TRUE(d.built);
    EXPECT_EQ(d.Count(INSN_ABS32), 4u);
    EXPECT_EQ(d.Count(INSN_ELF_RELOCS), 0u);
    EXPECT_TRUE(testing::RunRoundTrip(r.image).Reproduces(r.image));
}

TEST(X86Relocations, OnlyRelocationsIntoCodeOrDataCount)
{
    ElfBuilder builder(false, kX86);
    const uint64_t data = builder.AddSection(1, Bytes(8, 0));
    const uint64_t array = builder.AddSection(14, Bytes(8, 0)); // init array
    Bytes rel;
    // The order is deliberately unsorted, and data + 4 comes before data. The list has to come out
    // ascending, and without the two addresses inside the init array.
    for (uint64_t at : {array, data + 4, data, array + 4}) {
        AppendU32(&rel, uint32_t(at));
        AppendU32(&rel, 8);
    }
    AppendU32(&rel, uint32_t(data));
    AppendU32(&rel, 1); // R_386_32: not taken
    AppendU32(&rel, 0x7FFFFF00); // no file offset
    AppendU32(&rel, 8);
    builder.AddSection(9, rel, 8);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf32X86> d(image);
    ASSERT_TRUE(d.built);
    ASSERT_EQ(d.disassembler.abs32Rvas().size(), 2u);
    EXPECT_EQ(d.disassembler.abs32Rvas()[0], uint32_t(data));
    EXPECT_EQ(d.disassembler.abs32Rvas()[1], uint32_t(data + 4));
    EXPECT_TRUE(testing::RunRoundTrip(image).Reproduces(image));
}

TEST(X86Relocations, ZeroEntrySizeIsAnEmptyTable)
{
    ElfBuilder builder(false, kX86);
    const uint64_t data = builder.AddSection(1, Bytes(8, 0));
    // The entry itself is a good R_386_RELATIVE one for `data`. Only the entry size of 0 keeps it
    // out, and the build still has to succeed.
    builder.AddSection(9, Concat({Le32(uint32_t(data)), Le32(8)}), 0);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf32X86> d(image);
    ASSERT_TRUE(d.built);
    EXPECT_TRUE(d.disassembler.abs32Rvas().empty());
}

// Headers over the data range, placed before it in the section table, decide what
// happens to the abs32 references inside.
TEST(X86Relocations, SectionTypesWithoutReferences)
{
    // The types are SHT_NOBITS, SHT_INIT_ARRAY and SHT_DYNAMIC. The first two drop both
    // references. The third logs its message but still keeps both, so a message alone does not
    // mean that a reference was lost.
    const struct
    {
        uint32_t type;
        const char *message;
        size_t abs32;
    } cases[] = {
        {8, "Skipping relocation entry for unsupported section: 8", 0},
        {14, "Skipping relocation entry for unsupported section: 14", 0},
        {6, "Relocation address in unrecognized ELF section: 6", 2},
    };
    for (const auto &c : cases) {
        ElfBuilder builder(false, kX86);
        const uint64_t data = builder.NextOffset();
        // This header covers the same 8 bytes as the real section added next. It comes first in
        // the table, so it is the one that decides the type found for those addresses.
        builder.AddHeader(c.type, data, 8);
        // Confirms that the section really landed at the offset promised by NextOffset. Otherwise
        // the two headers would not overlap and the case would test nothing.
        ASSERT_EQ(builder.AddSection(1, Bytes(8, 0)), data);
        // A leading entry of another type keeps the table literal.
        builder.AddSection(
            9, Concat({Le32(0), Le32(6), Le32(uint32_t(data)), Le32(8), Le32(uint32_t(data + 4)), Le32(8)}), 8);
        const Bytes image = builder.Build();
        // Has to exist before the disassembler, because the messages are logged while the program
        // is being built.
        LogCapture log;
        Disassembly<DisassemblerElf32X86> d(image);
        ASSERT_TRUE(d.built) << c.type;
        EXPECT_TRUE(log.Contains(LogLevel_DEBUG, c.message)) << c.type;
        EXPECT_EQ(d.Count(INSN_ABS32), c.abs32) << c.type;
        EXPECT_TRUE(testing::RunRoundTrip(image).Reproduces(image)) << c.type;
    }
}

// ARM

Bytes Thumb(std::initializer_list<uint16_t> halfwords)
{
    Bytes out;
    for (uint16_t h : halfwords) {
        // Low byte first: 0xF000 becomes 00 F0. A 32-bit Thumb instruction is two such halfwords
        // with the leading one first, which is not the same as a single Le32 word.
        out.push_back(uint8_t(h));
        out.push_back(uint8_t(h >> 8));
    }
    return out;
}

TEST(ArmScan, FindsEveryBranchTypeAndReassemblesIt)
{
    // bl, b.w, b<cond>.w, b (16-bit), b<cond> (16-bit), nops, then an ARM bl where
    // the scan's alternation allows a word-aligned ARM instruction.
    const Bytes code = Concat(
        {Thumb({0xF000, 0xF800, 0xF000, 0xB801, 0xF000, 0x8002, 0xE002, 0xD001, 0xBF00, 0xBF00, 0xBF00, 0xBF00}),
            Le32(0xEB000001), Thumb({0xBF00, 0xBF00, 0xBF00, 0xBF00})});
    ElfBuilder builder(false, kArm);
    const uint64_t start = builder.AddSection(1, code);
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf32ARM> d(image);
    ASSERT_TRUE(d.built);
    // The first three branches take 4 bytes and the next two take 2, which gives offsets 0, 4, 8,
    // 12 and 14. Four nops fill 16 to 23, so the ARM instruction is at 24. Unlike on x86, the
    // recorded address is that of the instruction itself.
    const std::vector<uint32_t> expected = {uint32_t(start), uint32_t(start + 4), uint32_t(start + 8),
        uint32_t(start + 12), uint32_t(start + 14), uint32_t(start + 24)};
    EXPECT_EQ(d.Rel32Rvas(), expected);
    EXPECT_EQ(d.Count(INSN_REL32_ARM), expected.size());
    // Untrimmed, every branch is assembled from its compressed op; trimmed (each
    // target is used once), every branch is literal again.
    for (bool trim : {false, true}) {
        const testing::RoundTrip trip = testing::RunRoundTrip(image.data(), image.size(), trim);
        EXPECT_EQ(trip.rel32References, trim ? 0u : expected.size());
        EXPECT_TRUE(trip.Reproduces(image)) << trip.failedStep << trip.DifferingBytes(image);
    }
}

TEST(ArmScan, BranchOutsideTheLoadSegmentsIsLiteral)
{
    ElfBuilder builder(false, kArm);
    // The low 24 bits are an offset in words: 0x100000 * 4 = 0x400000 bytes, counted from 8 bytes
    // past the instruction, as ARM branches are.
    builder.AddSection(1, Concat({Le32(0xEB100000), Thumb({0xBF00, 0xBF00})})); // bl +4 MiB
    const Bytes image = builder.Build();
    Disassembly<DisassemblerElf32ARM> d(image);
    ASSERT_TRUE(d.built);
    EXPECT_TRUE(d.Rel32Rvas().empty());
}

// An ARM REL section: `before` leading entries that are not abs32 relocations, the
// abs32 relocations of four pointers, then a jump slot.
RelocatedImage ArmWithRelocations(uint32_t before, int corrupt)
{
    ElfBuilder builder(false, kArm);
    RelocatedImage r;
    r.data = builder.AddSection(1, Bytes(32, 0));
    Bytes rel;
    for (uint32_t i = 0; i < before; ++i) {
        AppendU32(&rel, uint32_t(r.data + 2 + i));
        AppendU32(&rel, 21); // R_ARM_GLOB_DAT
    }
    for (int i = 0; i < 4; ++i) {
        AppendU32(&rel, uint32_t(r.data + 8 * i));
        AppendU32(&rel, i == corrupt ? 2 : 23);
    }
    AppendU32(&rel, uint32_t(r.data + 4));
    AppendU32(&rel, 22); // R_ARM_JUMP_SLOT
    r.rel = builder.AddSection(9, rel, 8);
    r.image = builder.Build();
    for (uint32_t i = 0; i < 4; ++i)
        PutU32(&r.image, r.data + 8 * i, uint32_t(r.data + 16 + i));
    return r;
}

TEST(ArmRelocations, LeadingEntriesStayAndMatchingOnesBecomeAMarker)
{
    // Two entries precede the matching ones here. On x86 a single leading entry keeps the whole
    // table literal, while the ARM marker may begin partway through the table.
    const RelocatedImage r = ArmWithRelocations(2, -1);
    Disassembly<DisassemblerElf32ARM> d(r.image);
    ASSERT_TRUE(d.built);
    EXPECT_EQ(d.Count(INSN_ELF_ARM_RELOCS), 1u);
    EXPECT_EQ(d.Count(INSN_ABS32), 4u);
    const testing::RoundTrip trip = testing::RunRoundTrip(r.image);
    EXPECT_TRUE(trip.Reproduces(r.image)) << trip.DifferingBytes(r.image);
}

// On a mismatch the format keeps only the entries after the mismatching one: the
// matched entries and the mismatching one are not part of the program. The final
// block diff of a patch restores them; the encoded form must drop them all the same.
TEST(ArmRelocations, MismatchDropsTheMatchedAndMismatchingEntries)
{
    // The table is one leading entry, two that match, the altered one, one more R_ARM_RELATIVE and
    // the jump slot. The mismatch thus comes after the matching has already begun.
    const RelocatedImage r = ArmWithRelocations(1, 2);
    Disassembly<DisassemblerElf32ARM> d(r.image);
    ASSERT_TRUE(d.built);
    EXPECT_EQ(d.Count(INSN_ELF_ARM_RELOCS), 0u);
    // abs32: the corrupted entry is not R_ARM_RELATIVE, so only three references.
    EXPECT_EQ(d.Count(INSN_ABS32), 3u);
    const testing::RoundTrip trip = testing::RunRoundTrip(r.image);
    // Only success is required, not an exact copy, because the assembled image is shorter than the
    // original by design.
    ASSERT_TRUE(trip.ok());
    // Entries 1 and 2 match, entry 3 does not: all three are dropped.
    EXPECT_EQ(trip.assembled.size(), r.image.size() - 3 * 8);
    // Everything up to the relocation section plus its one leading entry, 8 bytes, has to be
    // unchanged. After that point the bytes have moved up by 24, so a comparison at equal offsets
    // would be meaningless.
    const Bytes head(r.image.begin(), r.image.begin() + r.rel + 8);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), trip.assembled.begin()));
}

// Labels resolved in bulk

// The program rebuilt one instruction at a time, each reference's label looked up as it
// is put. A branch's target comes from the scan (its address plus its relative target),
// not from the label under test.
std::unique_ptr<DisassembledProgram> OneLookupAtATime(const DisassemblerElf &d, const DisassembledProgram &built)
{
    std::map<const uint8_t *, uint32_t> armTargets;
    for (const DisassemblerElf::TypedRVA &rel32 : d.rel32Rvas())
        armTargets[d.Rel32Bytes(rel32)] = rel32.rva() + d.Rel32Target(rel32);
    auto copy = std::make_unique<DisassembledProgram>(built.kind());
    for (const Instruction &insn : built.instructions()) {
        bool ok = false;
        switch (insn.kind()) {
        case INSN_ORIGIN:
            ok = copy->PutOrigin(insn.rva());
            break;
        case INSN_PE_RELOCS:
            ok = copy->PutPeRelocs();
            break;
        case INSN_ELF_RELOCS:
            ok = copy->PutElfRelocs();
            break;
        case INSN_ELF_ARM_RELOCS:
            ok = copy->PutElfArmRelocs();
            break;
        case INSN_BYTE:
            ok = copy->PutByte(uint8_t(insn.info()));
            break;
        case INSN_BYTES:
            ok = copy->PutBytes(insn.bytes(), insn.count());
            break;
        case INSN_REL32:
            ok = insn.label() && copy->PutRel32(copy->Rel32LabelFor(insn.label()->m_Rva));
            break;
        case INSN_ABS32:
            ok = insn.label() && copy->PutAbs32(copy->Abs32LabelFor(insn.label()->m_Rva));
            break;
        case INSN_REL32_ARM: {
            const auto target = armTargets.find(insn.bytes());
            ok = target != armTargets.end()
                && copy->PutRel32Arm(insn.compressedOp(), copy->Rel32LabelFor(target->second), insn.bytes(),
                                     insn.size());
            break;
        }
        }
        EXPECT_TRUE(ok) << "instruction of kind " << insn.kind();
    }
    copy->NumberLabels();
    return copy;
}

// Each program has its own label objects, so they are compared by content and not by pointer. Two
// null labels count as equal, and the first assertion returns before a lone null could be
// dereferenced.
void ExpectSameLabel(const Label *a, const Label *b, const std::string &where)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << where;
    if (!a)
        return;
    EXPECT_EQ(a->m_Rva, b->m_Rva) << where;
    EXPECT_EQ(a->m_Index, b->m_Index) << where;
    EXPECT_EQ(a->m_Count, b->m_Count) << where;
}

void ExpectSamePrograms(const DisassembledProgram &a, const DisassembledProgram &b, const std::string &stage)
{
    // An assertion, not an expectation, because the loop uses one index for both lists.
    ASSERT_EQ(a.instructions().size(), b.instructions().size()) << stage;
    for (uint32_t i = 0; i < a.instructions().size(); ++i) {
        const Instruction &x = a.instructions()[i];
        const Instruction &y = b.instructions()[i];
        const std::string where = stage + ", instruction " + std::to_string(i);
        // The meaning of the remaining fields depends on the kind, so comparing them after a
        // mismatch would only add noise.
        ASSERT_EQ(x.kind(), y.kind()) << where;
        EXPECT_EQ(x.info(), y.info()) << where;
        EXPECT_EQ(x.rva(), y.rva()) << where; // the count or size too
        // This compares pointers, not contents: both programs have to refer to the same place in
        // the same image.
        EXPECT_EQ(x.bytes(), y.bytes()) << where;
        ExpectSameLabel(x.label(), y.label(), where);
    }
    // The maps are compared entry by entry in their stored order, so a label that is present but
    // in another position also counts as a difference.
    for (bool rel32 : {true, false}) {
        const DisassembledProgram::LabelMap &x = rel32 ? a.rel32Labels() : a.abs32Labels();
        const DisassembledProgram::LabelMap &y = rel32 ? b.rel32Labels() : b.abs32Labels();
        ASSERT_EQ(x.size(), y.size()) << stage << (rel32 ? ", rel32" : ", abs32");
        for (uint32_t i = 0; i < x.size(); ++i) {
            const std::string where = stage + (rel32 ? ", rel32 label " : ", abs32 label ") + std::to_string(i);
            EXPECT_EQ(x.begin()[i].first, y.begin()[i].first) << where;
            ExpectSameLabel(x.begin()[i].second, y.begin()[i].second, where);
        }
    }
}

// Thumb code whose k-th target (k = 1..8) is branched to k times: around the count at
// which trimming keeps a label.
Bytes ArmImageWithTargetsUsedOneToEightTimes()
{
    ElfBuilder builder(false, kArm);
    const uint64_t start = builder.NextOffset();
    // 36 is 1 + 2 + ... + 8, the number of branches. At 2 bytes each they fill the first 72 bytes,
    // and the targets follow directly.
    constexpr uint32_t kBranches = 36, kTargets = 8;
    Bytes code;
    uint32_t at = uint32_t(start);
    for (uint32_t k = 1; k <= kTargets; ++k) {
        const uint32_t target = uint32_t(start) + 2 * kBranches + 2 * (k - 1);
        for (uint32_t n = 0; n < k; ++n, at += 2) {
            // The offset counts halfwords from 4 bytes past the branch. The first branch is at 0
            // with its target at 72, so (72 - 4) / 2 = 34 gives 0xE022. The last is at 70 with its
            // target at 86, which gives 6. All offsets are positive and small, so they fit the
            // 11-bit field without masking.
            const uint16_t branch = uint16_t(0xE000 | ((target - at - 4) / 2)); // b (16-bit)
            code.push_back(uint8_t(branch));
            code.push_back(uint8_t(branch >> 8));
        }
    }
    // One nop for each target, so that every target is an instruction of its own inside the
    // section, and four more after them.
    for (uint32_t i = 0; i < kTargets + 4; ++i) {
        code.push_back(0x00); // nop
        code.push_back(0xBF);
    }
    // The targets were worked out from NextOffset, so the section has to land there. This cannot
    // be an ASSERT, which needs a function returning void.
    EXPECT_EQ(builder.AddSection(1, code), start);
    return builder.Build();
}

struct BulkCase
{
    const char *name;
    // A function and not the bytes themselves, so the image is generated or read when the test
    // runs and not while the suite is being registered.
    std::function<Bytes()> image;
    // Selects the disassembler in the first test and tells the second whether a trimmed program is
    // expected.
    ExecutableType kind;
    // Rel32 labels left by trimming, when the case fixes it.
    int trimmedLabels;
};

class BulkLabelTest : public ::testing::TestWithParam<BulkCase>
{ };

// Compares the bulk result with the reference twice, before and after trimming. Labels that differ
// only in their counts could look alike at first and then be trimmed differently.
template <class D> void CheckBulkLabels(const BulkCase &c, const Bytes &image)
{
    Disassembly<D> d(image);
    ASSERT_TRUE(d.built) << c.name;
    // Has to be made before TrimLabels changes d.program, since the copy is replayed from those
    // instructions.
    std::unique_ptr<DisassembledProgram> reference = OneLookupAtATime(d.disassembler, d.program);
    // Without any branch the comparisons below would pass while testing nothing.
    ASSERT_GT(d.program.rel32Labels().size(), 0u) << "the case needs branches";
    ExpectSamePrograms(d.program, *reference, std::string(c.name) + " untrimmed");
    ASSERT_TRUE(TrimLabels(&d.program));
    ASSERT_TRUE(TrimLabels(reference.get()));
    ExpectSamePrograms(d.program, *reference, std::string(c.name) + " trimmed");
    // A negative value means that the number is not fixed for this image.
    if (c.trimmedLabels >= 0) {
        EXPECT_EQ(d.program.rel32Labels().size(), uint32_t(c.trimmedLabels));
    }
}

TEST_P(BulkLabelTest, GivesTheProgramOfOneLookupPerReference)
{
    const BulkCase &c = GetParam();
    const Bytes image = c.image();
    ASSERT_FALSE(image.empty());
    switch (c.kind) {
    case EXE_ELF_32_ARM:
        CheckBulkLabels<DisassemblerElf32ARM>(c, image);
        break;
    case EXE_ELF_32_X86:
        CheckBulkLabels<DisassemblerElf32X86>(c, image);
        break;
    default:
        CheckBulkLabels<DisassemblerElf64X64>(c, image);
        break;
    }
}

// The transformation's program, with only the labels trimming keeps, against the full
// program trimmed: the same labels (counts and indexes among all targets included), fewer
// instructions where branches were trimmed, and the same stored encoded program.
TEST_P(BulkLabelTest, TrimmedProgramEncodesAsTheFullProgramTrimmed)
{
    const BulkCase &c = GetParam();
    const Bytes image = c.image();
    ASSERT_FALSE(image.empty());
    std::unique_ptr<DisassembledProgram> full, trimmed;
    ASSERT_EQ(DisassembleExecutable(image.data(), image.size(), &full), STATUS_OK);
    ASSERT_EQ(DisassembleExecutable(image.data(), image.size(), &trimmed, DisassembledProgram::TRIMMED_LABELS),
              STATUS_OK);
    // Only ARM programs are made with the labels already trimmed. For x86 and x64 the flag has to
    // stay off, and the program is made in full even though trimming was asked for.
    EXPECT_EQ(trimmed->rel32Trimmed(), c.kind == EXE_ELF_32_ARM);
    // Both sizes are noted now because TrimLabels changes the full program in place.
    const uint32_t labelsFound = full->rel32Labels().size();
    const uint32_t fullInstructions = full->instructions().size();
    ASSERT_TRUE(TrimLabels(full.get()));
    // Trimming a program that was made trimmed must not remove anything more, so it can go through
    // the same step as a full one.
    ASSERT_TRUE(TrimLabels(trimmed.get()));

    const DisassembledProgram::LabelMap &kept = trimmed->rel32Labels();
    ASSERT_EQ(kept.size(), full->rel32Labels().size());
    for (uint32_t i = 0; i < kept.size(); ++i) {
        const std::string where = std::string(c.name) + ", rel32 label " + std::to_string(i);
        EXPECT_EQ(kept.begin()[i].first, full->rel32Labels().begin()[i].first) << where;
        ExpectSameLabel(kept.begin()[i].second, full->rel32Labels().begin()[i].second, where);
    }
    if (full->rel32Labels().size() < labelsFound) {
        EXPECT_LT(trimmed->instructions().size(), fullInstructions) << c.name;
    } else {
        EXPECT_EQ(trimmed->instructions().size(), fullInstructions) << c.name;
    }

    // What the applier stores for the element, against the full path.
    const testing::RoundTrip trip = testing::RunRoundTrip(image);
    ASSERT_TRUE(trip.ok()) << trip.failedStep;
    ByteSinkSet set;
    // Takes the shorter path from image to stored form in one call. The result has to match, byte
    // for byte, what the step-by-step round trip stored.
    ASSERT_EQ(TransformExecutable(image.data(), image.size(), &set), STATUS_OK);
    ByteSink serialised;
    ASSERT_TRUE(set.Serialize(&serialised));
    EXPECT_EQ(Bytes(serialised.data(), serialised.data() + serialised.length()), trip.serialised) << c.name;

    // And back to the image, the literal bytes read where the set holds them.
    ByteSourceSet sources;
    // The parsed set reads from `serialised`, which therefore has to stay alive and unchanged
    // until the image has been assembled.
    ASSERT_TRUE(sources.Parse(serialised.data(), serialised.length()));
    ByteSink assembled;
    ASSERT_EQ(ReformExecutable(&sources, &assembled), STATUS_OK);
    // The comparison is with the round trip's output and not with the image, because for an ARM
    // image the encoded form may leave out relocation entries.
    EXPECT_EQ(Bytes(assembled.data(), assembled.data() + assembled.length()), trip.assembled) << c.name;
}

// The targets used six to eight times keep the indexes 5 to 7 they have among all eight.
TEST(TrimmedLabels, KeptLabelsKeepTheirIndexesAmongAllTargets)
{
    const Bytes image = ArmImageWithTargetsUsedOneToEightTimes();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(DisassembleExecutable(image.data(), image.size(), &program, DisassembledProgram::TRIMMED_LABELS),
              STATUS_OK);
    // Six uses are enough to keep a label and five are not, so of the eight targets those with k =
    // 6, 7 and 8 remain. Their index is k - 1, with no renumbering after the others are gone.
    ASSERT_EQ(program->rel32Labels().size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(program->rel32Labels().begin()[i].second->m_Index, int32_t(5 + i));
        EXPECT_EQ(program->rel32Labels().begin()[i].second->m_Count, int32_t(6 + i));
    }
    // Counts the references, not the labels: 21 of the 36 branches still use a label.
    EXPECT_EQ(program->keptRel32References(), 6u + 7u + 8u);
}

// A dry run that met a reference other than an ARM branch (which no ARM disassembler puts)
// leaves the program to be made in full; one with ARM branches only does not.
TEST(TrimmedLabels, OnlyArmBranchesMakeATrimmedProgram)
{
    for (bool other : {false, true}) {
        // In this mode only the targets and their counts are gathered. The empty instruction list
        // checked below is what makes the dry run cheaper than a full program.
        DisassembledProgram dryRun(EXE_ELF_32_ARM, DisassembledProgram::REL32_TARGETS_ONLY);
        const uint8_t branch[2] = {0x00, 0xE0};
        // Six branches to 0x1000 just reach the count that keeps a label. The single one to
        // 0x1800, put after the loop, does not.
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(dryRun.PutRel32ArmTo(0x2000, 0x1000, branch, 2));
        }
        ASSERT_TRUE(dryRun.PutRel32ArmTo(0x2000, 0x1800, branch, 2));
        if (other) {
            ASSERT_TRUE(dryRun.PutRel32To(0x1000));
        }
        EXPECT_TRUE(dryRun.instructions().empty());

        DisassembledProgram program(EXE_ELF_32_ARM, DisassembledProgram::TRIMMED_LABELS);
        // Succeeds in both cases. That the program has to be made in full is told by
        // rel32Trimmed() being false and the label map being empty, not by a failure.
        ASSERT_TRUE(program.KeepLabelsTrimmingKeeps(&dryRun));
        EXPECT_EQ(program.rel32Trimmed(), !other) << other;
        EXPECT_EQ(program.rel32Labels().size(), other ? 0u : 1u) << other;
        if (other)
            continue;
        // The kept target's branch refers to its label; the other one's becomes its bytes.
        ASSERT_TRUE(program.PutRel32ArmTo(0x2000, 0x1000, branch, 2));
        ASSERT_TRUE(program.PutRel32ArmTo(0x2000, 0x1800, branch, 2));
        ASSERT_EQ(program.instructions().size(), 2u);
        EXPECT_EQ(program.instructions()[0].kind(), INSN_REL32_ARM);
        // The count is the 6 found in the dry run, although only one branch has been put into this
        // program.
        EXPECT_EQ(program.instructions()[0].label()->m_Count, 6);
        EXPECT_EQ(program.instructions()[1].kind(), INSN_BYTES);
        // Compares pointers: the literal refers to the caller's bytes, so they have to outlive the
        // program.
        EXPECT_EQ(program.instructions()[1].bytes(), branch);
    }
}

// Addresses in a program header that an earlier one overlaps map through the earlier one,
// whatever the order of the lookups.
TEST(ElfFileOffsets, EarlierProgramHeaderWinsInAnyLookupOrder)
{
    ElfBuilder builder(false, kX86);
    builder.AddSection(1, Bytes(0x1400, 0x90));
    // Maps addresses 0x1000 to 0x10FF to offsets from 0x40. The load segment added next covers the
    // same addresses with offset equal to address, so the result shows which header was used.
    builder.AddSegment(6, 0x40, 0x1000, 0x100, 0x100); // like a PT_PHDR inside the load segment
    builder.AddSegment(1, 0, 0, 0x1400, 0x1400);
    const Bytes image = builder.Build();
    DisassemblerElf32X86 d(image.data(), image.size());
    ASSERT_TRUE(d.CheckHeaders());
    // The lookups go back and forth between the two ranges, so a result remembered from the last
    // one must not be reused wrongly. 0x1010 gives 0x40 + 0x10 = 0x50, and 0x10FF gives 0x13F.
    // 0x1100, one past the first range, falls to the load segment and stays 0x1100.
    const std::vector<std::pair<uint32_t, uint64_t>> lookups = {
        {0xFF0, 0xFF0}, {0x1010, 0x50}, {0x1200, 0x1200}, {0x10FF, 0x13F}, {0x1100, 0x1100}, {0x1000, 0x40}, {0, 0}};
    for (const auto &lookup : lookups) {
        // Set to a value that none of the lookups expects, so a call that reports success without
        // writing the offset is noticed.
        uint64_t offset = UINT64_MAX;
        EXPECT_TRUE(d.Rel32FileOffset(DisassemblerElf::TypedRVA(lookup.first), &offset)) << lookup.first;
        EXPECT_EQ(offset, lookup.second) << lookup.first;
    }
    uint64_t offset;
    // The load segment is 0x1400 bytes long, so 0x13FF is its last address and this is the first
    // one with no file offset.
    EXPECT_FALSE(d.Rel32FileOffset(DisassemblerElf::TypedRVA(0x1400), &offset));
    EXPECT_FALSE(d.Rel32FileOffset(DisassemblerElf::TypedRVA(0x1010 + 0x10000), &offset));
}

// HRW_DELTA_FIXTURES has to be defined by the build as a string naming the directory that holds
// the fixtures.
Bytes Fixture(const char *file)
{
    return testing::ReadFileBytes(std::string(HRW_DELTA_FIXTURES) + "/elf/" + file);
}

// Each image runs through both tests of the suite. Only the generated one has a known number of
// kept labels, the 3 targets used at least six times; the others pass -1 and skip that check.
INSTANTIATE_TEST_SUITE_P(Images, BulkLabelTest,
    ::testing::Values(BulkCase {"generated_arm", ArmImageWithTargetsUsedOneToEightTimes, EXE_ELF_32_ARM, 3},
        BulkCase {"arm_thumb_pie", [] { return Fixture("arm_thumb_pie"); }, EXE_ELF_32_ARM, -1},
        BulkCase {"arm_lib", [] { return Fixture("arm_lib"); }, EXE_ELF_32_ARM, -1},
        BulkCase {"x86_pie", [] { return Fixture("x86_pie"); }, EXE_ELF_32_X86, -1},
        BulkCase {"x64_lib", [] { return Fixture("x64_lib"); }, EXE_ELF_64_X64, -1}),
    [](const ::testing::TestParamInfo<BulkCase> &info) { return std::string(info.param.name); });

// The encoding of a program several megabytes long tells what it has read, in steps through
// the image from its start, and encodes exactly as without being told: the streamed one
// (x86) and the one of a kept ARM program.
struct ReadCase
{
    const char *name;
    uint16_t machine;
};

class ElfEncodingReadTest : public ::testing::TestWithParam<ReadCase>
{ };

TEST_P(ElfEncodingReadTest, TellsWhatItHasRead)
{
    Bytes code(5u << 20, 0x90);
    if (GetParam().machine == kX86) {
        // A call every 16 bytes into the code, and stretches of plain bytes.
        for (size_t at = 0; at + 5 <= code.size(); at += 16) {
            code[at] = 0xE8;
            const uint32_t displacement = uint32_t(0x100 - (at % 0x10000) - 5);
            PutU32(&code, at + 1, displacement);
        }
    } else {
        // A BL every 32 bytes to an address near the start of its 4 KiB, among other
        // instructions.
        for (size_t at = 0; at + 4 <= code.size(); at += 4)
            PutU32(&code, at, 0xE1A00000); // mov r0, r0
        for (size_t at = 0; at + 4 <= code.size(); at += 32)
            PutU32(&code, at, 0xEB000000 | (uint32_t(int32_t(0x100 - int64_t(at % 0x1000) - 8) / 4) & 0xFFFFFF));
    }
    ElfBuilder builder(false, GetParam().machine);
    builder.AddSection(1, code);
    const Bytes image = builder.Build();

    ByteSinkSet plain, told;
    ASSERT_EQ(EncodeExecutable(image.data(), image.size(), &plain), STATUS_OK);
    std::vector<std::pair<const uint8_t *, size_t>> stretches;
    const std::function<void(const uint8_t *, size_t)> read = [&stretches](const uint8_t *bytes, size_t length) {
        stretches.emplace_back(bytes, length);
    };
    ASSERT_EQ(EncodeExecutable(image.data(), image.size(), &told, &read), STATUS_OK);
    ByteSink a, b;
    ASSERT_TRUE(plain.Serialize(&a) && told.Serialize(&b));
    EXPECT_EQ(Bytes(a.data(), a.data() + a.length()), Bytes(b.data(), b.data() + b.length()));

    ASSERT_GE(stretches.size(), 3u);
    const uint8_t *next = image.data();
    size_t covered = 0;
    for (const auto &stretch : stretches) {
        EXPECT_GE(stretch.first, next) << "in order, each once";
        EXPECT_GE(stretch.second, size_t(1) << 20);
        EXPECT_LE(stretch.first + stretch.second, image.data() + image.size());
        next = stretch.first + stretch.second;
        covered += stretch.second;
    }
    EXPECT_GE(covered, code.size() - (2u << 20)) << "all but the last step";
}

INSTANTIATE_TEST_SUITE_P(ElfEncoding, ElfEncodingReadTest,
                         ::testing::Values(ReadCase{"X86Streamed", kX86}, ReadCase{"ArmKept", kArm}),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace delta
