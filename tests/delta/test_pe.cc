// PE32 and PE32+ disassemblers: header check, relocations, the ".text" scanner and the
// emitted program, on crafted images and on images built by MinGW-w64.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delta/common/status.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/disassemblerpe.h"
#include "support/log_capture.h"
#include "support/pe_builder.h"
#include "support/pe_macho_support.h"
#include "support/roundtrip.h"

using namespace hrwtest;
using delta::DisassembledProgram;
using delta::DisassemblerWin32X64;
using delta::DisassemblerWin32X86;
using delta::ExecutableType;

namespace {

// Offsets in a BuildPe image with the default peOffset of 0x80.
constexpr size_t kPeOffset = 0x80;
constexpr size_t kOptional = kPeOffset + 24;

std::string ReasonOf(const std::vector<uint8_t> &bytes, bool x64)
{
    if (x64) {
        DisassemblerWin32X64 d(bytes.data(), bytes.size());
        return d.CheckHeaders() ? "accepted" : d.failureReason();
    }
    DisassemblerWin32X86 d(bytes.data(), bytes.size());
    return d.CheckHeaders() ? "accepted" : d.failureReason();
}

struct Built
{
    int status;
    std::string reason; // of the build, when it failed
    std::unique_ptr<DisassembledProgram> program;
};

// Runs the disassembler of the image's own kind directly, so a failed build's reason can
// be checked as well as the status DisassembleExecutable gives.
Built Build(const std::vector<uint8_t> &bytes)
{
    Built out;
    out.status = delta::DisassembleExecutable(bytes.data(), bytes.size(), &out.program);
    std::unique_ptr<delta::Disassembler> d;
    ExecutableType kind;
    size_t length;
    if (delta::DetectImageType(bytes.data(), bytes.size(), &kind, &length) == delta::STATUS_OK) {
        if (kind == delta::EXE_WIN_32_X86)
            d.reset(new DisassemblerWin32X86(bytes.data(), bytes.size()));
        if (kind == delta::EXE_WIN_32_X64)
            d.reset(new DisassemblerWin32X64(bytes.data(), bytes.size()));
    }
    if (d && d->CheckHeaders()) {
        DisassembledProgram scratch(d->kind());
        if (!d->BuildProgram(&scratch))
            out.reason = d->failureReason();
    }
    return out;
}

} // namespace

// ---- Header check ------------------------------------------------------------------------

struct HeaderCase
{
    const char *name;
    bool pe64; // the image
    bool x64;  // the disassembler
    void (*bend)(PeImage *image, std::vector<uint8_t> *bytes);
    const char *reason;
};

class PeHeaderTest : public ::testing::TestWithParam<HeaderCase>
{ };

TEST_P(PeHeaderTest, RecordsTheReason)
{
    const HeaderCase &c = GetParam();
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(c.pe64, code.bytes);
    std::vector<uint8_t> bytes;
    c.bend(&image, &bytes);
    if (bytes.empty())
        bytes = BuildPe(image);
    c.bend(nullptr, &bytes); // second pass: edits on the built bytes
    EXPECT_EQ(ReasonOf(bytes, c.x64), c.reason);
}

// Table entries edit either the image description or the bytes built from it.
// clang-format off
#define ON_IMAGE(body) [](PeImage *image, std::vector<uint8_t> *bytes) { (void)bytes; if (image) { body; } }
#define ON_BYTES(body) [](PeImage *image, std::vector<uint8_t> *bytes) { if (!image) { body; } }
// clang-format on

const HeaderCase kHeaderCases[] = {
    {"Accepted32", false, false, ON_IMAGE(), "accepted"},
    {"Accepted64", true, true, ON_IMAGE(), "accepted"},
    {"TooSmall", false, false, ON_BYTES(bytes->resize(63)), "Too small"},
    {"NotMz", false, false, ON_BYTES((*bytes)[1] = 'X'), "Not MZ"},
    {"ZeroPeOffset", false, false, ON_BYTES(PokeLe(bytes, 60, 0, 4)), "Bad offset to PE header"},
    {"PeOffsetAtEnd", false, false, ON_BYTES(PokeLe(bytes, 60, bytes->size() - 24, 4)), "Bad offset to PE header"},
    {"MisalignedPeHeader", false, false, ON_BYTES(PokeLe(bytes, 60, 0x41, 4)), "Misaligned PE header"},
    {"NoSignature", false, false, ON_BYTES((*bytes)[kPeOffset + 1] = 'X'), "no PE signature"},
    {"OptionalPastEnd", false, false, ON_BYTES(PokeLe(bytes, kPeOffset + 20, 0xFFFF, 2)),
        "optional header past end of file"},
    {"OptionalNoMagic", false, false, ON_IMAGE(image->optionalHeaderSize = 1), "optional header no magic"},
    {"UnknownMagic", false, false, ON_IMAGE(image->magic = 0x107), "unrecognized magic"},
    {"Pe32TooShort", false, false, ON_IMAGE(image->optionalHeaderSize = 95), "optional header too short"},
    {"Pe32PlusTooShort", true, true, ON_IMAGE(image->optionalHeaderSize = 111), "optional header too short"},
    // Directories beyond NumberOfRvaAndSizes are not read, so a short header is fine...
    {"FewDirectories", false, false, ON_IMAGE(image->numberOfRvaAndSizes = 2; image->optionalHeaderSize = 96 + 16),
        "accepted"},
    // ...but a directory that is counted must lie inside the optional header.
    {"DirectoryBeyondHeader", false, false, ON_IMAGE(image->optionalHeaderSize = 96 + 8 * 5),
        "malformed data directory"},
    // Room for fourteen entries after the fixed fields: the fifteenth (the COM descriptor,
    // which is read) would lie in the section table.
    {"LastDirectoryInSectionTable", false, false, ON_IMAGE(image->optionalHeaderSize = 96 + 8 * 14),
        "malformed data directory"},
    {"LastDirectoryInSectionTable64", true, true, ON_IMAGE(image->optionalHeaderSize = 112 + 8 * 14),
        "malformed data directory"},
    {"DirectoryTooBig", true, true, ON_IMAGE(image->directories[2][0] = 0x2000; image->directories[2][1] = 0x10000),
        "malformed data directory"},
    {"SectionTablePastEnd", false, false, ON_IMAGE(image->numberOfSections = 200), "section table past end of file"},
    {"Pe32PlusToX86", true, false, ON_IMAGE(), "64 bit executables are not supported by this disassembler"},
    {"Pe32ToX64", false, true, ON_IMAGE(), "32 bit executables are not supported by this disassembler"},
    {"NoText", false, false, ON_IMAGE(image->sections[0].name = ".code"),
        "Resource-only executables are not yet supported"},
    {"TextPrefixOnly", true, true, ON_IMAGE(image->sections[0].name = ".text1"),
        "Resource-only executables are not yet supported"},
};

INSTANTIATE_TEST_SUITE_P(Reasons, PeHeaderTest, ::testing::ValuesIn(kHeaderCases),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(PeSelection, Pe32GoesToTheX86DisassemblerAndPe32PlusToTheX64One)
{
    for (const char *name : {"pe/pe32.exe", "pe/pe64.exe"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadFixture(name);
        ASSERT_FALSE(bytes.empty());
        const bool pe64 = std::string(name) == "pe/pe64.exe";
        EXPECT_EQ(ReasonOf(bytes, !pe64),
            pe64 ? "64 bit executables are not supported by this disassembler"
                 : "32 bit executables are not supported by this disassembler");
        ExecutableType kind = delta::EXE_UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(delta::DetectImageType(bytes.data(), bytes.size(), &kind, &length), delta::STATUS_OK);
        EXPECT_EQ(kind, pe64 ? delta::EXE_WIN_32_X64 : delta::EXE_WIN_32_X86);
        EXPECT_EQ(length, bytes.size());
    }
}

TEST(PeSelection, LengthIsClampedToTheLastSectionsRawData)
{
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(false, code.bytes);
    std::vector<uint8_t> bytes = BuildPe(image);
    const size_t sectionsEnd = bytes.size();
    bytes.resize(sectionsEnd + 0x345, 0x77); // an overlay, as installers append
    ExecutableType kind;
    size_t length = 0;
    ASSERT_EQ(delta::DetectImageType(bytes.data(), bytes.size(), &kind, &length), delta::STATUS_OK);
    EXPECT_EQ(length, sectionsEnd);
}

TEST(PeSelection, UnrecognisedBytesAreStatus24)
{
    std::vector<uint8_t> bytes(4096, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    ExecutableType kind = delta::EXE_WIN_32_X86;
    size_t length = 7;
    EXPECT_EQ(delta::DetectImageType(bytes.data(), bytes.size(), &kind, &length), delta::STATUS_UNKNOWN_EXECUTABLE);
    EXPECT_EQ(kind, delta::EXE_UNKNOWN);
    EXPECT_EQ(length, 0u);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(delta::DisassembleExecutable(bytes.data(), bytes.size(), &program), delta::STATUS_UNKNOWN_EXECUTABLE);
    EXPECT_FALSE(program);
}

TEST(PeRvaMapping, SectionsGiveFileOffsetsAndHolesHaveNone)
{
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(false, code.bytes);
    image.sections[1].virtualSize = 0x300; // .data: 0x200 raw bytes, 0x100 zero-filled
    const std::vector<uint8_t> bytes = BuildPe(image);
    DisassemblerWin32X86 d(bytes.data(), bytes.size());
    ASSERT_TRUE(d.CheckHeaders());
    uint64_t offset = 0;
    EXPECT_TRUE(d.RvaToFileOffset(0x1004, &offset));
    EXPECT_EQ(offset, 0x404u);
    EXPECT_TRUE(d.RvaToFileOffset(0x21FF, &offset));
    EXPECT_EQ(offset, image.sections[1].rawOffset + 0x1FFu);
    LogCapture log;
    EXPECT_FALSE(d.RvaToFileOffset(0x2200, &offset)) << "in the section but past its raw data";
    EXPECT_TRUE(log.m_Messages.empty());
    EXPECT_FALSE(d.RvaToFileOffset(0x5000, &offset)) << "in no section";
    EXPECT_EQ(log.joined(), "REACHED UNREACHABLE");
    EXPECT_EQ(log.m_Levels, std::vector<LogLevel>{LogLevel_ERROR});
    log.clear();
    EXPECT_TRUE(d.RvaToFileOffset(0, &offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(d.RvaToFileOffset(2, &offset));
    EXPECT_EQ(offset, 2u);
    EXPECT_TRUE(log.m_Messages.empty());
}

// ---- Relocations -----------------------------------------------------------------------

TEST(PeRelocs, Abs32ReferencesComeFromTheRelocationTable)
{
    for (bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        X86Code code(0x1000);
        code.raw({0xC3}).padTo(0x1010);
        PeImage image = StandardPe(pe64, code.bytes, {0x2000, 0x2010});
        // Two pointers in .data: one to .text, one to .data itself.
        const uint64_t base = image.imageBase;
        const int width = pe64 ? 8 : 4;
        PokeLe(&image.sections[1].data, 0x00, base + 0x1004, width);
        PokeLe(&image.sections[1].data, 0x10, base + 0x2100, width);
        Built built = Build(BuildPe(image));
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        EXPECT_EQ(built.program->imageBase(), base);
        const std::vector<ProgramItem> items = ListProgram(*built.program);
        EXPECT_EQ(ItemsOfKind(items, delta::INSN_ABS32),
            (std::vector<ProgramItem>{{delta::INSN_ABS32, 0x2000, 0x1004}, {delta::INSN_ABS32, 0x2010, 0x2100}}));
        // The table itself is replaced by one marker at its RVA.
        EXPECT_EQ(
            ItemsOfKind(items, delta::INSN_PE_RELOCS), (std::vector<ProgramItem>{{delta::INSN_PE_RELOCS, 0x3000, 0}}));
    }
}

struct RelocCase
{
    const char *name;
    bool pe64;
    std::vector<uint8_t> table; // the directory's bytes, placed at the start of .reloc
    const char *reason;         // of the failed build; "" when it builds
    size_t abs32Count;
};

class PeRelocTest : public ::testing::TestWithParam<RelocCase>
{ };

TEST_P(PeRelocTest, ParsesOrFails)
{
    const RelocCase &c = GetParam();
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(c.pe64, code.bytes);
    image.sections[2].data = c.table;
    image.sections[2].virtualSize = 0x200;
    image.directories[5][0] = 0x3000;
    image.directories[5][1] = uint32_t(c.table.size());
    Built built = Build(BuildPe(image));
    if (*c.reason) {
        EXPECT_EQ(built.status, delta::STATUS_DISASSEMBLY_FAILED);
        EXPECT_FALSE(built.program);
        EXPECT_EQ(built.reason, c.reason);
    } else {
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        EXPECT_EQ(built.program->abs32Labels().size(), c.abs32Count);
    }
}

std::vector<uint8_t> Block(uint32_t page, uint32_t size, std::vector<uint16_t> entries)
{
    std::vector<uint8_t> out;
    PokeLe(&out, 0, page, 4);
    PokeLe(&out, 4, size, 4);
    for (uint16_t e : entries)
        PokeLe(&out, out.size(), e, 2);
    return out;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const RelocCase kRelocCases[] = {
    {"Type3InPe32", false, Block(0x2000, 12, {0x3000, 0x3008}), "", 2},
    {"Type10InPe32", false, Block(0x2000, 12, {0x3000, 0xA008}), "unknown type of reloc", 0},
    {"Type3InPe32Plus", true, Block(0x2000, 12, {0xA000, 0x3008}), "unknown type of reloc", 0},
    {"PaddingEntriesAreSkipped", true, Block(0x2000, 12, {0xA010, 0x0000}), "", 1},
    {"BlockSizeBelow8", false, Concat(Block(0x2000, 6, {0x3000, 0}), Block(0, 0, {})), "unreasonable relocs block", 0},
    {"BlockSizeNotMultipleOf4", false, Block(0x2000, 10, {0x3000, 0}), "unreasonable relocs block", 0},
    {"BlockBeyondImage", false, Block(0x2000, 0x10000, {0x3000, 0}), ".relocs block outside image", 0},
    // Eight bytes or fewer hold no block at all, whatever they say.
    {"DirectoryOfEightBytes", false, Block(0x2000, 0, {}), "", 0},
    // Eight bytes left after a block are read as another block.
    {"TrailingHeaderIsRead", false, Concat(Block(0x2000, 12, {0x3000, 0x3004}), Block(0x2000, 0, {})),
        "unreasonable relocs block", 0},
    {"TwoBlocks", false, Concat(Block(0x2000, 12, {0x3000, 0x3004}), Block(0x1000, 12, {0x3008, 0})), "", 3},
};

INSTANTIATE_TEST_SUITE_P(Blocks, PeRelocTest, ::testing::ValuesIn(kRelocCases),
    [](const ::testing::TestParamInfo<RelocCase> &info) { return info.param.name; });

TEST(PeRelocs, DirectoryWithoutFileBytesFailsTheBuild)
{
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(false, code.bytes, {0x2000});
    image.directories[5][0] = 0x9000; // in no section
    Built built = Build(BuildPe(image));
    EXPECT_EQ(built.status, delta::STATUS_DISASSEMBLY_FAILED);
    EXPECT_EQ(built.reason, ".relocs outside image");
}

// ---- The ".text" scanner -----------------------------------------------------------------

// Code at RVA 0x1000 in a 0x40-byte ".text"; .data is at 0x2000 and the image ends at 0x4000.
X86Code ScannerCode()
{
    X86Code c(0x1000);
    c.rel({0xE8}, 0x1030);             // 1000: call inside .text
    c.rel({0x0F, 0x85}, 0x1030);       // 1005: jne inside .text
    c.rel({0x0F, 0x8A}, 0x1030);       // 100B: jp is never taken for a branch
    c.rel({0xE8}, 0x2010);             // 1011: call into .data: another section
    c.rel({0xFF, 0x15}, 0x2020);       // 1016: call [rip+x]: a memory operand
    c.rel({0x48, 0x8B, 0x05}, 0x2030); // 101C: mov rax, [rip+x]
    c.rel({0xE8}, 0x5000);             // 1023: past SizeOfImage
    c.rel({0xFF, 0x25}, 0x5000);       // 1028: past SizeOfImage, memory operand
    c.padTo(0x1030).raw({0xC3}).padTo(0x1040);
    return c;
}

TEST(PeScanner, FindsBranchesInsideTextAndMemoryOperandsOnlyInPe32Plus)
{
    for (bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        Built built = Build(BuildPe(StandardPe(pe64, ScannerCode().bytes)));
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        std::vector<ProgramItem> expected = {{delta::INSN_REL32, 0x1001, 0x1030}, {delta::INSN_REL32, 0x1007, 0x1030}};
        if (pe64) {
            expected.push_back({delta::INSN_REL32, 0x1018, 0x2020});
            expected.push_back({delta::INSN_REL32, 0x101F, 0x2030});
        }
        EXPECT_EQ(ItemsOfKind(ListProgram(*built.program), delta::INSN_REL32), expected);
    }
}

TEST(PeScanner, CallIntoAnotherSectionStaysLiteralInTheMinGwImage)
{
    // pe32.exe: ".text" at 0x1000, "far_helper" alone in ".hrwcode" at 0x2000, called by
    // E8 at RVA 0x1077 (see prog.c).
    const std::vector<uint8_t> bytes = ReadFixture("pe/pe32.exe");
    ASSERT_GT(bytes.size(), 0x477u);
    ASSERT_EQ(bytes[0x477], 0xE8);
    Built built = Build(bytes);
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const std::vector<ProgramItem> rel32 = ItemsOfKind(ListProgram(*built.program), delta::INSN_REL32);
    ASSERT_FALSE(rel32.empty());
    for (const ProgramItem &item : rel32) {
        EXPECT_NE(item.at, 0x1078u);
        EXPECT_LT(item.target, 0x2000u) << item;
    }
    EXPECT_EQ(built.program->rel32Labels().count(0x2000), 0u);
}

TEST(PeScanner, Abs32NearTheFieldWins)
{
    X86Code c(0x1000);
    c.rel({0xE8}, 0x1030); // 1000: field 1001, but a relocation at 1003 overlaps it
    c.rel({0xE8}, 0x1030); // 1005: passed over, scanning goes on after the relocation
    c.rel({0xE8}, 0x1030); // 100A: clean
    c.padTo(0x1040);
    Built built = Build(BuildPe(StandardPe(false, c.bytes, {0x1003})));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const std::vector<ProgramItem> items = ListProgram(*built.program);
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_REL32), (std::vector<ProgramItem>{{delta::INSN_REL32, 0x100B, 0x1030}}));
    ASSERT_EQ(ItemsOfKind(items, delta::INSN_ABS32).size(), 1u);
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_ABS32)[0].at, 0x1003u);
}

TEST(PeScanner, RelocationTableInsideTextIsSkipped)
{
    // A 13-byte directory in ".text" at 0x1010: one block and a stray E8 at 0x101C, right
    // before a real call at 0x101D. Scanned as code, that E8 would claim the call's first
    // bytes as its field (target 0x1F09, inside the section) and hide the call.
    X86Code c(0x1000);
    c.padTo(0x1010);
    const std::vector<uint8_t> table = Block(0x2000, 12, {0x3000, 0x0000});
    c.bytes.insert(c.bytes.end(), table.begin(), table.end());
    c.raw({0xE8});
    c.rel({0xE8}, 0x1030); // 101D
    c.padTo(0x1040);
    PeImage image = StandardPe(false, c.bytes);
    image.sections[0].virtualSize = 0x1000;
    image.directories[5][0] = 0x1010;
    image.directories[5][1] = 13;
    Built built = Build(BuildPe(image));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const std::vector<ProgramItem> items = ListProgram(*built.program);
    EXPECT_EQ(
        ItemsOfKind(items, delta::INSN_PE_RELOCS), (std::vector<ProgramItem>{{delta::INSN_PE_RELOCS, 0x1010, 0}}));
    const std::vector<ProgramItem> rel32 = ItemsOfKind(items, delta::INSN_REL32);
    ASSERT_EQ(rel32.size(), 1u);
    EXPECT_EQ(rel32[0].target, 0x1030u);
}

// ---- Emission ----------------------------------------------------------------------------

TEST(PeEmission, SectionsInFileOrderWithHeadersAndGapsAsLiterals)
{
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(false, code.bytes);
    // Put .data before .text in the file and leave a gap after the headers.
    image.sections[1].rawOffset = 0x400;
    image.sections[0].rawOffset = 0x800;
    image.sections[2].rawOffset = 0xA00;
    const std::vector<uint8_t> bytes = BuildPe(image);
    Built built = Build(bytes);
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    EXPECT_EQ(ItemsOfKind(ListProgram(*built.program), delta::INSN_ORIGIN),
        (std::vector<ProgramItem>{{delta::INSN_ORIGIN, 0x2000, 0x2000}, {delta::INSN_ORIGIN, 0x1000, 0x1000},
            {delta::INSN_ORIGIN, 0x3000, 0x3000}}));
    EXPECT_EQ(LiteralByteCount(*built.program), bytes.size()); // no references, no table
}

TEST(PeEmission, SectionWhoseRawDataPassesTheEndFailsTheBuild)
{
    X86Code code(0x1000);
    code.raw({0xC3}).padTo(0x1010);
    PeImage image = StandardPe(false, code.bytes);
    std::vector<uint8_t> bytes = BuildPe(image);
    bytes.resize(bytes.size() - 0x10); // cut into .reloc's raw data
    Built built = Build(bytes);
    EXPECT_EQ(built.status, delta::STATUS_DISASSEMBLY_FAILED);
    EXPECT_EQ(built.reason, "section outside image");
}

TEST(PeEmission, MinGwImagesDisassembleCompletely)
{
    // Counts checked against objdump: pe32.exe has six calls into ".text" (the seventh and
    // eighth go to ".hrwcode"); pe64.exe adds four RIP-relative lea and four indirect
    // calls/jumps through the import table to its six calls.
    struct
    {
        const char *name;
        ExecutableType kind;
        size_t abs32Sites; // relocations in the linker's table
        size_t rel32Sites;
    } cases[] = {{"pe/pe32.exe", delta::EXE_WIN_32_X86, 21, 6}, {"pe/pe64.exe", delta::EXE_WIN_32_X64, 7, 14}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = ReadFixture(c.name);
        Built built = Build(bytes);
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        EXPECT_EQ(built.program->kind(), c.kind);
        const std::vector<ProgramItem> items = ListProgram(*built.program);
        EXPECT_EQ(ItemsOfKind(items, delta::INSN_ABS32).size(), c.abs32Sites);
        EXPECT_EQ(ItemsOfKind(items, delta::INSN_PE_RELOCS).size(), 1u);
        EXPECT_EQ(ItemsOfKind(items, delta::INSN_REL32).size(), c.rel32Sites);
        for (const auto &label : built.program->rel32Labels())
            EXPECT_GE(label.second->m_Index, 0);
    }
}

// ---- Detection, disassembly, encoding and assembly together ----------------------------

TEST(PeRoundTrip, MinGwImagesAreReproducedExactly)
{
    // The linkers' relocation tables are sorted and padded as the assembler writes them, so
    // nothing is left for the block diff to correct.
    struct
    {
        const char *name;
        ExecutableType kind;
    } cases[] = {{"pe/pe32.exe", delta::EXE_WIN_32_X86}, {"pe/pe64.exe", delta::EXE_WIN_32_X64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = ReadFixture(c.name);
        const delta::testing::RoundTrip trip = delta::testing::RunRoundTrip(bytes);
        ASSERT_TRUE(trip.ok()) << trip.failedStep << " " << trip.status;
        EXPECT_EQ(trip.kind, c.kind);
        EXPECT_EQ(trip.detectedLength, bytes.size());
        EXPECT_GT(trip.abs32References, 0u);
        EXPECT_GT(trip.rel32References, 0u);
        EXPECT_TRUE(trip.Reproduces(bytes)) << trip.DifferingBytes(bytes) << " bytes differ";
    }
}

TEST(PeRoundTrip, CraftedImagesAreReproducedExactly)
{
    for (bool pe64 : {false, true}) {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        PeImage image = StandardPe(pe64, ScannerCode().bytes, {0x2000, 0x2010, 0x2100});
        const uint64_t base = image.imageBase;
        PokeLe(&image.sections[1].data, 0x00, base + 0x1004, pe64 ? 8 : 4);
        PokeLe(&image.sections[1].data, 0x10, base + 0x2100, pe64 ? 8 : 4);
        PokeLe(&image.sections[1].data, 0x100, base + 0x1030, pe64 ? 8 : 4);
        const std::vector<uint8_t> bytes = BuildPe(image);
        const delta::testing::RoundTrip trip = delta::testing::RunRoundTrip(bytes);
        ASSERT_TRUE(trip.ok()) << trip.failedStep << " " << trip.status;
        EXPECT_EQ(trip.abs32References, 3u);
        EXPECT_EQ(trip.rel32References, pe64 ? 4u : 2u);
        EXPECT_TRUE(trip.Reproduces(bytes)) << trip.DifferingBytes(bytes) << " bytes differ";
    }
}
