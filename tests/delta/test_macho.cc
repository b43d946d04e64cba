// Mach-O disassembler: header check, code sections, address rebasing, the scanner and the
// emitted program, on images made by the Mach-O builder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delta/common/status.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/disassemblermacho.h"
#include "support/macho_builder.h"
#include "support/pe_builder.h"
#include "support/pe_macho_support.h"
#include "support/roundtrip.h"

using namespace hrwtest;
using delta::DisassembledProgram;
using delta::DisassemblerMacho;
using delta::ExecutableType;

namespace {

// The word "accepted" is this helper's own, not a text from the disassembler; it lets a table hold
// passing and failing cases in one string column.
std::string ReasonOf(const std::vector<uint8_t> &bytes)
{
    DisassemblerMacho d(bytes.data(), bytes.size());
    return d.CheckHeaders() ? "accepted" : d.failureReason();
}

struct Built
{
    int status;
    std::string reason; // of the build, when it failed
    std::unique_ptr<DisassembledProgram> program;
};

// DisassembleExecutable hands back a status but no text, so a second disassembler runs over the
// same bytes to get the reason. Its program goes into scratch and is dropped. If the header check
// already fails, reason stays empty.
Built Build(const std::vector<uint8_t> &bytes)
{
    Built out;
    out.status = delta::DisassembleExecutable(bytes.data(), bytes.size(), &out.program);
    DisassemblerMacho d(bytes.data(), bytes.size());
    if (d.CheckHeaders()) {
        DisassembledProgram scratch(d.kind());
        if (!d.BuildProgram(&scratch))
            out.reason = d.failureReason();
    }
    return out;
}

// The two bytes are a push and a ret, instructions without references, padded to 0x20 bytes for
// tests that care about headers and layout rather than code.
std::vector<uint8_t> SmallCode(bool is64)
{
    X86Code c(StandardMachoCodeRva(is64));
    c.raw({0x55, 0xC3}).padTo(c.base + 0x20);
    return c.bytes;
}

// Raw load command bytes: cmd, cmdsize, then zeros up to the given length.
std::vector<uint8_t> Command(uint32_t cmd, uint32_t cmdsize, size_t length)
{
    // The real length and the claimed cmdsize are separate, so a case can claim 0x10000 bytes
    // while 24 are present. The length must be at least 8 to hold the two fields.
    std::vector<uint8_t> out(length, 0);
    PokeLe(&out, 0, cmd, 4);
    PokeLe(&out, 4, cmdsize, 4);
    return out;
}

} // namespace

// ---- Header check ------------------------------------------------------------------------

struct HeaderCase
{
    const char *name;
    bool is64;
    // Runs twice per case: first with the image and still empty bytes, then with a null image and
    // the built bytes. It must therefore test image before using it.
    void (*bend)(MachoImage *image, std::vector<uint8_t> *bytes);
    const char *reason;
};

class MachoHeaderTest : public ::testing::TestWithParam<HeaderCase>
{ };

TEST_P(MachoHeaderTest, RecordsTheReason)
{
    const HeaderCase &c = GetParam();
    MachoImage image = StandardMacho(c.is64, SmallCode(c.is64));
    std::vector<uint8_t> bytes;
    c.bend(&image, &bytes);
    bytes = BuildMacho(image);
    c.bend(nullptr, &bytes);
    EXPECT_EQ(ReasonOf(bytes), c.reason);
}

// Table entries edit either the image description or the bytes built from it.
// clang-format off
#define ON_IMAGE(body) [](MachoImage *image, std::vector<uint8_t> *bytes) { (void)bytes; if (image) { body; } }
// The null image marks the second call, made after BuildMacho; bytes edited in the first call
// would be replaced by the built ones. A comma outside parentheses in a body would split it into
// two macro arguments.
#define ON_BYTES(body) [](MachoImage *image, std::vector<uint8_t> *bytes) { if (!image) { body; } }
// clang-format on

const HeaderCase kHeaderCases[] = {
    {"Accepted64", true, ON_IMAGE(), "accepted"},
    {"Accepted32", false, ON_IMAGE(), "accepted"},
    {"Bundle", true, ON_IMAGE(image->fileType = 8), "accepted"},
    {"Dylib", false, ON_IMAGE(image->fileType = 6), "accepted"},
    {"TooSmall", true, ON_BYTES(bytes->resize(31)), "Too small"},
    {"BigEndianMagic", true, ON_BYTES(PokeLe(bytes, 0, 0xCFFAEDFE, 4)), "Unknown magic type"},
    {"FatMagic", true, ON_BYTES(PokeLe(bytes, 0, 0xBEBAFECA, 4)), "Unknown magic type"},
    {"X86CpuIn64BitImage", true, ON_IMAGE(image->cpuType = 7), "unsupported cpu type"},
    {"X64CpuIn32BitImage", false, ON_IMAGE(image->cpuType = 0x1000007), "unsupported cpu type"},
    {"ArmCpu", true, ON_IMAGE(image->cpuType = 0x100000C), "unsupported cpu type"},
    {"ObjectFile", true, ON_IMAGE(image->fileType = 1), "Unsupported filetype in header"},
    {"CoreFile", false, ON_IMAGE(image->fileType = 4), "Unsupported filetype in header"},
    {"CommandPastEnd", true, ON_IMAGE(image->otherCommands.push_back(Command(0x1B, 0x10000, 24))),
        "file to small in load commands"},
    {"TruncatedInCommands", true, ON_BYTES(bytes->resize(100)), "file to small in load commands"},
    {"Segment64In32BitImage", false, ON_IMAGE(image->segments[2].command = 25), "LC_SEGMENT_64 not supported"},
    {"Segment32In64BitImage", true, ON_IMAGE(image->segments[2].command = 1), "LC_SEGMENT not supported"},
    {"ShortSegment32", false, ON_IMAGE(image->otherCommands.push_back(Command(1, 48, 48))), "bad LC_SEGMENT"},
    {"ShortSegment64", true, ON_IMAGE(image->otherCommands.push_back(Command(25, 64, 64))), "bad LC_SEGMENT_64"},
    {"VmsizeUpperHalf", true, ON_IMAGE(image->segments[2].vmsize = 0x100001000ull), "overflow"},
    {"FilesizeUpperHalf", true, ON_IMAGE(image->segments[1].filesize = 0x100002000ull), "overflow"},
    {"CodeSizeUpperHalf", true,
        ON_IMAGE(image->segments[1].vmsize = 0xFFFFFFFF; image->segments[1].sections[0].size = 0x100000000ull),
        "overflow"},
    {"SegmentsTooFarApart", true,
        ON_IMAGE(image->segments[2].vmaddr = 0x300000000ull; image->segments[2].sections[0].addr = 0x300000000ull),
        "overflow"},
    {"SegmentTooLarge", false, ON_IMAGE(image->segments[3].filesize = 0x1000), "segment too large"},
    {"CodeSectionPastSegmentEnd", true, ON_IMAGE(image->segments[1].sections[0].size = 0x1001),
        "section larger than segment"},
    {"CodeSectionBeforeSegment", false, ON_IMAGE(image->segments[1].sections[0].addr = 0xFFF),
        "section larger than segment"},
    {"DataSectionsIgnoreTheSegmentBounds", true, ON_IMAGE(image->segments[2].sections[0].size = 0x9999), "accepted"},
    {"NoCodeSection32", false, ON_IMAGE(image->segments[1].sections[0].flags = kMachoDataFlags),
        "Resource-only executables are not yet supported"},
    {"ZerofillIsNotCode", true, ON_IMAGE(image->segments[1].sections[0].flags = 0x80000001),
        "Resource-only executables are not yet supported"},
};

// The rows named UpperHalf use sizes whose low 32 bits look ordinary: 0x100002000 cut to 32 bits
// is 0x2000, so a check made after narrowing would not see the excess. CodeSectionBeforeSegment
// puts the section at 0xFFF, one byte below the segment's 0x1000.
INSTANTIATE_TEST_SUITE_P(Reasons, MachoHeaderTest, ::testing::ValuesIn(kHeaderCases),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(MachoHeader, SectionCountNeedsRoomInTheCommand)
{
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        MachoImage image = StandardMacho(is64, SmallCode(is64));
        // A segment that claims one section but only has room for its own header.
        const uint32_t size = is64 ? 72 : 56;
        std::vector<uint8_t> cmd = Command(is64 ? 25 : 1, size, size);
        // The section count lies at byte 64 of a 64-bit segment command and at byte 48 of a 32-bit
        // one. A count of 1 makes the first section header start right at the command's end.
        PokeLe(&cmd, is64 ? 64 : 48, 1, 4);
        image.otherCommands.push_back(cmd);
        EXPECT_EQ(ReasonOf(BuildMacho(image)), "sections too small");
    }
}

TEST(MachoHeader, SixtyFourBitSegmentsWithoutSectionsAreResourceOnly)
{
    MachoImage image = StandardMacho(true, SmallCode(true));
    for (MachoSegment &segment : image.segments)
        segment.sections.clear();
    EXPECT_EQ(ReasonOf(BuildMacho(image)), "Resource-only executables are not yet supported");
    // Sectionless 64-bit segments are not even recorded: a bad size in one goes unnoticed.
    image = StandardMacho(true, SmallCode(true));
    // The SegmentTooLarge row makes the same kind of edit to the same segment of a 32-bit image
    // and is refused, since 32-bit segments are recorded even without sections.
    image.segments[3].filesize = 0x100000;
    EXPECT_EQ(ReasonOf(BuildMacho(image)), "accepted");
}

TEST(MachoHeader, ZeroSizedCommandEndsTheWalk)
{
    // Every further turn would read the same command again; the walk stops instead.
    MachoImage image = StandardMacho(true, SmallCode(true));
    image.otherCommands.push_back(Command(0x1B, 0, 24));
    // The count promises over four billion commands, so a walk that relied on it would spin on the
    // zero-sized one. Acceptance also shows that the segments had been read before the stop.
    image.ncmds = 0xFFFFFFFF;
    EXPECT_EQ(ReasonOf(BuildMacho(image)), "accepted");
}

TEST(MachoHeader, KindAndClampedLength)
{
    struct
    {
        bool is64;
        ExecutableType kind;
        size_t length; // 64-bit: __LINKEDIT has no sections, is not recorded, and is cut off
    } cases[] = {{false, delta::EXE_MACHO_X86, 0x2900}, {true, delta::EXE_MACHO_X64, 0x2800}};
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = BuildMacho(StandardMacho(c.is64, SmallCode(c.is64)));
        // Padding makes the file longer than both expected lengths, so the result must come from
        // the segments and not from the file size. The two lengths differ by the 0x100 bytes of
        // __LINKEDIT.
        bytes.resize(0x3000, 0x5A);
        ExecutableType kind = delta::EXE_UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(delta::DetectImageType(bytes.data(), bytes.size(), &kind, &length), delta::STATUS_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(length, c.length);
    }
}

// ---- Scanner -----------------------------------------------------------------------------

struct ScanCase
{
    bool is64;
    // Must be the RVA where StandardMacho places the code section; displacements are worked out
    // from it, so another value would send the references elsewhere.
    uint32_t codeRva;
    uint32_t dataRva;
    uint32_t nowhere; // in no segment
};

// A rel32 displacement counts from the end of its instruction: the call at +00 ends at +05, so
// reaching +30 takes 0x2B. The noted offsets add up from the instruction lengths, so changing one
// instruction shifts those after it and the addresses the tests expect.
X86Code ScannerCode(const ScanCase &s)
{
    X86Code c(s.codeRva);
    c.rel({0xE8}, s.codeRva + 0x30);             // +00: call
    c.rel({0x0F, 0x85}, s.codeRva + 0x30);       // +05: jne
    c.rel({0x0F, 0x8A}, s.codeRva + 0x30);       // +0B: jp is never taken for a branch
    c.rel({0xE8}, s.dataRva + 0x10);             // +11: call into another segment: still a reference
    c.rel({0xFF, 0x15}, s.dataRva + 0x20);       // +16: call [rip+x]
    c.rel({0x48, 0x8B, 0x05}, s.dataRva + 0x30); // +1C: mov rax, [rip+x]
    c.rel({0xE8}, s.nowhere);                    // +23: target in no segment
    c.padTo(s.codeRva + 0x30).raw({0xC3}).padTo(s.codeRva + 0x40);
    return c;
}

TEST(MachoScanner, RipRelativeFormsOnlyIn64BitImages)
{
    const ScanCase cases[] = {{false, 0x2000, 0x3000, 0x9000}, {true, 0x1000, 0x2000, 0x5000}};
    for (const ScanCase &s : cases) {
        SCOPED_TRACE(s.is64 ? "64-bit" : "32-bit");
        Built built = Build(BuildMacho(StandardMacho(s.is64, ScannerCode(s).bytes)));
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        EXPECT_EQ(built.program->imageBase(), 0u);
        // An item names the address of the four displacement bytes, not of the instruction: the
        // call at +00 gives +01, and the jne at +05 with its two opcode bytes gives +07. The jp
        // and the call to nowhere must be missing in both image types.
        std::vector<ProgramItem> expected = {{delta::INSN_REL32, s.codeRva + 0x01, s.codeRva + 0x30},
            {delta::INSN_REL32, s.codeRva + 0x07, s.codeRva + 0x30},
            {delta::INSN_REL32, s.codeRva + 0x12, s.dataRva + 0x10}};
        // The rip-relative forms are added here: +16 plus two opcode bytes is +18, and +1C plus
        // three is +1F. In 32-bit code the FF 15 form holds an absolute address instead.
        if (s.is64) {
            expected.push_back({delta::INSN_REL32, s.codeRva + 0x18, s.dataRva + 0x20});
            expected.push_back({delta::INSN_REL32, s.codeRva + 0x1F, s.dataRva + 0x30});
        }
        EXPECT_EQ(ItemsOfKind(ListProgram(*built.program), delta::INSN_REL32), expected);
    }
}

TEST(MachoScanner, FF15StaysLiteralIn32BitImages)
{
    X86Code c(StandardMachoCodeRva(false));
    // The target lies inside the code section, so a scanner that read this as relative would find
    // it valid; a target outside the segments would hide that mistake.
    c.rel({0xFF, 0x15}, c.base + 0x10).padTo(c.base + 0x20);
    Built built = Build(BuildMacho(StandardMacho(false, c.bytes)));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    EXPECT_TRUE(ItemsOfKind(ListProgram(*built.program), delta::INSN_REL32).empty());
    EXPECT_TRUE(built.program->rel32Labels().empty());
}

TEST(MachoScanner, AddressesAreRelativeToTheLowestSegment)
{
    // No __PAGEZERO: __TEXT at 0x7000 is the lowest segment and becomes RVA 0.
    X86Code c(0x1000);
    c.rel({0xE8}, 0x1010).padTo(0x1020);
    MachoImage image = StandardMacho(false, c.bytes);
    image.segments.erase(image.segments.begin());
    for (MachoSegment &segment : image.segments) {
        // Segments and their sections move by the same amount, because the header check refuses a
        // code section outside its segment.
        segment.vmaddr += 0x6000;
        for (MachoSection &section : segment.sections)
            section.addr += 0x6000;
    }
    Built built = Build(BuildMacho(image));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const std::vector<ProgramItem> items = ListProgram(*built.program);
    // The code now sits at 0x2000 + 0x6000 = 0x8000; less the lowest segment's 0x7000 that is RVA
    // 0x1000, and the call's displacement follows one byte later.
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_REL32), (std::vector<ProgramItem>{{delta::INSN_REL32, 0x1001, 0x1010}}));
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_ORIGIN), (std::vector<ProgramItem>{{delta::INSN_ORIGIN, 0x1000, 0x1000}}));
}

TEST(MachoScanner, SectionRvaComesFromTheSegmentHoldingItsBytes)
{
    // The section's own address says 0x1800; its bytes at file 0x1000 map to RVA 0x1000.
    X86Code c(0x1000);
    c.rel({0xE8}, 0x1010).padTo(0x1020);
    MachoImage image = StandardMacho(true, c.bytes);
    // The shifted range still lies within the segment, so the header check passes. Taking this
    // address for the RVA would put the item at 0x1801 instead of 0x1001.
    image.segments[1].sections[0].addr += 0x800;
    Built built = Build(BuildMacho(image));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    EXPECT_EQ(ItemsOfKind(ListProgram(*built.program), delta::INSN_REL32),
        (std::vector<ProgramItem>{{delta::INSN_REL32, 0x1001, 0x1010}}));
}

// ---- Emission ----------------------------------------------------------------------------

TEST(MachoEmission, EverythingButReferencesIsLiteralUpToTheClampedLength)
{
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        const ScanCase s = is64 ? ScanCase{true, 0x1000, 0x2000, 0x5000} : ScanCase{false, 0x2000, 0x3000, 0x9000};
        const std::vector<uint8_t> bytes = BuildMacho(StandardMacho(is64, ScannerCode(s).bytes));
        Built built = Build(bytes);
        ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
        const std::vector<ProgramItem> items = ListProgram(*built.program);
        EXPECT_EQ(ItemsOfKind(items, delta::INSN_ORIGIN),
            (std::vector<ProgramItem>{{delta::INSN_ORIGIN, s.codeRva, s.codeRva}}));
        const size_t clamped = is64 ? 0x2800 : 0x2900;
        // Opcode bytes count as literals, and a reference stands for its four displacement bytes.
        // In the 64-bit image five references cover 20 of 10240 bytes and leave 10220 literals; in
        // the 32-bit one three cover 12 of 10496.
        EXPECT_EQ(LiteralByteCount(*built.program) + 4 * ItemsOfKind(items, delta::INSN_REL32).size(), clamped);
        EXPECT_TRUE(ItemsOfKind(items, delta::INSN_PE_RELOCS).empty());
    }
}

TEST(MachoEmission, SectionsAreTakenInAddressOrderFromTheCursor)
{
    // Two code sections: "a" has the lower address but lies later in the file, so once it is
    // emitted "b" starts behind the cursor and its bytes have already gone out as literals.
    X86Code a(0x1800);
    a.rel({0xE8}, 0x1810).padTo(0x1820);
    X86Code b(0x1000);
    b.rel({0xE8}, 0x1010).padTo(0x1020);
    MachoImage image = StandardMacho(true, b.bytes);
    MachoSection &first = image.segments[1].sections[0];
    first.addr = 0x100001000ull + 0x100; // "b": higher address, at file 0x1000
    MachoSection second = first;
    second.name = "__a";
    second.addr = 0x100001000ull; // "a": lower address, at file 0x1800
    second.offset = 0x1800;
    second.size = a.bytes.size();
    // This may move the vector's storage, so the reference named first must not be used after it.
    image.segments[1].sections.push_back(second);
    image.contents.push_back({0x1800, a.bytes});
    Built built = Build(BuildMacho(image));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const std::vector<ProgramItem> items = ListProgram(*built.program);
    // Going to "a" first carries the cursor past 0x1000 and on to 0x1820. "b" lies behind it, so
    // neither its origin nor its call at 0x1001 becomes an item.
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_ORIGIN), (std::vector<ProgramItem>{{delta::INSN_ORIGIN, 0x1800, 0x1800}}));
    EXPECT_EQ(ItemsOfKind(items, delta::INSN_REL32), (std::vector<ProgramItem>{{delta::INSN_REL32, 0x1801, 0x1810}}));
}

TEST(MachoEmission, EmptyCodeSectionIsEmittedOnce)
{
    MachoImage image = StandardMacho(false, SmallCode(false));
    MachoSection empty = image.segments[1].sections[0];
    empty.name = "__empty";
    empty.size = 0;
    // Offset and address both grow by 0x100, so the file position and the address still name the
    // same place, RVA 0x2100.
    empty.offset = 0x1100;
    empty.addr += 0x100;
    image.segments[1].sections.push_back(empty);
    // The cursor does not move past an empty section; taking it again would never end.
    Built built = Build(BuildMacho(image));
    ASSERT_EQ(built.status, delta::STATUS_OK) << built.reason;
    const uint32_t rva = StandardMachoCodeRva(false);
    EXPECT_EQ(ItemsOfKind(ListProgram(*built.program), delta::INSN_ORIGIN),
        (std::vector<ProgramItem>{{delta::INSN_ORIGIN, rva, rva}, {delta::INSN_ORIGIN, rva + 0x100, rva + 0x100}}));
}

TEST(MachoEmission, CodeSectionOutsideTheFileFailsTheBuild)
{
    MachoImage image = StandardMacho(true, SmallCode(true));
    // Address and size are left alone, so the header check still passes and the failure arises in
    // BuildProgram. A refusal at the header would leave reason empty.
    image.segments[1].sections[0].offset = 0x7FFFF000;
    Built built = Build(BuildMacho(image));
    EXPECT_EQ(built.status, delta::STATUS_DISASSEMBLY_FAILED);
    EXPECT_FALSE(built.program);
    EXPECT_EQ(built.reason, "section outside image");
}

// ---- Detection, disassembly, encoding and assembly together ----------------------------

TEST(MachoRoundTrip, ImagesAreReproducedUpToTheClampedLength)
{
    const ScanCase cases[] = {{false, 0x2000, 0x3000, 0x9000}, {true, 0x1000, 0x2000, 0x5000}};
    for (const ScanCase &s : cases) {
        SCOPED_TRACE(s.is64 ? "64-bit" : "32-bit");
        const std::vector<uint8_t> bytes = BuildMacho(StandardMacho(s.is64, ScannerCode(s).bytes));
        const delta::testing::RoundTrip trip = delta::testing::RunRoundTrip(bytes);
        ASSERT_TRUE(trip.ok()) << trip.failedStep << " " << trip.status;
        EXPECT_EQ(trip.kind, s.is64 ? delta::EXE_MACHO_X64 : delta::EXE_MACHO_X86);
        EXPECT_EQ(trip.abs32References, 0u);
        EXPECT_EQ(trip.rel32References, s.is64 ? 5u : 3u);
        // The 64-bit image has __LINKEDIT bytes behind the detected length, so the output is held
        // against that length and not against the size of the file.
        EXPECT_EQ(trip.assembled.size(), trip.detectedLength);
        EXPECT_TRUE(trip.Reproduces(bytes)) << trip.DifferingBytes(bytes) << " bytes differ";
    }
}
