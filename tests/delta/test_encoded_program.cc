// The encoded program: encoding from a disassembled program, the serialised streams,
// loading them back, and assembling image bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/armbranch.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/encodedprogram.h"
#include "support/files.h"
#include "support/roundtrip.h"
#include "support/sink_bytes.h"

namespace delta {
namespace {

using Bytes = std::vector<uint8_t>;
using delta::testing::bytesOf;

// Follows a program through its encoded form: EncodeProgram turns instructions into a list of ops
// with separate operand tables, StoreEncodedProgram writes these to numbered streams,
// LoadEncodedProgram reads them back and AssembleImage produces the image bytes. Each stage is
// tested for exact output, and loading and assembling also for refusing damaged input.
// StreamingEncoder must store the same bytes as the route through a kept program. The helpers
// Store and Assemble wrap the last steps, and SampleProgram is the valid program that the failure
// tests damage.
std::vector<uint32_t> Values(const NoThrowVector<uint32_t> &v)
{
    return std::vector<uint32_t>(v.begin(), v.end());
}

// Appends to whatever the vector already holds. A failed ASSERT only leaves this function, so a
// caller that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
void Fill(NoThrowVector<uint32_t> *v, std::initializer_list<uint32_t> values)
{
    for (uint32_t value : values)
        ASSERT_TRUE(v->push_back(value));
}

// The stored program as a parsed stream set (kept alive with its bytes).
struct Stored
{
    Bytes bytes;
    ByteSourceSet set;
};

// Hands its result back through a pointer because the gtest ASSERT macros need a function that
// returns void.
void Store(const EncodedProgram &program, Stored *out)
{
    ByteSinkSet sinks;
    ASSERT_TRUE(StoreEncodedProgram(program, &sinks));
    ByteSink serialised;
    ASSERT_TRUE(sinks.Serialize(&serialised));
    // The bytes go into the caller's object before parsing, since the sink they come from ends
    // with this function while the parsed set lives on.
    out->bytes = bytesOf(serialised);
    ASSERT_TRUE(out->set.Parse(out->bytes.data(), out->bytes.size()));
}

// The program is not const because assembling records the places of absolute references in its
// m_Abs32Relocations. The image is replaced even when the status is a failure.
int Assemble(EncodedProgram *program, Bytes *image)
{
    ByteSink sink;
    const int status = AssembleImage(program, &sink);
    *image = bytesOf(sink);
    return status;
}

// Encoding

TEST(EncodeProgram, ConsecutiveLiteralsShareOneCopy)
{
    const uint8_t run[] = {4, 5, 6, 7};
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.PutByte(1));
    ASSERT_TRUE(program.PutByte(2));
    ASSERT_TRUE(program.PutByte(3));
    ASSERT_TRUE(program.PutOrigin(0x100));
    ASSERT_TRUE(program.PutByte(9));
    ASSERT_TRUE(program.PutOrigin(0x200));
    ASSERT_TRUE(program.PutBytes(run, 4));
    ASSERT_TRUE(program.PutByte(8));
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
    ASSERT_TRUE(encoded);
    // The three single bytes merge into one copy, the lone 9 stays a byte op, and the run of 4
    // merges with the 8 after it into a copy of 5. An origin ends a run.
    EXPECT_EQ(Values(encoded->m_Ops), (std::vector<uint32_t> {OP_COPY, OP_ORIGIN, OP_BYTE, OP_ORIGIN, OP_COPY}));
    EXPECT_EQ(Values(encoded->m_CopyCounts), (std::vector<uint32_t> {3, 5}));
    EXPECT_EQ(Values(encoded->m_Origins), (std::vector<uint32_t> {0x100, 0x200}));
    // The byte op takes its value from the same table as the copies, so 9 stands between the two
    // runs.
    EXPECT_EQ(bytesOf(encoded->m_CopyBytes), (Bytes {1, 2, 3, 9, 4, 5, 6, 7, 8}));
}

TEST(EncodeProgram, TranslatesEveryInstructionKind)
{
    const uint8_t arm[4] = {0, 0, 0, 0xEB};
    DisassembledProgram program(EXE_ELF_32_ARM);
    program.setImageBase(0x1234567800ull);
    Label *rel = program.Rel32LabelFor(0x500);
    Label *abs = program.Abs32LabelFor(0x600);
    ASSERT_TRUE(program.PutRel32(rel));
    ASSERT_TRUE(program.PutAbs32(abs));
    ASSERT_TRUE(program.PutRel32Arm(0x30EB, rel, arm, 4));
    ASSERT_TRUE(program.PutElfRelocs());
    ASSERT_TRUE(program.PutElfArmRelocs());
    ASSERT_TRUE(program.PutPeRelocs());
    // Encoding writes label indexes, so the labels must be numbered after the last one is made and
    // before EncodeProgram runs.
    program.NumberLabels();
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->m_ImageBase, 0x1234567800ull);
    // The ARM branch has no op constant of its own: its compressed op 0x30EB goes into the list
    // directly. The PE marker is the 64-bit one here, although the program is an ELF one.
    EXPECT_EQ(Values(encoded->m_Ops),
        (std::vector<uint32_t> {OP_REL32, OP_ABS32, 0x30EB, OP_ELF_RELOCS, OP_ELF_ARM_RELOCS, OP_PE64_RELOCS}));
    // The plain rel32 and the ARM branch draw from the same index list, and both use the label at
    // 0x500, hence index 0 twice.
    EXPECT_EQ(Values(encoded->m_Rel32Ix), (std::vector<uint32_t> {0, 0}));
    EXPECT_EQ(Values(encoded->m_Abs32Ix), (std::vector<uint32_t> {0}));
    EXPECT_EQ(Values(encoded->m_Rel32Rvas), (std::vector<uint32_t> {0x500}));
    EXPECT_EQ(Values(encoded->m_Abs32Rvas), (std::vector<uint32_t> {0x600}));
}

TEST(EncodeProgram, PeMarkerDependsOnTheKind)
{
    for (ExecutableType kind : {EXE_WIN_32_X86, EXE_WIN_32_X64}) {
        DisassembledProgram program(kind);
        ASSERT_TRUE(program.PutPeRelocs());
        std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->m_Ops[0], kind == EXE_WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
    }
}

TEST(EncodeProgram, LabelWithoutIndexFails)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    // NumberLabels is left out on purpose, so the label has no index to encode and the result is
    // null.
    ASSERT_TRUE(program.PutRel32(program.Rel32LabelFor(0x10)));
    EXPECT_FALSE(EncodeProgram(program)) << "labels are numbered by every disassembler";
}

TEST(EncodeProgram, GapsInTheLabelTablesRepeatThePreviousAddress)
{
    DisassembledProgram program(EXE_ELF_32_ARM);
    Label *first = program.Rel32LabelFor(0x100);
    Label *last = program.Rel32LabelFor(0x400);
    Label *abs = program.Abs32LabelFor(0x700);
    // Indexes are set by hand in place of NumberLabels to create the gaps. The program has no
    // instructions, so the tables below come from the labels alone.
    first->m_Index = 0;
    last->m_Index = 3; // as trimming leaves it: indexes 1 and 2 are gone
    abs->m_Index = 2; // the abs32 table starts with a gap
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
    ASSERT_TRUE(encoded);
    // The table runs up to the highest index, 3, and so has four entries. Repeating 0x100 in the
    // gaps makes their stored differences zero.
    EXPECT_EQ(Values(encoded->m_Rel32Rvas), (std::vector<uint32_t> {0x100, 0x100, 0x100, 0x400}));
    // Before the first label there is no address to repeat, so those entries are 0.
    EXPECT_EQ(Values(encoded->m_Abs32Rvas), (std::vector<uint32_t> {0, 0, 0x700}));

    Stored stored;
    ASSERT_NO_FATAL_FAILURE(Store(*encoded, &stored));
    // Stream 6: count 4, then 0x100 and the differences 0, 0, 0x300.
    ByteSource *s6 = stored.set.stream(6);
    EXPECT_EQ(Bytes(s6->start(), s6->end()), (Bytes {4, 0x80, 0x02, 0, 0, 0x80, 0x06}));
    ByteSource *s5 = stored.set.stream(5);
    // The abs32 table has the same form: count 3, differences 0 and 0, then 0x700. Varints hold
    // seven bits per byte, lowest first, with the top bit meaning that more follows: 0x700 is 14 *
    // 128, so 0x80 0x0E.
    EXPECT_EQ(Bytes(s5->start(), s5->end()), (Bytes {3, 0, 0, 0x80, 0x0E}));
}

// Streaming: the same emission encoded as it comes must store the bytes the kept program
// stores. Each case is one emission, run once kept and twice streamed.
struct EmissionCase
{
    const char *name;
    ExecutableType kind;
    // Gets called twice on the same program when streaming, so it must emit the same sequence each
    // time. False means that a Put call failed.
    std::function<bool(DisassembledProgram *)> emit;
};

Bytes StoredKept(const EmissionCase &c, int revision)
{
    DisassembledProgram program(c.kind);
    program.setRevision(revision);
    if (!c.emit(&program) || !program.ResolveRel32Targets())
        return {};
    program.NumberLabels();
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(program);
    ByteSinkSet sinks;
    ByteSink serialised;
    if (!encoded || !StoreEncodedProgram(*encoded, &sinks) || !sinks.Serialize(&serialised))
        return {};
    return bytesOf(serialised);
}

Bytes StoredStreamed(const EmissionCase &c, int revision)
{
    DisassembledProgram program(c.kind);
    program.setRevision(revision);
    program.KeepLabelsOnly();
    if (!c.emit(&program) || !program.ResolveRel32Targets())
        return {};
    program.NumberLabels();
    EXPECT_TRUE(program.instructions().empty()) << c.name;
    ByteSinkSet sinks;
    StreamingEncoder encoder(program, &sinks);
    if (!encoder.Start())
        return {};
    program.SendInstructionsTo(&encoder);
    if (!c.emit(&program) || !program.ResolveRel32Targets())
        return {};
    program.NumberLabels();
    ByteSink serialised;
    if (!encoder.Finish() || !sinks.Serialize(&serialised))
        return {};
    EXPECT_TRUE(program.instructions().empty()) << c.name;
    return bytesOf(serialised);
}

TEST(StreamingEncoder, StoresWhatTheKeptProgramStores)
{
    static const uint8_t run[] = {4, 5, 6, 7};
    static const uint8_t arm[4] = {0, 0, 0, 0xEB};
    const EmissionCase cases[] = {
        {"literal runs split by origins", EXE_ELF_32_X86, [](DisassembledProgram *p) {
             return p->PutByte(1) && p->PutByte(2) && p->PutOrigin(0x100) && p->PutByte(9) && p->PutOrigin(0x200)
                 && p->PutBytes(run, 4) && p->PutByte(8);
         }},
        {"empty copies beside single bytes", EXE_ELF_32_X86, [](DisassembledProgram *p) {
             return p->PutBytes(run, 0) && p->PutOrigin(0x10) && p->PutByte(3) && p->PutBytes(run, 0)
                 && p->PutOrigin(0x20) && p->PutBytes(run, 0) && p->PutByte(4) && p->PutOrigin(0x30)
                 && p->PutBytes(run, 1) && p->PutOrigin(0x40) && p->PutBytes(run, 0);
         }},
        {"references by label and by target", EXE_ELF_32_X86, [](DisassembledProgram *p) {
             return p->PutBytes(run, 2) && p->PutRel32To(0x900) && p->PutAbs32(p->Abs32LabelFor(0x40))
                 && p->PutRel32To(0x300) && p->PutByte(7) && p->PutRel32To(0x900) && p->PutElfRelocs()
                 && p->PutAbs32(p->Abs32LabelFor(0x20)) && p->PutBytes(run, 3);
         }},
        {"labels made one at a time", EXE_WIN_32_X86, [](DisassembledProgram *p) {
             return p->PutOrigin(0x1000) && p->PutRel32(p->Rel32LabelFor(0x2000)) && p->PutBytes(run, 4)
                 && p->PutRel32(p->Rel32LabelFor(0x1800)) && p->PutAbs32(p->Abs32LabelFor(0x3000))
                 && p->PutRel32(p->Rel32LabelFor(0x2000)) && p->PutPeRelocs() && p->PutByte(0);
         }},
        {"ARM branches and tables", EXE_ELF_32_ARM, [](DisassembledProgram *p) {
             return p->PutRel32ArmTo(0x30EB, 0x500, arm, 4) && p->PutBytes(run, 4)
                 && p->PutRel32ArmTo(0x30EB, 0x480, arm, 4) && p->PutRel32ArmTo(0x30EB, 0x500, arm, 4)
                 && p->PutElfArmRelocs() && p->PutByte(5);
         }},
        {"more labels than the recent ones, named again", EXE_ELF_32_X86, [](DisassembledProgram *p) {
             for (uint32_t target : {0x900u, 0x300u, 0x900u, 0x500u, 0x600u, 0x700u, 0x800u, 0x300u, 0x800u}) {
                 if (!p->PutRel32To(target) || !p->PutAbs32(p->Abs32LabelFor(target)))
                     return false;
             }
             return p->PutElfRelocs();
         }},
        {"64-bit PE marker", EXE_WIN_32_X64, [](DisassembledProgram *p) {
             p->setImageBase(0x140000000ull);
             return p->PutOrigin(0x1000) && p->PutPeRelocs() && p->PutBytes(run, 4);
         }},
    };
    // The second revision codes label indexes by the labels named last: both encoders alike.
    for (int revision : {1, 2}) {
        for (const EmissionCase &c : cases) {
            const Bytes kept = StoredKept(c, revision);
            ASSERT_FALSE(kept.empty()) << c.name;
            EXPECT_EQ(StoredStreamed(c, revision), kept) << c.name << ", revision " << revision;
        }
    }
}

// Storing and loading

std::unique_ptr<EncodedProgram> SampleProgram()
{
    std::unique_ptr<EncodedProgram> p(new EncodedProgram);
    // Has bits above the low 32, so that the round trip shows which part of it is stored.
    p->m_ImageBase = 0xABCD00400000ull;
    Fill(&p->m_Origins, {0x1000, 0x2000});
    Fill(&p->m_Ops, {OP_ORIGIN, OP_COPY, OP_REL32, OP_ABS32, OP_BYTE, OP_ORIGIN, OP_ABS32});
    Fill(&p->m_CopyCounts, {3});
    // Three bytes belong to the copy and the last one, 0xCC, to the byte op. Together they use up
    // the table exactly.
    p->m_CopyBytes.Write("\x90\x91\x92\xCC", 4);
    // The single rel32 uses entry 1 of its table, 0x1000, which is the start of the first section
    // of output.
    Fill(&p->m_Rel32Ix, {1});
    Fill(&p->m_Abs32Ix, {0, 1});
    // The second difference is 0x1000 - 0x1100, or 0xFFFFFF00 in 32 bits; adding it to 0x1100
    // gives 0x1000 again.
    Fill(&p->m_Rel32Rvas, {0x1100, 0x1000}); // not ascending: deltas wrap
    Fill(&p->m_Abs32Rvas, {0x2000, 0x2010});
    return p;
}

TEST(StoreAndLoad, RoundTripKeepsEveryTable)
{
    std::unique_ptr<EncodedProgram> original = SampleProgram();
    Stored stored;
    ASSERT_NO_FATAL_FAILURE(Store(*original, &stored));
    std::unique_ptr<EncodedProgram> loaded;
    ASSERT_EQ(LoadEncodedProgram(&stored.set, &loaded), STATUS_OK);
    EXPECT_EQ(loaded->m_ImageBase, 0x00400000u) << "only the low 32 bits are stored";
    EXPECT_EQ(Values(loaded->m_Origins), Values(original->m_Origins));
    EXPECT_EQ(Values(loaded->m_Ops), Values(original->m_Ops));
    EXPECT_EQ(Values(loaded->m_CopyCounts), Values(original->m_CopyCounts));
    EXPECT_EQ(bytesOf(loaded->m_CopyBytes), bytesOf(original->m_CopyBytes));
    EXPECT_EQ(Values(loaded->m_Rel32Ix), Values(original->m_Rel32Ix));
    EXPECT_EQ(Values(loaded->m_Abs32Ix), Values(original->m_Abs32Ix));
    EXPECT_EQ(Values(loaded->m_Rel32Rvas), Values(original->m_Rel32Rvas));
    EXPECT_EQ(Values(loaded->m_Abs32Rvas), Values(original->m_Abs32Rvas));

    ByteSource *s0 = stored.set.stream(0);
    // Stream 0 starts with the image base 0x400000 in four varint bytes, then the origin count 2
    // and the origins. These are stored as they are, not as differences: 0x2000 is 0x80 0x40.
    EXPECT_EQ(Bytes(s0->start(), s0->end()), (Bytes {0x80, 0x80, 0x80, 0x02, 2, 0x80, 0x20, 0x80, 0x40}));
    EXPECT_EQ(stored.set.count(), 10u);
}

TEST(NoThrowVectorTest, ReserveMakesRoomOnceAndKeepsTheValues)
{
    NoThrowVector<uint32_t> v;
    // The values are there before the reservation, so reserving must carry them over to the new
    // storage.
    ASSERT_NO_FATAL_FAILURE(Fill(&v, {7, 8, 9}));
    // Past 2 MiB of storage, where the huge-page allocation takes over.
    const uint32_t count = 1u << 20;
    ASSERT_TRUE(v.reserve(count));
    // Taken after the reservation, because reserving may move the storage.
    const uint32_t *storage = v.data();
    for (uint32_t i = 3; i < count; ++i)
        ASSERT_TRUE(v.push_back(i * 3));
    EXPECT_EQ(v.data(), storage) << "appending up to the reserved size must not reallocate";
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[2], 9u);
    EXPECT_EQ(v[count - 1], (count - 1) * 3);
    EXPECT_TRUE(v.reserve(10)) << "a smaller reservation keeps what is there";
    EXPECT_EQ(v.size(), count);

    // The sum is done in 64 bits so that adding 1 to the limit cannot wrap to a small request.
    EXPECT_FALSE(v.reserve(uint64_t(NoThrowVector<uint32_t>::kMaxElements) + 1));
    EXPECT_FALSE(v.failed()) << "an impossible request is refused, not a failure of the vector";
    EXPECT_EQ(v.size(), count);
}

// Each case damages one stream of a stored sample program.
struct LoadCase
{
    const char *name;
    size_t stream;
    Bytes replacement; // the whole new content of that stream
};

class LoadFailureTest : public ::testing::TestWithParam<LoadCase>
{ };

TEST_P(LoadFailureTest, Gives23)
{
    const LoadCase &c = GetParam();
    std::unique_ptr<EncodedProgram> original = SampleProgram();
    ByteSinkSet sinks;
    ASSERT_TRUE(StoreEncodedProgram(*original, &sinks));
    // The old content has to go first, since Write appends and the replacement must be the whole
    // stream.
    sinks.stream(c.stream)->Release();
    ASSERT_TRUE(sinks.stream(c.stream)->Write(c.replacement.data(), c.replacement.size()));
    ByteSink serialised;
    ASSERT_TRUE(sinks.Serialize(&serialised));
    ByteSourceSet set;
    ASSERT_TRUE(set.Parse(serialised.data(), serialised.length()));
    std::unique_ptr<EncodedProgram> loaded;
    EXPECT_EQ(LoadEncodedProgram(&set, &loaded), STATUS_PROGRAM_UNREADABLE);
    // A failed load leaves the caller without a program, not with a half-filled one.
    EXPECT_FALSE(loaded);
}

// Every table starts with its count, and a stream must end exactly with its last value. {1, 3, 5}
// announces one value and leaves 5 over, while {2, 3} announces two and has one. {0x80} is a
// varint that lacks its next byte. The five bytes 0xFF 0xFF 0xFF 0xFF 0x0F are the count
// 0xFFFFFFFF, with a single value behind it. In stream 0, {0, 0, 7} is image base 0 and no
// origins, so the 7 is left over.
INSTANTIATE_TEST_SUITE_P(Streams, LoadFailureTest,
    ::testing::Values(LoadCase {"ExtraVarintInCopyCounts", 7, {1, 3, 5}}, LoadCase {"MissingCopyCount", 7, {2, 3}},
        LoadCase {"CountCutOff", 1, {0x80}}, LoadCase {"HugeCountFewValues", 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}},
        LoadCase {"CopyBytesShort", 2, {5, 1, 2, 3}}, LoadCase {"CopyBytesLeftOver", 2, {1, 1, 2}},
        LoadCase {"OriginsLeftOver", 0, {0, 0, 7}}, LoadCase {"EmptyImageBase", 0, {}},
        LoadCase {"RvaTableShort", 6, {3, 1, 1}}, LoadCase {"Stream8NotEmpty", 8, {0}}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

TEST(StoreAndLoad, SetWithTooFewStreamsFails)
{
    // Four streams cannot hold a program: the tables of streams 4 to 7 are missing.
    ByteSinkSet sinks;
    ASSERT_TRUE(StoreEncodedProgram(*SampleProgram(), &sinks));
    sinks.set_count(4);
    ByteSink serialised;
    ASSERT_TRUE(sinks.Serialize(&serialised));
    ByteSourceSet set;
    // The shorter set is well formed in itself and parses, so the refusal has to come from
    // LoadEncodedProgram.
    ASSERT_TRUE(set.Parse(serialised.data(), serialised.length()));
    std::unique_ptr<EncodedProgram> loaded;
    EXPECT_EQ(LoadEncodedProgram(&set, &loaded), STATUS_PROGRAM_UNREADABLE);
}

// Assembling

TEST(AssembleImage, WritesEveryOperation)
{
    std::unique_ptr<EncodedProgram> p = SampleProgram();
    Bytes image;
    ASSERT_EQ(Assemble(p.get(), &image), STATUS_OK);
    const Bytes expected = {
        0x90, 0x91, 0x92, // copy 3 at 0x1000
        0xF9, 0xFF, 0xFF, 0xFF, // rel32 at 0x1003 to 0x1000: 0x1000 - 0x1003 - 4
        0x00, 0x20, 0x40, 0x00, // abs32 0x2000 + image base 0x400000
        0xCC, // byte
        0x10, 0x20, 0x40, 0x00, // origin 0x2000, abs32 0x2010
    };
    // An origin only changes the current address and writes nothing. The first part ends at
    // 0x100C, and the bytes for 0x2000 follow it directly.
    EXPECT_EQ(image, expected);
    // These are the addresses of the references, not their targets: 0x1000 plus 3 copied bytes
    // plus 4 for the rel32 is 0x1007. The relocation tables are built from such places.
    EXPECT_EQ(Values(p->m_Abs32Relocations), (std::vector<uint32_t> {0x1007, 0x2000}));
}

// Each case breaks one operand rule of an otherwise valid program.
struct AssembleCase
{
    const char *name;
    // Changes the sample program in place before it is assembled.
    std::function<void(EncodedProgram *)> damage;
};

class AssembleFailureTest : public ::testing::TestWithParam<AssembleCase>
{ };

TEST_P(AssembleFailureTest, Gives26)
{
    std::unique_ptr<EncodedProgram> p = SampleProgram();
    GetParam().damage(p.get());
    Bytes image;
    EXPECT_EQ(Assemble(p.get(), &image), STATUS_ASSEMBLY_FAILED);
}

// Apart from unknown ops and repeated tables, the cases show that operands must match the ops
// exactly. Copy bytes, copy counts and label indexes fail both when they run out and when some are
// left, and an index must lie inside its address table.
INSTANTIATE_TEST_SUITE_P(Operands, AssembleFailureTest,
    ::testing::Values(AssembleCase {"UnknownOp", [](EncodedProgram *p) { p->m_Ops[4] = 9; }},
        AssembleCase {"OpAboveArmRange", [](EncodedProgram *p) { p->m_Ops[4] = 0x6000; }},
        AssembleCase {"PeRelocsTwice",
            [](EncodedProgram *p) {
                p->m_Ops.push_back(OP_PE_RELOCS);
                p->m_Ops.push_back(OP_PE_RELOCS);
            }},
        AssembleCase {"PeAndPe64Relocs",
            [](EncodedProgram *p) {
                // The two PE markers stand for one and the same table, so one of each is as wrong
                // as two alike.
                p->m_Ops.push_back(OP_PE64_RELOCS);
                p->m_Ops.push_back(OP_PE_RELOCS);
            }},
        AssembleCase {"ElfRelocsTwice",
            [](EncodedProgram *p) {
                // The plain and the ARM marker likewise count as the same ELF table.
                p->m_Ops.push_back(OP_ELF_RELOCS);
                p->m_Ops.push_back(OP_ELF_ARM_RELOCS);
            }},
        AssembleCase {"OriginMissing", [](EncodedProgram *p) { p->m_Ops.push_back(OP_ORIGIN); }},
        AssembleCase {"CopyPastCopyBytes", [](EncodedProgram *p) { p->m_CopyCounts[0] = 5; }},
        AssembleCase {"CopyBytesLeftOver", [](EncodedProgram *p) { p->m_CopyBytes.Write("x", 1); }},
        AssembleCase {"CopyCountLeftOver", [](EncodedProgram *p) { p->m_CopyCounts.push_back(0); }},
        AssembleCase {"ByteMissing", [](EncodedProgram *p) { p->m_Ops.push_back(OP_BYTE); }},
        AssembleCase {"Rel32IndexPastTable", [](EncodedProgram *p) { p->m_Rel32Ix[0] = 2; }},
        AssembleCase {"Abs32IndexPastTable", [](EncodedProgram *p) { p->m_Abs32Ix[1] = 7; }},
        AssembleCase {"Rel32IndexMissing", [](EncodedProgram *p) { p->m_Ops.push_back(OP_REL32); }},
        AssembleCase {"Abs32IxLeftOver", [](EncodedProgram *p) { p->m_Abs32Ix.push_back(0); }},
        AssembleCase {"Rel32IxLeftOver", [](EncodedProgram *p) { p->m_Rel32Ix.push_back(0); }},
        AssembleCase {"ArmIndexMissing", [](EncodedProgram *p) { p->m_Ops.push_back(0x30EB); }}),
    [](const ::testing::TestParamInfo<AssembleCase> &info) { return std::string(info.param.name); });

TEST(AssembleImage, LeftOverOriginsAreAllowed)
{
    std::unique_ptr<EncodedProgram> p = SampleProgram();
    // Origins are the exception to the rule that every operand must be used.
    p->m_Origins.push_back(0x9000);
    Bytes image;
    EXPECT_EQ(Assemble(p.get(), &image), STATUS_OK);
}

// n absolute references on one page, then a PE table op and a trailing byte.
std::unique_ptr<EncodedProgram> PeProgram(uint32_t n, uint32_t op)
{
    std::unique_ptr<EncodedProgram> p(new EncodedProgram);
    p->m_ImageBase = 0x400000;
    // The references are 4 bytes apart from 0x3000 on, so they stay on one 4 KiB page only while n
    // is at most 1024.
    Fill(&p->m_Origins, {0x3000});
    Fill(&p->m_Abs32Rvas, {0x5000});
    p->m_Ops.push_back(OP_ORIGIN);
    for (uint32_t i = 0; i < n; ++i) {
        p->m_Ops.push_back(OP_ABS32);
        // All references share one target. Only their own addresses matter for the table.
        p->m_Abs32Ix.push_back(0);
    }
    p->m_Ops.push_back(op);
    p->m_Ops.push_back(OP_BYTE);
    p->m_CopyBytes.Write("\xEE", 1);
    return p;
}

TEST(AssembleImage, PeRelocationBlocksArePaddedToEvenEntries)
{
    for (uint32_t n : {10u, 11u}) {
        std::unique_ptr<EncodedProgram> p = PeProgram(n, OP_PE_RELOCS);
        Bytes image;
        ASSERT_EQ(Assemble(p.get(), &image), STATUS_OK);
        // A block has an 8-byte header and 2 bytes per entry. Ten entries take 20 bytes; eleven
        // take 22 and get one more entry, so that the size stays a multiple of 4.
        const uint32_t blockSize = n == 10 ? 8 + 20 : 8 + 24;
        ASSERT_EQ(image.size(), 4 * n + blockSize + 1);
        const uint8_t *block = image.data() + 4 * n;
        EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | block[3] << 24, 0x3000);
        // The size in the header counts the header itself and the padding.
        EXPECT_EQ(block[4] | block[5] << 8 | block[6] << 16 | block[7] << 24, int(blockSize));
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t entry = uint16_t(block[8 + 2 * i] | block[9 + 2 * i] << 8);
            // This 0x3000 is not the page address: the high four bits hold relocation type 3, for
            // a 32-bit address, and the low twelve the offset in the page.
            EXPECT_EQ(entry, 0x3000 | (4 * i)) << i;
        }
        if (n == 11) {
            EXPECT_EQ(block[8 + 22] | block[9 + 22], 0) << "zero pad entry";
        }
        EXPECT_EQ(image.back(), 0xEE) << "bytes after the table op follow the table";
    }
}

TEST(AssembleImage, PeTableGroupsByPageInAddressOrder)
{
    std::unique_ptr<EncodedProgram> p(new EncodedProgram);
    // The first two references land at 0x2FFC and 0x3000, on different pages, and the third at
    // 0x1FFE. The table must therefore be sorted, as the order of assembly is not the order of
    // addresses.
    Fill(&p->m_Origins, {0x2FFC, 0x1FFE});
    Fill(&p->m_Abs32Rvas, {0});
    Fill(&p->m_Ops, {OP_ORIGIN, OP_ABS32, OP_ABS32, OP_ORIGIN, OP_ABS32, OP_PE64_RELOCS});
    Fill(&p->m_Abs32Ix, {0, 0, 0});
    Bytes image;
    ASSERT_EQ(Assemble(p.get(), &image), STATUS_OK);
    // Skips the three 4-byte references in front of the table.
    const Bytes table = Bytes(image.begin() + 12, image.end());
    // Pages 0x1000 (0x1FFE) then 0x2000 (0x2FFC) and 0x3000 (0x3000), each padded.
    const Bytes expected = {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0xFE, 0xAF, 0, 0, 0x00, 0x20, 0, 0, 12, 0, 0, 0, 0xFC, 0xAF,
        0, 0, 0x00, 0x30, 0, 0, 12, 0, 0, 0, 0x00, 0xA0, 0, 0};
    EXPECT_EQ(table, expected);
}

TEST(AssembleImage, ElfTableRecordsEveryAbsoluteReference)
{
    for (uint32_t op : {uint32_t(OP_ELF_RELOCS), uint32_t(OP_ELF_ARM_RELOCS)}) {
        std::unique_ptr<EncodedProgram> p(new EncodedProgram);
        // Descending on purpose: the expected table lists 0x100 before 0x200.
        Fill(&p->m_Origins, {0x200, 0x100});
        Fill(&p->m_Abs32Rvas, {0x40});
        Fill(&p->m_Ops, {OP_ORIGIN, OP_ABS32, OP_ORIGIN, OP_ABS32, op, OP_BYTE});
        Fill(&p->m_Abs32Ix, {0, 0});
        p->m_CopyBytes.Write("\x77", 1);
        Bytes image;
        ASSERT_EQ(Assemble(p.get(), &image), STATUS_OK);
        // The relative relocation types of the ELF standards: 8 for x86 and 23 for ARM.
        const uint8_t type = op == OP_ELF_RELOCS ? 8 : 23;
        // The image base is not set, so each reference is just its target, 0x40. A table entry is
        // 8 bytes, the address of the reference and then the type.
        const Bytes expected = {0x40, 0, 0, 0, 0x40, 0, 0, 0, //
            0x00, 1, 0, 0, type, 0, 0, 0, //
            0x00, 2, 0, 0, type, 0, 0, 0, 0x77};
        EXPECT_EQ(image, expected);
    }
}

// The table stands where its op stood, with what was assembled after it following, and
// lists the absolute references made after it too; with a PE table as well, both tables go
// where they always went.
TEST(AssembleImage, ElfTableBeforeLaterReferences)
{
    const auto program = [](bool peTableToo) {
        std::unique_ptr<EncodedProgram> p(new EncodedProgram);
        Fill(&p->m_Origins, {0x100});
        Fill(&p->m_Abs32Rvas, {0x40});
        Fill(&p->m_Ops, {OP_ORIGIN, OP_ABS32, OP_ELF_RELOCS, OP_BYTE, OP_ABS32});
        if (peTableToo)
            p->m_Ops.push_back(OP_PE_RELOCS);
        Fill(&p->m_Abs32Ix, {0, 0});
        p->m_CopyBytes.Write("\x77", 1);
        return p;
    };
    const auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Bytes abs = {0x40, 0, 0, 0};
    // The second reference is at 0x105: 4 bytes of reference and 1 literal byte after 0x100. The
    // table between them does not advance the address.
    const Bytes elfTable = {0x00, 1, 0, 0, 8, 0, 0, 0, 0x05, 1, 0, 0, 8, 0, 0, 0};
    // Both references are on page 0, so there is one block of 8 + 2 * 2 = 12 bytes, with an even
    // number of entries and no padding.
    const Bytes peTable = {0x00, 0, 0, 0, 12, 0, 0, 0, 0x00, 0x31, 0x05, 0x31};
    Bytes image;
    ASSERT_EQ(Assemble(program(false).get(), &image), STATUS_OK);
    EXPECT_EQ(image, concat({abs, elfTable, {0x77}, abs}));
    image.clear();
    ASSERT_EQ(Assemble(program(true).get(), &image), STATUS_OK);
    // With both ops present, the PE table stands at the place of the ELF op and the ELF table goes
    // to the very end, although the PE op comes last in the list.
    EXPECT_EQ(image, concat({abs, peTable, {0x77}, abs, elfTable}));
}

// ARM branches are rebuilt from their compressed op; Thumb-2 writes its first
// halfword first.
TEST(AssembleImage, ArmBranchesOfEveryType)
{
    struct
    {
        uint32_t type;
        uint32_t instruction;
        Bytes bytes;
    } cases[] = {
        {ARM_OFF8, 0xD005, {0x05, 0xD0}},
        {ARM_OFF11, 0xE002, {0x02, 0xE0}},
        {ARM_OFF24, 0xEB000010, {0x10, 0x00, 0x00, 0xEB}},
        {ARM_OFF25, 0xF000F802, {0x00, 0xF0, 0x02, 0xF8}},
        {ARM_OFF21, 0xF0408005, {0x40, 0xF0, 0x05, 0x80}},
    };
    for (const auto &c : cases) {
        const uint32_t rva = 0x8000;
        uint16_t op;
        uint32_t relative;
        ASSERT_TRUE(ArmCompress(c.type, c.instruction, rva, &op, &relative));
        std::unique_ptr<EncodedProgram> p(new EncodedProgram);
        Fill(&p->m_Origins, {rva});
        // The table holds the absolute target. Assembling has to turn it back into a distance from
        // the branch before it can rebuild the instruction.
        Fill(&p->m_Rel32Rvas, {rva + relative});
        Fill(&p->m_Ops, {OP_ORIGIN, op, OP_REL32});
        // The branch and the plain rel32 after it each take one index, and both point at the same
        // target.
        Fill(&p->m_Rel32Ix, {0, 0});
        Bytes image;
        ASSERT_EQ(Assemble(p.get(), &image), STATUS_OK) << c.type;
        ASSERT_EQ(image.size(), c.bytes.size() + 4) << c.type;
        EXPECT_EQ(Bytes(image.begin(), image.begin() + c.bytes.size()), c.bytes) << c.type;
        // The RVA advanced by the branch size: the rel32 after it is relative to it.
        const uint32_t next = rva + uint32_t(c.bytes.size());
        const uint32_t rel32 = image[c.bytes.size()] | image[c.bytes.size() + 1] << 8 | image[c.bytes.size() + 2] << 16
            | uint32_t(image[c.bytes.size() + 3]) << 24;
        // For the first case the target is 0x800E and the rel32 starts at 0x8002, so its value is
        // 0x800E - 0x8002 - 4 = 8.
        EXPECT_EQ(rel32, rva + relative - next - 4) << c.type;
    }
}

// Patches carry encoded programs, so their streams are outside input: damaged copies
// of real programs must be refused or assembled, never read or written out of bounds
// (run under AddressSanitizer to see it).
TEST(EncodedProgramStreams, DamagedCopiesAreHandledSafely)
{
    for (const char *fixture : {"x86_pie", "x64_lib", "arm_lib"}) {
        const Bytes image = testing::ReadFileBytes(std::string(HRW_DELTA_FIXTURES) + "/elf/" + fixture);
        const testing::RoundTrip trip = testing::RunRoundTrip(image.data(), image.size(), false);
        ASSERT_TRUE(trip.ok()) << fixture;
        // Each fixture starts from the same seed, so a failing copy can be produced again.
        std::mt19937 random(11);
        int loaded = 0;
        for (int i = 0; i < 2000; ++i) {
            // Each round starts from the undamaged bytes, so damage never adds up beyond the one
            // to three bytes changed below.
            Bytes copy = trip.serialised;
            // The set header stays intact, so that most copies reach the program reader.
            const size_t header = 16;
            for (int k = 0; k < 1 + i % 3; ++k)
                copy[header + random() % (copy.size() - header)] = uint8_t(random());
            ByteSourceSet set;
            // Refusal by the parser or the loader is a proper outcome for a damaged copy, so the
            // loop goes on without a failure.
            if (!set.Parse(copy.data(), copy.size()))
                continue;
            std::unique_ptr<EncodedProgram> program;
            if (LoadEncodedProgram(&set, &program) != STATUS_OK)
                continue;
            ++loaded;
            Bytes assembled;
            const int status = Assemble(program.get(), &assembled);
            // Damaged values can still form a program that assembles, so both results are
            // accepted, but no other status is.
            EXPECT_TRUE(status == STATUS_OK || status == STATUS_ASSEMBLY_FAILED);
        }
        EXPECT_GT(loaded, 100) << fixture << ": too few copies reached the assembler to mean anything";
    }
}

} // namespace
} // namespace delta
