// The packed file container: the reader's messages and what it leaves on disk, the writer's
// element scan (universal Mach-O slices, whole files) and its fallback to the plain
// container, and round trips over the fixtures, built images and real ELF files.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "delta/apply/blockdiff.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/mappedfile.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/packfile.h"
#include "support/elf_directory.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/macho_builder.h"
#include "support/patch_builder.h"
#include "support/pe_macho_support.h"
#include "support/sink_bytes.h"

using namespace delta;
using delta::testing::BlockDiff;
using delta::testing::bytesOf;
using delta::testing::ChecksumOf;
using delta::testing::Concat;
using delta::testing::Lzma2Block;
using delta::testing::SerializeStreams;
using delta::testing::Varints;
using delta::testing::DirectoryEntries;
using delta::testing::FileExists;
using delta::testing::ReadFileBytes;
using delta::testing::TempDir;
using delta::testing::WriteFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Serializes the program as a stream set of its own, the form an element has inside a container's
// outer set. The checks are EXPECT and not ASSERT because ASSERT returns without a value and so
// does not compile in a function that returns one.
Bytes Stored(const EncodedProgram &program)
{
    ByteSinkSet set;
    EXPECT_TRUE(StoreEncodedProgram(program, &set));
    ByteSink out;
    EXPECT_TRUE(set.Serialize(&out));
    return bytesOf(out);
}

Bytes EmptyProgram()
{
    return Stored(EncodedProgram());
}

Bytes Content()
{
    return Text("the stored file, the stored file, the stored file");
}

// Larger than the pieces a plain body is written in.
Bytes LargeContent()
{
    Bytes bytes(300000);
    uint32_t state = 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A linear congruential step that relies on unsigned wrap-around, so each run gives the
        // same bytes. The letter comes from bits 16 to 18, because the lowest bits of such a
        // generator repeat after a few steps. The first state is 1103527590; shifted right by 16
        // it is 16838, and 16838 & 7 = 6 picks 'g'.
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>("abcdefgh"[(state >> 16) & 7]);
    }
    return bytes;
}

// Lays out a container as three varints (magic, checksum, directive) and then the body. Nothing is
// checked here, so the failure cases can pass an unknown directive, a wrong checksum or a body
// that is not LZMA2.
Bytes Container(uint32_t checksum, uint32_t directive, const Bytes &body)
{
    return Concat({Varints({kPackedFileMagic, checksum, directive}), body});
}

// The checksum covers the unpacked content, not the compressed body, so the reader can compare it
// only once the body is decoded.
Bytes Plain(const Bytes &content)
{
    return Container(ChecksumOf(content), PACKED_PLAIN, Lzma2Block(content));
}

// A directive-2 container whose body is the set of these streams.
Bytes Executables(const std::vector<Bytes> &streams, uint32_t checksum = 0)
{
    // The streams are the elements' programs followed by the diff, which comes last. The default
    // checksum of 0 serves cases that are expected to stop before the checksum is compared.
    return Container(checksum, PACKED_EXECUTABLES, Lzma2Block(SerializeStreams(streams)));
}

// A directive-2 container of Content() made by hand: one element, the empty program, which
// assembles to nothing, and a diff from nothing to the content.
Bytes HandMadeExecutables(uint32_t checksumFlip = 0)
{
    // The flip is XORed in: 0 keeps the right checksum, and any other value is certain to give a
    // wrong one, as 0x80000000 does by changing the top bit alone.
    return Executables({EmptyProgram(), BlockDiff({}, Content())}, ChecksumOf(Content()) ^ checksumFlip);
}

// Reads just the header and checks the magic on the way, so tests that ask for the directive also
// confirm that the writer produced a packed file.
uint32_t DirectiveOf(const Bytes &container)
{
    ByteSource source(container.data(), container.size());
    uint32_t magic = 0, checksum = 0, directive = 0;
    EXPECT_TRUE(source.ReadVarint(&magic) && source.ReadVarint(&checksum) && source.ReadVarint(&directive));
    EXPECT_EQ(magic, kPackedFileMagic);
    return directive;
}

// Where the container's body decodes in parts on two threads (see Lzma2BlockCuts), and
// how many bytes it unpacks to.
std::vector<uint32_t> BodyCuts(const Bytes &container, uint32_t *bodySize)
{
    ByteSource source(container.data(), container.size());
    uint32_t value = 0;
    uint8_t properties = 0;
    *bodySize = 0;
    // Steps over magic, checksum and directive, which leaves source at the first byte of the LZMA2
    // block.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(source.ReadVarint(&value));
    // The size is read through a copy. Lzma2BlockCuts takes the block from its property byte on,
    // so source itself must not move past that byte and the size varint.
    ByteSource body = source;
    EXPECT_TRUE(body.ReadByte(&properties) && body.ReadVarint(bodySize));
    return Lzma2BlockCuts(source.position(), source.Remaining());
}

// bytes holds whatever reached the sink, even when ok is false, so ok has to be looked at first.
struct Unpacked
{
    bool ok;
    Bytes bytes;
};

// Unpacks in memory into a sink made without a size limit; the tests of the limit build their own
// ByteSink(kLimit).
Unpacked Unpack(const Bytes &container)
{
    ByteSink out;
    const bool ok = UnpackPackedBytes(container.data(), container.size(), &out);
    return {ok, bytesOf(out)};
}

Bytes Pack(const Bytes &content, bool preprocess)
{
    ByteSink out;
    EXPECT_TRUE(PackBytes(content.data(), content.size(), preprocess, &out));
    return bytesOf(out);
}

// ---- Images for the writer -------------------------------------------------------------

// A Mach-O executable whose code calls one function four times, so it has a label.
Bytes Macho(bool is64)
{
    // The code is assembled for the address at which the image builder places it, since call
    // displacements are relative to the calling instruction. The base differs between the 32-bit
    // and 64-bit layouts.
    hrwtest::X86Code c(hrwtest::StandardMachoCodeRva(is64));
    // Four calls of five bytes each and a return take 21 bytes, so a function at 0x40 lies clear
    // of them. The padding up to 0x80 gives the section a fixed size in both layouts.
    const uint32_t function = c.base + 0x40;
    for (int i = 0; i < 4; ++i)
        c.rel({0xE8}, function);
    c.raw({0xC3}).padTo(function).raw({0x55, 0x48, 0x89, 0xE5, 0x5D, 0xC3}).padTo(c.base + 0x80);
    return hrwtest::BuildMacho(hrwtest::StandardMacho(is64, c.bytes));
}

// Recognised as Mach-O, but its code section lies outside the file: disassembly fails.
Bytes BrokenMacho()
{
    hrwtest::MachoImage image = hrwtest::StandardMacho(true, Bytes(0x20, 0x90));
    // Only the header field changes, after the image has been laid out. The file keeps a valid
    // start, and the offset, 4096 bytes short of 2 GiB, points far past its end.
    image.segments[1].sections[0].offset = 0x7FFFF000;
    return hrwtest::BuildMacho(image);
}

// offset and size are what the table will declare, and bytes is what is really placed there. The
// two need not agree, which lets a case declare a slice that is too long, overlaps another or does
// not fit the file.
struct Slice
{
    uint32_t offset;
    uint32_t size;
    Bytes bytes; // placed at offset
};

void PutBigEndian(Bytes *out, size_t offset, uint32_t value)
{
    // The most significant byte goes first, as universal headers have it whatever the machine's
    // own order: 0x1000 is stored as 00 00 10 00.
    for (int i = 0; i < 4; ++i)
        (*out)[offset + i] = uint8_t(value >> (24 - 8 * i));
}

// A universal Mach-O file: its table (count as given), then the slices' bytes.
Bytes Universal(const std::vector<Slice> &slices, uint32_t count, size_t fileSize)
{
    Bytes out(fileSize, 0);
    PutBigEndian(&out, 0, 0xCAFEBABE);
    PutBigEndian(&out, 4, count);
    // At most eight entries are written, while the count in the header is the caller's.
    // NineArchitectures uses this to declare nine with a single entry behind them.
    for (size_t i = 0; i < slices.size() && i < 8; ++i) {
        // An 8-byte header, then 20 bytes per entry: the second entry starts at 28, with its
        // offset at 36 and its size at 40.
        const size_t entry = 8 + 20 * i;
        // 32-bit and 64-bit slices get the same first field, yet TwoSlices expects two different
        // kinds: the scan has to tell them by the slices' own bytes.
        PutBigEndian(&out, entry, 7);
        PutBigEndian(&out, entry + 8, slices[i].offset);
        PutBigEndian(&out, entry + 12, slices[i].size);
        PutBigEndian(&out, entry + 16, 12);
        // Copying stops at the end of the file, so a slice that reaches past it can be built
        // without writing outside the buffer.
        for (size_t j = 0; j < slices[i].bytes.size() && slices[i].offset + j < out.size(); ++j)
            out[slices[i].offset + j] = slices[i].bytes[j];
    }
    return out;
}

// Two slices: 32-bit at 0x1000 and 64-bit at 0x4000, each 0x3000 bytes.
Bytes TwoSliceUniversal()
{
    // The first slice ends at 0x1000 + 0x3000 = 0x4000, where the second begins, and the second
    // ends at 0x7000, the file's size. Both limits are met exactly, and what an image leaves of
    // its slice stays zero.
    return Universal({{0x1000, 0x3000, Macho(false)}, {0x4000, 0x3000, Macho(true)}}, 2, 0x7000);
}

} // namespace

// ---- Reader ------------------------------------------------------------------------------

struct ReaderFailure
{
    // make is a plain function pointer, to which a lambda without captures converts. The input is
    // therefore built while its test runs and not when the table is registered, so a failed EXPECT
    // inside a helper is reported in the right test.
    const char *name;
    Bytes (*make)();
    const char *message;
};

// googletest finds this by argument-dependent lookup and prints the case's name; without it a case
// would be shown as raw bytes, pointers included.
void PrintTo(const ReaderFailure &c, std::ostream *out)
{
    *out << c.name;
}

class PackedFileReaderFailure : public ::testing::TestWithParam<ReaderFailure>
{ };

// Every failure logs its message last and leaves the output as it was: absent, or with its
// old content, and no temporary file beside it.
TEST_P(PackedFileReaderFailure, LogsAndLeavesTheOutputAlone)
{
    const ReaderFailure &c = GetParam();
    TempDir dir;
    const Bytes input = c.make();
    ASSERT_TRUE(WriteFileBytes(dir.path("in"), input.data(), input.size()));

    // The order matters: both passes share one directory, and the pass without an output needs
    // "out" to be absent. The pass that creates it has to come second.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing output" : "no output");
        if (existing) {
            ASSERT_TRUE(WriteFileBytes(dir.path("out"), "kept"));
        }
        LogCapture log;
        EXPECT_FALSE(UnpackPackedFile(dir.path("in").c_str(), dir.path("out").c_str()));
        // An ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(log.m_Messages.empty());
        // Only the last message is compared. Lower layers may log their own reason first, as the
        // LZMA2 size messages in the limit cases show.
        EXPECT_EQ(log.m_Messages.back(), c.message) << log.joined();
        EXPECT_EQ(log.m_Levels.back(), LogLevel_ERROR);
        if (existing) {
            EXPECT_EQ(ReadFileBytes(dir.path("out")), Text("kept"));
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(DirectoryEntries(dir.path("")), (std::vector<std::string>{"in", "out"}));
        } else {
            EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"in"});
        }
    }
}

// The cases follow the reader's stages: header, directive, body, stream set, elements, diff,
// checksum. Each input is sound up to the stage it is meant to fail in, so the message shows how
// far the reader got. Messages are compared whole, spelling included, and a case's name becomes
// part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PackedFileReaderFailure,
    ::testing::Values(
        ReaderFailure{"EmptyFile", [] { return Bytes(); }, "could not open lzma file"},
        ReaderFailure{"WrongMagic",
            [] { return Concat({Varints({kPackedFileMagic + 1, 0, PACKED_PLAIN}), Lzma2Block(Content())}); },
            "not lzma file"},
        ReaderFailure{"MagicOnly", [] { return Varints({kPackedFileMagic}); }, "could not read lzma header"},
        ReaderFailure{"NoDirective", [] { return Varints({kPackedFileMagic, 7}); }, "could not read lzma header"},
        ReaderFailure{"DirectiveCutOff", [] { return Concat({Varints({kPackedFileMagic, 7}), {0x80}}); },
            "could not read lzma header"},
        ReaderFailure{"Directive0", [] { return Container(0, 0, Lzma2Block(Content())); },
            "Unknown preprocessing dirrective"},
        ReaderFailure{"Directive3", [] { return Container(0, 3, Lzma2Block(Content())); },
            "Unknown preprocessing dirrective"},
        ReaderFailure{"PlainBodyNotLzma2", [] { return Container(0, PACKED_PLAIN, {1, 2, 3}); },
            "could not decompress file"},
        ReaderFailure{"PlainBodyCutShort",
            [] {
                // Taking three bytes off the end leaves the header and the declared size intact,
                // so the fault appears only when decoding reaches the end of the body.
                Bytes b = Plain(Content());
                b.resize(b.size() - 3);
                return b;
            },
            "could not decompress file"},
        ReaderFailure{"PlainChecksumChanged",
            [] { return Container(ChecksumOf(Content()) + 1, PACKED_PLAIN, Lzma2Block(Content())); }, "crc mismatch"},
        // Faults found after some pieces of the output were written.
        ReaderFailure{"LargePlainChecksumChanged",
            [] { return Container(ChecksumOf(LargeContent()) + 1, PACKED_PLAIN, Lzma2Block(LargeContent())); },
            "crc mismatch"},
        ReaderFailure{"LargePlainBodyCutShort",
            [] {
                // The same cut on 300000 bytes: early pieces decode well before the fault is met,
                // and they must not show up in the output.
                Bytes b = Plain(LargeContent());
                b.resize(b.size() - 3);
                return b;
            },
            "could not decompress file"},
        ReaderFailure{"ExecutablesBodyNotLzma2", [] { return Container(0, PACKED_EXECUTABLES, {1, 2, 3}); },
            "could not decompress file"},
        ReaderFailure{"ExecutablesBodyNotASet", [] { return Container(0, PACKED_EXECUTABLES, Lzma2Block(Content())); },
            "could not init dif_and_dis set"},
        ReaderFailure{"SingleStreamSet", [] { return Executables({BlockDiff({}, Content())}); },
            "dis_and_diff too small"},
        ReaderFailure{"EmptySet", [] { return Executables({}); }, "dis_and_diff too small"},
        ReaderFailure{"ElementNotASet",
            [] { return Executables({Text("abc"), BlockDiff({}, Content())}); },
            "could not init program_source set"},
        ReaderFailure{"ElementNotAProgram",
            [] { return Executables({SerializeStreams({}), BlockDiff({}, Content())}); },
            "could not read encoded program"},
        ReaderFailure{"ElementDoesNotAssemble",
            [] {
                // Two relocation table operations in one program. It can be stored and read back,
                // and fails only when it is assembled, unlike ElementNotAProgram, which fails at
                // reading.
                EncodedProgram twoTables;
                twoTables.m_Ops.push_back(OP_PE_RELOCS);
                twoTables.m_Ops.push_back(OP_PE_RELOCS);
                return Executables({Stored(twoTables), BlockDiff({}, Content())});
            },
            "could not assemble program"},
        ReaderFailure{"DiffMalformed", [] { return Executables({EmptyProgram(), Text("zz")}); },
            "could not apply diff"},
        ReaderFailure{"ExecutablesChecksumChanged", [] { return HandMadeExecutables(0x80000000u); }, "crc mismatch"}),
    [](const ::testing::TestParamInfo<ReaderFailure> &info) { return std::string(info.param.name); });

TEST(PackedFileReader, MissingInputAndOutputDirectory)
{
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(UnpackPackedFile(dir.path("missing").c_str(), dir.path("out").c_str()));
    // joined() puts "|" between messages, so this equality also shows that nothing else was
    // logged.
    EXPECT_EQ(log.joined(), "could not open lzma file");

    // This container is valid, so the failure below can only come from the output's directory,
    // which does not exist.
    const Bytes input = Plain(Content());
    ASSERT_TRUE(WriteFileBytes(dir.path("in"), input.data(), input.size()));
    log.clear();
    EXPECT_FALSE(UnpackPackedFile(dir.path("in").c_str(), dir.path("no-such-dir/out").c_str()));
    EXPECT_EQ(log.joined(), "could not write output file");
    EXPECT_TRUE(log.Contains(LogLevel_ERROR, "could not write output file"));
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"in"});
}

// expected is called after unpacking to build the file the container stands for; like make, it is
// a function without captures.
struct ReaderSuccess
{
    const char *name;
    Bytes (*make)();
    Bytes (*expected)();
};

void PrintTo(const ReaderSuccess &c, std::ostream *out)
{
    *out << c.name;
}

class PackedFileReaderSuccess : public ::testing::TestWithParam<ReaderSuccess>
{ };

TEST_P(PackedFileReaderSuccess, WritesTheStoredFile)
{
    const ReaderSuccess &c = GetParam();
    TempDir dir;
    const Bytes input = c.make();
    ASSERT_TRUE(WriteFileBytes(dir.path("in"), input.data(), input.size()));
    // An older output is in the way in each case. For PlainEmptyFile it is longer than the result,
    // so content left over from it would be noticed.
    ASSERT_TRUE(WriteFileBytes(dir.path("out"), "replaced"));
    LogCapture log;
    EXPECT_TRUE(UnpackPackedFile(dir.path("in").c_str(), dir.path("out").c_str())) << log.joined();
    // A successful unpack logs nothing, not even at debug level.
    EXPECT_EQ(log.joined(), "");
    EXPECT_TRUE(FileExists(dir.path("out")));
    EXPECT_EQ(ReadFileBytes(dir.path("out")), c.expected());
    EXPECT_EQ(DirectoryEntries(dir.path("")), (std::vector<std::string>{"in", "out"}));
}

// TrailingBytesIgnored adds three bytes behind the LZMA2 block: the body ends where the block
// says, not at the end of the file. HandMadeExecutables reaches the directive-2 path without using
// the writer, so a mistake shared by writer and reader cannot hide there.
INSTANTIATE_TEST_SUITE_P(Cases, PackedFileReaderSuccess,
    ::testing::Values(ReaderSuccess{"Plain", [] { return Plain(Content()); }, Content},
        ReaderSuccess{"LargePlain", [] { return Plain(LargeContent()); }, LargeContent},
        ReaderSuccess{"PlainEmptyFile", [] { return Plain({}); }, [] { return Bytes(); }},
        ReaderSuccess{"TrailingBytesIgnored", [] { return Concat({Plain(Content()), {0xFF, 0xFF, 0xFF}}); }, Content},
        ReaderSuccess{"HandMadeExecutables", [] { return HandMadeExecutables(); }, Content}),
    [](const ::testing::TestParamInfo<ReaderSuccess> &info) { return std::string(info.param.name); });

// ---- Reader under a size limit ---------------------------------------------------------

constexpr uint32_t kLimit = 4096;

// Directive 2 whose element assembles to 6000 bytes from a stream set of about 3000: each
// reference is two bytes in the program and four in the image.
Bytes ExpandingExecutables()
{
    EncodedProgram program;
    // One address serves all the references: each of the 1500 operations adds one operation byte
    // and one index byte, 3000 in all, and assembles to a 4-byte displacement, 6000 in all. The
    // stored form stays under 8192, so only the assembled image passes the limit of 4096.
    EXPECT_TRUE(program.m_Rel32Rvas.push_back(0));
    for (int i = 0; i < 1500; ++i)
        EXPECT_TRUE(program.m_Ops.push_back(OP_REL32) && program.m_Rel32Ix.push_back(0));
    return Executables({Stored(program), BlockDiff({}, Content())});
}

// A block diff that claims 10 new bytes and carries its payload in an LZMA2 block of 9000.
Bytes DiffWithLargeRegion()
{
    // The claimed size of 10 passes the check of the new size, so it is the region's own 9000
    // bytes, above 8192, that must be refused.
    return Concat({{BlockDiffOneLzma2Block}, Varints({10}), Lzma2Block(Bytes(9000, 'r'))});
}

// One table holds both outcomes: an empty messages string means that the container fits and has to
// unpack without logging anything.
struct LimitCase
{
    const char *name;
    Bytes (*make)();
    const char *messages; // all of them, "|" between; empty when the container unpacks
};

void PrintTo(const LimitCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackedFileReaderLimit : public ::testing::TestWithParam<LimitCase>
{ };

// A container that would unpack to more than the limit, or hold more on the way, is refused
// before the large part is decoded: the messages name the limit, never a decoding error, and
// the output stays as it was. What fits is unpacked as without a limit.
TEST_P(PackedFileReaderLimit, RefusesWhatPassesTheLimit)
{
    const LimitCase &c = GetParam();
    TempDir dir;
    const Bytes input = c.make();
    ASSERT_TRUE(WriteFileBytes(dir.path("in"), input.data(), input.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("out"), "kept"));
    const bool fits = std::string(c.messages).empty();
    {
        // Each run has its capture in a scope of its own, so that the messages of one do not enter
        // the comparison of the next.
        LogCapture log;
        EXPECT_EQ(UnpackPackedFile(dir.path("in").c_str(), dir.path("out").c_str(), kLimit), fits);
        EXPECT_EQ(log.joined(), c.messages);
        EXPECT_EQ(DirectoryEntries(dir.path("")), (std::vector<std::string>{"in", "out"}));
        if (!fits) {
            EXPECT_EQ(ReadFileBytes(dir.path("out")), Text("kept"));
        }
    }
    {
        LogCapture log;
        // Here the limit travels in the sink and not as an argument; both ways must give the same
        // result and the same messages.
        ByteSink out(kLimit);
        EXPECT_EQ(UnpackPackedBytes(input.data(), input.size(), &out), fits);
        EXPECT_EQ(log.joined(), c.messages);
        // Capacity is checked and not length: a refused container must not have made the sink
        // reserve more than the limit either.
        EXPECT_LE(out.capacity(), kLimit);
        if (fits) {
            // When the container fits, the file run above has already replaced "kept", so this
            // compares the file's output with the one made in memory.
            EXPECT_EQ(bytesOf(out), ReadFileBytes(dir.path("out")));
        }
    }
    // Without a limit the same container gets past the point where the limit stopped it.
    LogCapture log;
    // The result is not checked, because several of these containers fail without a limit too, for
    // instance on their checksum of 0. What matters is that no message speaks of a limit.
    UnpackPackedFile(dir.path("in").c_str(), dir.path("unlimited").c_str());
    EXPECT_EQ(log.joined().find("limit"), std::string::npos) << log.joined();
}

// The output may take 4096 bytes, the body and a diff's regions 8192. ExecutablesBodyAbove stores
// its 9000 bytes uncompressed in the diff, which with 44 bytes of other stream data makes the 9044
// in the message. ExecutablesNewSizeAbove compresses its 5000 equal bytes, so the body stays small
// and the check of the new size is the one that refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, PackedFileReaderLimit,
    ::testing::Values(
        LimitCase{"PlainAtTheLimit", [] { return Plain(Bytes(kLimit, 'a')); }, ""},
        LimitCase{"PlainOneByteAbove", [] { return Plain(Bytes(kLimit + 1, 'a')); },
            "LZMA2 unpack size 4097 above the limit of 4096|could not decompress file"},
        // Nothing behind the declared size could be decoded: only the limit is told.
        LimitCase{"PlainDeclaringFourGiB",
            [] { return Container(0, PACKED_PLAIN, Concat({{0x18}, Varints({0xFFFFFFF0u}), Bytes(64, 0xEE)})); },
            "LZMA2 unpack size 4294967280 above the limit of 4096|could not decompress file"},
        LimitCase{"ExecutablesAtTheLimit",
            [] {
                // This case has to succeed, so unlike its neighbours it carries the real checksum
                // of its content.
                const Bytes content(kLimit, 'e');
                return Executables({EmptyProgram(), BlockDiff({}, content, BlockDiffOneLzma2Block)}, ChecksumOf(content));
            },
            ""},
        // The body and a diff's regions may take twice the limit.
        LimitCase{"ExecutablesBodyAbove",
            [] { return Executables({EmptyProgram(), BlockDiff({}, Bytes(9000, 'e'))}); },
            "LZMA2 unpack size 9044 above the limit of 8192|could not decompress file"},
        LimitCase{"ExecutablesNewSizeAbove",
            [] { return Executables({EmptyProgram(), BlockDiff({}, Bytes(5000, 'e'), BlockDiffOneLzma2Block)}); },
            "New size above the output's limit|could not apply diff"},
        LimitCase{"ExecutablesDiffRegionAbove",
            [] { return Executables({EmptyProgram(), DiffWithLargeRegion()}); },
            "LZMA2 unpack size 9000 above the limit of 8192|could not apply diff"},
        LimitCase{"ExecutablesImagesAbove", ExpandingExecutables, "could not assemble program"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(PackedFileReader, StoredChecksumOfAbc)
{
    const Bytes packed = Pack(Text("abc"), false);
    // Guards the range of four bytes taken on the next line.
    ASSERT_GE(packed.size(), 4u);
    // The magic as it stands on disk, written out so that changing the constant or the varint
    // coding is noticed even if reader and writer still agree. The first three bytes have their
    // top bit set, meaning that more follow, and 0x3F ends the number.
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    ByteSource header(packed.data(), packed.size());
    uint32_t magic, checksum;
    ASSERT_TRUE(header.ReadVarint(&magic) && header.ReadVarint(&checksum));
    // The usual CRC-32 of "abc" is 0x352441C2 and this is its bitwise complement: the stored
    // checksum goes without the final inversion.
    EXPECT_EQ(checksum, 0xCADBBE3Du);
}

// ---- Writer: elements --------------------------------------------------------------------

struct ScanCase
{
    const char *name;
    Bytes (*make)();
    std::vector<PackedElement> elements;
};

void PrintTo(const ScanCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackedFileElements : public ::testing::TestWithParam<ScanCase>
{ };

TEST_P(PackedFileElements, FoundAndLogged)
{
    const ScanCase &c = GetParam();
    const Bytes input = c.make();
    LogCapture log;
    PackedElements found;
    EXPECT_EQ(FindPackedElements(input.data(), input.size(), &found), !c.elements.empty());
    // An ASSERT, because the loop below indexes the expected list by the found count.
    ASSERT_EQ(found.m_Count, c.elements.size());
    std::string logged;
    for (uint32_t i = 0; i < found.m_Count; ++i) {
        EXPECT_EQ(found.m_Items[i].m_Offset, c.elements[i].m_Offset) << i;
        EXPECT_EQ(found.m_Items[i].m_Length, c.elements[i].m_Length) << i;
        EXPECT_EQ(found.m_Items[i].m_Kind, c.elements[i].m_Kind) << i;
        // Builds the whole expected log, such as "detected A|detected B". Comparing it for
        // equality shows that slices passed over leave no message.
        logged += (i ? "|detected " : "detected ") + std::string(ExecutableTypeName(c.elements[i].m_Kind));
        EXPECT_EQ(log.m_Levels[i], LogLevel_DEBUG);
    }
    EXPECT_EQ(log.joined(), logged);
}

// An unknown slice is skipped and the scan goes on, but a fault in the table itself gives no
// elements and no messages at all, not even for a sound first slice. The limits are tested one
// byte apart: 0x1000 + 0x3000 = 0x4000 may equal the file's size, while 0x4000 + 0x3001 = 0x7001
// is past 0x7000, and a slice at 0x3FFF overlaps one that ends at 0x4000.
INSTANTIATE_TEST_SUITE_P(Cases, PackedFileElements,
    ::testing::Values(
        ScanCase{"TwoSlices", TwoSliceUniversal, {{0x1000, 0x3000, EXE_MACHO_X86}, {0x4000, 0x3000, EXE_MACHO_X64}}},
        ScanCase{"UnrecognisedSliceSkipped",
            [] { return Universal({{0x1000, 0x3000, Bytes(16, 0x11)}, {0x4000, 0x3000, Macho(true)}}, 2, 0x7000); },
            {{0x4000, 0x3000, EXE_MACHO_X64}}},
        ScanCase{"SliceEndingAtTheFileEnd", [] { return Universal({{0x1000, 0x3000, Macho(true)}}, 1, 0x4000); },
            {{0x1000, 0x3000, EXE_MACHO_X64}}},
        ScanCase{"SlicePastTheEndStopsTheScan",
            [] { return Universal({{0x1000, 0x3000, Macho(false)}, {0x4000, 0x3001, Macho(true)}}, 2, 0x7000); },
            {}},
        ScanCase{"SliceSizeOverflowStopsTheScan",
            [] {
                // 0x4000 + 0xFFFFF000 wraps to 0x3000 in 32 bits, which would look as if it lay
                // inside the file; the check has to hold without that wrap.
                return Universal({{0x1000, 0x3000, Macho(false)}, {0x4000, 0xFFFFF000u, Macho(true)}}, 2, 0x7000);
            },
            {}},
        ScanCase{"OverlappingSlicesStopTheScan",
            [] { return Universal({{0x1000, 0x3000, Macho(false)}, {0x3FFF, 0x3000, Macho(true)}}, 2, 0x7000); },
            {}},
        ScanCase{"NineArchitectures", [] { return Universal({{0x1000, 0x3000, Macho(true)}}, 9, 0x7000); }, {}},
        ScanCase{"ShortUniversalFile",
            [] {
                // The slice fits, as 0x100 + 0xEFF = 4095 is exactly the file's size. What rules
                // the file out is its length, one byte short of 4096.
                Bytes b = Universal({{0x100, 0xEFF, Macho(true)}}, 1, 4095);
                return b;
            },
            {}},
        ScanCase{"ElfFile", [] { return hrwtest::ReadFixture("elf/x86_exe"); }, {{0, 5452, EXE_ELF_32_X86}}},
        ScanCase{"PeFile", [] { return hrwtest::ReadFixture("pe/pe64.exe"); }, {{0, 4096, EXE_WIN_32_X64}}},
        ScanCase{"MachoFile", [] { return Macho(false); }, {{0, 0x2900, EXE_MACHO_X86}}},
        ScanCase{"Text", [] { return Text(std::string(5000, 't')); }, {}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// ---- Writer: containers and round trips ----------------------------------------------------

struct RoundTripCase
{
    const char *name;
    Bytes (*make)();
    // Without preprocessing the directive is PACKED_PLAIN for each input, so only the other one is
    // listed.
    uint32_t directive; // with preprocess
};

void PrintTo(const RoundTripCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackedFileRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{ };

TEST_P(PackedFileRoundTrip, UnpacksToTheInput)
{
    const RoundTripCase &c = GetParam();
    const Bytes input = c.make();
    // A fixture that could not be read comes back empty and would round-trip without testing
    // anything. The Empty case is let through because it expects the plain directive.
    ASSERT_FALSE(c.directive != PACKED_PLAIN && input.empty()) << "fixture missing";
    for (bool preprocess : {false, true}) {
        SCOPED_TRACE(preprocess ? "preprocess" : "plain");
        LogCapture log;
        const Bytes packed = Pack(input, preprocess);
        EXPECT_EQ(DirectiveOf(packed), preprocess ? c.directive : uint32_t(PACKED_PLAIN));
        // A successful pack logs at debug level only. A warning here would mean that the writer
        // fell back to the plain container.
        for (size_t i = 0; i < log.m_Messages.size(); ++i)
            EXPECT_EQ(log.m_Levels[i], LogLevel_DEBUG) << log.m_Messages[i];
        const Unpacked unpacked = Unpack(packed);
        EXPECT_TRUE(unpacked.ok);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
        EXPECT_TRUE(unpacked.bytes == input);
    }
}

// Text and Empty hold no executable, so they stay plain even with preprocessing. In
// ElfWithTrailingBytes the text after the image is not part of the program, so the diff has to
// carry it.
INSTANTIATE_TEST_SUITE_P(Cases, PackedFileRoundTrip,
    ::testing::Values(
        RoundTripCase{"ElfX64Pie", [] { return hrwtest::ReadFixture("elf/x64_pie"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfX64Lib", [] { return hrwtest::ReadFixture("elf/x64_lib"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfX86Exe", [] { return hrwtest::ReadFixture("elf/x86_exe"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfX86Lib", [] { return hrwtest::ReadFixture("elf/x86_lib"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfX86Pie", [] { return hrwtest::ReadFixture("elf/x86_pie"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfArmLib", [] { return hrwtest::ReadFixture("elf/arm_lib"); }, PACKED_EXECUTABLES},
        RoundTripCase{"ElfArmThumbPie", [] { return hrwtest::ReadFixture("elf/arm_thumb_pie"); }, PACKED_EXECUTABLES},
        RoundTripCase{"Pe32", [] { return hrwtest::ReadFixture("pe/pe32.exe"); }, PACKED_EXECUTABLES},
        RoundTripCase{"Pe64", [] { return hrwtest::ReadFixture("pe/pe64.exe"); }, PACKED_EXECUTABLES},
        RoundTripCase{"Macho32", [] { return Macho(false); }, PACKED_EXECUTABLES},
        RoundTripCase{"Macho64", [] { return Macho(true); }, PACKED_EXECUTABLES},
        RoundTripCase{"UniversalMachoTwoSlices", TwoSliceUniversal, PACKED_EXECUTABLES},
        RoundTripCase{"ElfWithTrailingBytes",
            [] { return Concat({hrwtest::ReadFixture("elf/x64_lib"), Text("appended after the image")}); },
            PACKED_EXECUTABLES},
        RoundTripCase{"Text", [] { return Content(); }, PACKED_PLAIN},
        RoundTripCase{"Empty", [] { return Bytes(); }, PACKED_PLAIN}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return std::string(info.param.name); });

// An image that is recognised but does not disassemble is packed plain, alone or as a slice.
TEST(PackedFileWriter, FallsBackToThePlainContainer)
{
    // The second input has a sound first slice: one slice that does not disassemble is enough to
    // send the whole file to the plain container.
    const Bytes broken = BrokenMacho();
    for (const Bytes &input :
        {broken, Universal({{0x1000, 0x3000, Macho(false)}, {0x4000, 0x3000, broken}}, 2, 0x7000)}) {
        LogCapture log;
        const Bytes packed = Pack(input, true);
        EXPECT_EQ(DirectiveOf(packed), uint32_t(PACKED_PLAIN));
        EXPECT_TRUE(log.Contains(LogLevel_WARNING, "could not parse file")) << log.joined();
        // The reason is logged first and the fallback last, both as warnings, since packing itself
        // still succeeds.
        EXPECT_EQ(log.m_Messages.back(), "falling back to default compression");
        EXPECT_EQ(log.m_Levels.back(), LogLevel_WARNING);
        const Unpacked unpacked = Unpack(packed);
        EXPECT_TRUE(unpacked.ok);
        EXPECT_TRUE(unpacked.bytes == input);
    }
}

// The packing tool keeps the smaller of the two containers.
TEST(PackedFileWriter, SmallestContainer)
{
    // Preprocessing does not pay for a small executable: the fixture is recognised as one, yet its
    // plain container is the smaller. /bin/ls is large enough for the gain to outweigh the cost of
    // the extra streams.
    struct
    {
        Bytes input;
        uint32_t directive;
    } cases[] = {{hrwtest::ReadFixture("elf/x64_pie"), PACKED_PLAIN}, {Content(), PACKED_PLAIN},
        {ReadFileBytes("/bin/ls"), PACKED_EXECUTABLES}};
    for (const auto &c : cases) {
        if (c.input.empty())
            continue; // no /bin/ls on this machine
        ByteSink smallest;
        ASSERT_TRUE(PackSmallest(c.input.data(), c.input.size(), &smallest));
        const Bytes chosen = bytesOf(smallest);
        const Bytes plain = Pack(c.input, false), preprocessed = Pack(c.input, true);
        EXPECT_EQ(DirectiveOf(chosen), c.directive);
        // The chosen container must equal what Pack makes for that directive, so choosing changes
        // nothing in the bytes.
        EXPECT_EQ(chosen, c.directive == PACKED_PLAIN ? plain : preprocessed);
        EXPECT_EQ(chosen.size(), std::min(plain.size(), preprocessed.size()));
        EXPECT_TRUE(Unpack(chosen).bytes == c.input);
    }
}

TEST(PackedFileWriter, FilesAreWrittenWholeOrNotAtAll)
{
    TempDir dir;
    const Bytes image = hrwtest::ReadFixture("pe/pe32.exe");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(WriteFileBytes(dir.path("image"), image.data(), image.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("empty"), ""));

    ASSERT_TRUE(PackFile(dir.path("image").c_str(), dir.path("image.packed").c_str(), true));
    EXPECT_EQ(DirectiveOf(ReadFileBytes(dir.path("image.packed"))), uint32_t(PACKED_EXECUTABLES));
    ASSERT_TRUE(UnpackPackedFile(dir.path("image.packed").c_str(), dir.path("image.out").c_str()));
    EXPECT_EQ(ReadFileBytes(dir.path("image.out")), image);

    // An empty file has a container too, and unpacks to an empty file.
    ASSERT_TRUE(PackFile(dir.path("empty").c_str(), dir.path("empty.packed").c_str(), true));
    ASSERT_TRUE(UnpackPackedFile(dir.path("empty.packed").c_str(), dir.path("empty.out").c_str()));
    EXPECT_TRUE(FileExists(dir.path("empty.out")));
    EXPECT_TRUE(ReadFileBytes(dir.path("empty.out")).empty());

    // The capture starts only here, after the successful calls, so the comparisons below see the
    // failures' messages alone.
    LogCapture log;
    EXPECT_FALSE(PackFile(dir.path("missing").c_str(), dir.path("missing.packed").c_str(), true));
    EXPECT_EQ(log.joined(), "could not open file");
    log.clear();
    EXPECT_FALSE(PackFile(dir.path("image").c_str(), dir.path("no-such-dir/packed").c_str(), false));
    EXPECT_EQ(log.joined(), "could not write output file");
    // Neither failed call left a file: the list holds just the two inputs and what the successful
    // calls made from them.
    EXPECT_EQ(DirectoryEntries(dir.path("")),
        (std::vector<std::string>{"empty", "empty.out", "empty.packed", "image", "image.out", "image.packed"}));
}

// Real ELF files (HRW_ELF_DIR, or a few of this machine's binaries): packing with
// preprocessing and unpacking gives every file back byte for byte.
TEST(PackedFileWriter, ElfDirectoryRoundTrip)
{
    const std::vector<std::string> files = delta::testing::ElfDirectoryFiles();
    // With no files, the totals compared at the end would be 0 == 0 and the test would pass
    // without checking anything.
    ASSERT_FALSE(files.empty()) << "no files to check";
    size_t preprocessed = 0, reproduced = 0, large = 0, split = 0;
    uint64_t inputBytes = 0, packedBytes = 0;
    for (const std::string &path : files) {
        MappedFile file;
        // A file that cannot be opened is passed over here but still counted in files.size(), so
        // the comparison with reproduced at the end fails for it.
        if (!file.Open(path))
            continue;
        ByteSink packed;
        ASSERT_TRUE(PackBytes(file.data(), file.length(), true, &packed)) << path;
        const Bytes container = bytesOf(packed);
        const bool executables = DirectiveOf(container) == PACKED_EXECUTABLES;
        preprocessed += executables;
        if (executables) {
            // A body of a megabyte or more is compressed so that it decodes on two cores.
            uint32_t bodySize = 0;
            // An empty list of cuts means that the body decodes in one piece.
            const bool cut = !BodyCuts(container, &bodySize).empty();
            large += bodySize >= (1u << 20);
            split += cut;
            // Checks both directions: a body of 1048576 bytes or more must have a cut, and a
            // smaller one must not.
            EXPECT_EQ(cut, bodySize >= (1u << 20)) << path;
        }
        ByteSink out;
        // The lengths are compared before the bytes, because std::equal is given no end for the
        // second range and would read past a shorter output.
        const bool same = UnpackPackedBytes(container.data(), container.size(), &out) && out.length() == file.length()
            && std::equal(file.data(), file.data() + file.length(), out.data());
        EXPECT_TRUE(same) << path;
        reproduced += same;
        inputBytes += file.length();
        packedBytes += container.size();
        if (!executables)
            std::printf("  %s: packed plain\n", path.c_str());
    }
    std::printf("ELF files: %zu, reproduced: %zu, preprocessed: %zu (%zu of %zu large bodies split), %.1f MiB "
                "packed to %.1f MiB\n",
        files.size(), reproduced, preprocessed, split, large, inputBytes / 1048576.0, packedBytes / 1048576.0);
    EXPECT_EQ(reproduced, files.size());
    // A directory chosen through HRW_ELF_DIR may hold files that are packed plain or have small
    // bodies, so these two expectations apply to the default set only.
    if (delta::testing::ElfDirectoryIsDefault()) {
        EXPECT_EQ(preprocessed, files.size()) << "this machine's own binaries are preprocessed";
        EXPECT_GT(split, 0u) << "libc's body is large enough to be split";
    }
}
