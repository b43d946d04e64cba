/*
 * Checks how ensemble patches are applied: which status each kind of damage gives, and in which
 * order the checks run. The tests share one pattern: build the parts of a valid patch, bend one of
 * them, serialize the result and apply it from memory, from files or both. A patch is a header
 * followed by a compressed set of four streams: element descriptions, parameter correction,
 * element correction and ensemble correction. Each correction is a block diff against something
 * the applier works out for itself, so a test has to reproduce that prediction exactly before it
 * can change what comes after it.
 */
#include "delta/apply/ensemblepatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "support/address_space.h"
#include "support/elf_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/patch_builder.h"
#include "support/pe_macho_support.h"

using namespace delta;
using namespace delta::testing;

namespace {

// The new version used by the tests without elements: 20 bytes inserted a third of the way in,
// then one bit flipped in the middle of the longer result. For 2000 bytes the insertion is at 666
// and the flip at 1010 of 2020, so the diff has to handle both a shift and a changed byte. Empty
// input also works, since the insertion comes before the flip.
Bytes Edited(Bytes bytes)
{
    const std::string inserted = "a few inserted bytes";
    bytes.insert(bytes.begin() + bytes.size() / 3, inserted.begin(), inserted.end());
    bytes[bytes.size() / 2] ^= 0x20;
    return bytes;
}

// The five leading varints alone, in the order the applier reads them, so that cases can end the
// patch here or put a body of their own behind them.
Bytes Header(const EnsemblePatchParts &p)
{
    return Varints({p.magic, p.version, p.sourceChecksum, p.targetChecksum, p.sizePrediction});
}

// The nested set of ten streams holding one nested set per given set, as the applier
// collects predicted parameters and transformed elements.
Bytes NestedSets(std::vector<ByteSinkSet> *sets)
{
    ByteSinkSet outer;
    // The sets are written in vector order, and that has to be the order of the elements, because
    // nothing in the nested form says which element a set belongs to.
    for (ByteSinkSet &set : *sets)
        EXPECT_TRUE(outer.WriteNestedSet(&set));
    ByteSink sink;
    EXPECT_TRUE(outer.Serialize(&sink));
    return Bytes(sink.data(), sink.data() + sink.length());
}

// The vector is sized first and the set moved in, because a braced initializer list would copy the
// set.
Bytes NestedSet(ByteSinkSet set)
{
    std::vector<ByteSinkSet> sets(1);
    sets[0] = std::move(set);
    return NestedSets(&sets);
}

// --- Header -----------------------------------------------------------------------------

struct HeaderCase
{
    const char *name;
    // Returns the complete bytes to apply, not changed parts, so a case can also cut the header in
    // the middle of a varint.
    std::function<Bytes(const EnsemblePatchParts &)> patch; // from a valid patch
    // What applying from memory gives. The test derives the file call's status from it, as the two
    // can differ.
    int status;
};

class EnsembleHeaderTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(EnsembleHeaderTest, Status)
{
    const Bytes base = SampleText(2000, 1);
    const EnsemblePatchParts valid = PlainPatchParts(base, Edited(base));
    // The unbent patch has to apply first; otherwise a failure below could come from the setup and
    // not from the case's change.
    ASSERT_EQ(ApplyPatchBytes(base, BuildEnsemblePatch(valid)), STATUS_OK);

    const Bytes patch = GetParam().patch(valid);
    EXPECT_EQ(ApplyPatchBytes(base, patch), GetParam().status);

    // The file call reads the header before the old file: a bad one wins over a missing
    // old file.
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir.path("patch"), patch.data(), patch.size()));
    // The old file is never created, so the status shows how far the call got. Magic, version and
    // header errors come through unchanged, while cases that fail or succeed later, such as
    // TrailingBytesIgnored with STATUS_OK in memory, end at the missing old file with
    // STATUS_FILE_IO_FAILED.
    const int fileStatus = ApplyEnsemblePatchFiles(dir.path("missing").c_str(), dir.path("patch").c_str(),
                                                   dir.path("new").c_str());
    if (patch.empty())
        EXPECT_EQ(fileStatus, STATUS_PATCH_OPEN_FAILED) << "an empty file cannot be mapped";
    else if (GetParam().status == STATUS_BAD_MAGIC || GetParam().status == STATUS_BAD_VERSION ||
             GetParam().status == STATUS_BAD_HEADER)
        EXPECT_EQ(fileStatus, GetParam().status);
    else
        EXPECT_EQ(fileStatus, STATUS_FILE_IO_FAILED);
    // With the patch as the only entry, neither a new file nor a temporary one was left behind.
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"patch"});
}

// Everything else stays valid, so the magic or the version is the only possible reason for the
// refusal.
Bytes WithHeader(const EnsemblePatchParts &valid, uint32_t magic, uint32_t version)
{
    EnsemblePatchParts p = valid;
    p.magic = magic;
    p.version = version;
    return BuildEnsemblePatch(p);
}

// Varints differ in length, so the cut is found by reading n of them back and asking how many
// bytes were consumed. The size prediction is not among the four written here, so n may be at most
// 4.
Bytes FirstVarints(const EnsemblePatchParts &valid, size_t n)
{
    const Bytes header = Varints({valid.magic, valid.version, valid.sourceChecksum, valid.targetChecksum});
    ByteSource source(header.data(), header.size());
    uint32_t ignored;
    for (size_t i = 0; i < n; ++i)
        source.ReadVarint(&ignored);
    return Bytes(header.begin(), header.begin() + source.Consumed());
}

// The cuts walk through the header in reading order: a missing magic counts as a bad magic, a
// missing version as a bad version, and a later missing field as a bad header. In MagicCut and
// SizePredictionCut the last byte has its continuation bit set, so the number never ends. Once the
// header is complete, an absent or unreadable body is a stream error. Bytes behind the compressed
// block are ignored, unlike bytes behind the stream set inside it, which BodySetWithTrailingByte
// refuses.
INSTANTIATE_TEST_SUITE_P(
    Delta, EnsembleHeaderTest,
    ::testing::Values(
        HeaderCase{"Empty", [](const EnsemblePatchParts &) { return Bytes(); }, STATUS_BAD_MAGIC},
        HeaderCase{"MagicPlusOne", [](const EnsemblePatchParts &p) { return WithHeader(p, 7696196, p.version); },
                   STATUS_BAD_MAGIC},
        HeaderCase{"MagicCut", [](const EnsemblePatchParts &) { return Bytes{0xC3, 0xDE}; }, STATUS_BAD_MAGIC},
        HeaderCase{"EndsAfterMagic", [](const EnsemblePatchParts &p) { return FirstVarints(p, 1); },
                   STATUS_BAD_VERSION},
        HeaderCase{"VersionMinusOne", [](const EnsemblePatchParts &p) { return WithHeader(p, p.magic, 20110215); },
                   STATUS_BAD_VERSION},
        HeaderCase{"EndsAfterVersion", [](const EnsemblePatchParts &p) { return FirstVarints(p, 2); },
                   STATUS_BAD_HEADER},
        HeaderCase{"EndsAfterSourceChecksum", [](const EnsemblePatchParts &p) { return FirstVarints(p, 3); },
                   STATUS_BAD_HEADER},
        HeaderCase{"EndsAfterTargetChecksum", [](const EnsemblePatchParts &p) { return FirstVarints(p, 4); },
                   STATUS_BAD_HEADER},
        HeaderCase{"SizePredictionCut",
                   [](const EnsemblePatchParts &p) { return Concat({FirstVarints(p, 4), Bytes{0x80}}); },
                   STATUS_BAD_HEADER},
        HeaderCase{"EndsAfterHeader", [](const EnsemblePatchParts &p) { return Header(p); }, STATUS_STREAM_ERROR},
        HeaderCase{"BodyNotLzma2",
                   [](const EnsemblePatchParts &p) { return Concat({Header(p), Bytes{1, 0x40, 0xFF}}); },
                   STATUS_STREAM_ERROR},
        HeaderCase{"TrailingBytesIgnored",
                   [](const EnsemblePatchParts &p) { return Concat({BuildEnsemblePatch(p), Bytes{1, 2, 3}}); },
                   STATUS_OK}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// Shows the order of the checks by breaking the base and the body together: the source checksum
// must decide before the body is read.
TEST(EnsemblePatch, ChangedBaseFailsBeforeAnyDecompression)
{
    const Bytes base = SampleText(4000, 2);
    const Bytes target = Edited(base);
    EnsemblePatchParts parts = PlainPatchParts(base, target);
    Bytes output;
    ASSERT_EQ(ApplyPatchBytes(base, BuildEnsemblePatch(parts), &output), STATUS_OK);
    ASSERT_EQ(output, target);

    // One flipped bit with the length unchanged, so only the checksum can tell the two bases
    // apart.
    Bytes changed = base;
    changed[1234] ^= 1;
    LogCapture log;
    EXPECT_EQ(ApplyPatchBytes(changed, BuildEnsemblePatch(parts)), STATUS_BAD_CHECKSUM);
    // A body that cannot even be decompressed gives the same answer, silently: the body
    // was never looked at.
    parts.body = Bytes{1, 0x40, 0xFF, 0xFF};
    EXPECT_EQ(ApplyPatchBytes(changed, BuildEnsemblePatch(parts)), STATUS_BAD_CHECKSUM);
    EXPECT_EQ(log.joined(), "");
    // With the right base the same body is reached and fails with a log line. This proves that the
    // body really is unreadable, and that the silence above came from the order of the checks.
    EXPECT_EQ(ApplyPatchBytes(base, BuildEnsemblePatch(parts)), STATUS_STREAM_ERROR);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(log.joined().rfind("Error uncompressing data ", 0), 0u) << log.joined();
}

// --- Body without elements --------------------------------------------------------------

struct BodyCase
{
    const char *name;
    // Changes the parts of a valid patch in place. Setting body replaces the compressed form of
    // the streams, while changing the streams leaves compression and framing valid.
    std::function<void(EnsemblePatchParts *, const Bytes &base)> bend;
    int status;
};

class EnsembleBodyTest : public ::testing::TestWithParam<BodyCase>
{
};

// Used both for the base's length and in the case table, so that the ranges there lie exactly at
// the edge. With offset 10 and length 3000 - 9 = 2991 an element ends at 3001, one byte too far.
constexpr uint32_t kBodyBaseSize = 3000;

TEST_P(EnsembleBodyTest, Status)
{
    const Bytes base = SampleText(kBodyBaseSize, 3);
    const Bytes target = Edited(base);
    EnsemblePatchParts parts = PlainPatchParts(base, target);
    GetParam().bend(&parts, base);
    Bytes output;
    // The output is compared only on success. For the failing cases the status is the whole
    // result.
    EXPECT_EQ(ApplyPatchBytes(base, BuildEnsemblePatch(parts), &output), GetParam().status);
    if (GetParam().status == STATUS_OK) {
        EXPECT_EQ(output, target);
    }
}

// The stream must already exist; a new one is added with push_back instead.
void SetStream(EnsemblePatchParts *p, size_t i, const Bytes &bytes)
{
    p->streams[i] = bytes;
}

// A set of ten streams whose stream 0 holds the given bytes.
Bytes SetWithStream0(const Bytes &stream0)
{
    std::vector<Bytes> streams(ByteSinkSet::kMaxStreams);
    streams[0] = stream0;
    return SerializeStreams(streams);
}

// Replaces the descriptions.
std::function<void(EnsemblePatchParts *, const Bytes &)> Describing(const Bytes &descriptions)
{
    // The descriptions are captured by value because the function is stored in the case table and
    // runs long after the argument, usually a temporary, is gone.
    return [descriptions](EnsemblePatchParts *p, const Bytes &) { p->streams[0] = descriptions; };
}

// Describes one element and keeps its (empty) predicted parameters as they are.
void OneElement(EnsemblePatchParts *p, const Bytes &descriptions)
{
    // The single 0 is a nested set without streams, which is what one element without parameters
    // contributes. It has to equal the applier's own prediction, because the correction is a diff
    // against that.
    const Bytes predicted = SetWithStream0(Varints({0}));
    p->streams[0] = descriptions;
    // Diffing the set against itself gives a correction that changes nothing but is still a valid
    // diff. An empty stream would not do, as NoParameterCorrection shows.
    p->streams[1] = BlockDiff(predicted, predicted);
}

// The cases follow the order in which the body is used: stream set, descriptions, three
// corrections, final checksum. Descriptions hold a count, then the kinds of all elements, then
// their offsets and lengths. That is why {2, 2}, which runs out at the second kind, is a bad
// header, while {1, 2, 0}, which runs out at a length, is a bad range. An offset past the base is
// refused even with length 0, but an empty element inside the base passes the range check and
// fails only when its type is looked for.
INSTANTIATE_TEST_SUITE_P(
    Delta, EnsembleBodyTest,
    ::testing::Values(
        BodyCase{"ZeroElements", [](EnsemblePatchParts *, const Bytes &) {}, STATUS_OK},
        BodyCase{"ZeroSizePrediction", [](EnsemblePatchParts *p, const Bytes &) { p->sizePrediction = 0; },
                 STATUS_OK},
        BodyCase{"FiveStreams", [](EnsemblePatchParts *p, const Bytes &) { p->streams.push_back(Bytes{9}); },
                 STATUS_OK},
        BodyCase{"BodyNotAStreamSet",
                 [](EnsemblePatchParts *p, const Bytes &) { p->body = Lzma2Block(Bytes{'n', 'o', 't', ' ', 's'}); },
                 STATUS_BAD_HEADER},
        BodyCase{"BodySetWithTrailingByte",
                 [](EnsemblePatchParts *p, const Bytes &) {
                     // The extra byte is added before compression, so it becomes part of the
                     // decompressed body, where the stream set has to end exactly.
                     p->body = Lzma2Block(Concat({SerializeStreams(p->streams), Bytes{0}}));
                 },
                 STATUS_BAD_HEADER},
        BodyCase{"NoStreams", [](EnsemblePatchParts *p, const Bytes &) { p->streams.clear(); }, STATUS_BAD_HEADER},
        BodyCase{"OnlyDescriptions", [](EnsemblePatchParts *p, const Bytes &) { p->streams.resize(1); },
                 STATUS_BAD_HEADER},
        BodyCase{"ThreeStreams", [](EnsemblePatchParts *p, const Bytes &) { p->streams.resize(3); },
                 STATUS_BAD_HEADER},
        BodyCase{"EmptyDescriptions", Describing(Bytes()),
                 STATUS_BAD_HEADER},
        BodyCase{"KindZero", Describing(Varints({1, 0, 0, 10})),
                 STATUS_BAD_HEADER},
        BodyCase{"KindEight", Describing(Varints({1, 8, 0, 10})),
                 STATUS_BAD_HEADER},
        BodyCase{"KindMissing", Describing(Varints({2, 2})),
                 STATUS_BAD_HEADER},
        BodyCase{"DescriptionsTrailingByte",
                 Describing(Varints({0, 0})), STATUS_BAD_HEADER},
        BodyCase{"ElementLengthPastBase",
                 Describing(Varints({1, 2, 0, kBodyBaseSize + 1})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"ElementOffsetPastBase",
                 Describing(Varints({1, 2, kBodyBaseSize + 1, 0})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"ElementEndPastBase",
                 Describing(Varints({1, 2, 10, kBodyBaseSize - 9})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"ElementHugeRange",
                 Describing(Varints({1, 2, 0xFFFFFFFF, 0xFFFFFFFF})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"ElementLengthMissing", Describing(Varints({1, 2, 0})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"SecondElementOutside",
                 Describing(Varints({2, 2, 5, 0, 10, kBodyBaseSize})),
                 STATUS_BAD_ELEMENT_RANGE},
        BodyCase{"ElementNotAnExecutable",
                 [](EnsemblePatchParts *p, const Bytes &) { OneElement(p, Varints({1, 2, 0, kBodyBaseSize})); },
                 STATUS_UNKNOWN_EXECUTABLE},
        BodyCase{"EmptyElement", [](EnsemblePatchParts *p, const Bytes &) { OneElement(p, Varints({1, 5, 7, 0})); },
                 STATUS_UNKNOWN_EXECUTABLE},
        // Parameters are refused before the element is looked at (which would give 24).
        BodyCase{"ElementGivenParameters",
                 [](EnsemblePatchParts *p, const Bytes &) {
                     OneElement(p, Varints({1, 2, 0, kBodyBaseSize}));
                     // The corrected stream 0 reads as one nested set with one stream of length 1
                     // holding 0x55. The left side must stay the same set as in OneElement, or the
                     // diff would not match the prediction.
                     SetStream(p, 1, BlockDiff(SetWithStream0(Varints({0})), SetWithStream0(Varints({1, 1, 0x55}))));
                 },
                 STATUS_FAILED},
        BodyCase{"NoParameterCorrection", [](EnsemblePatchParts *p, const Bytes &) { SetStream(p, 1, Bytes()); },
                 STATUS_FAILED},
        BodyCase{"CorrectedParametersNotASet",
                 [](EnsemblePatchParts *p, const Bytes &) { SetStream(p, 1, BlockDiff(EmptySet(), Bytes{1, 2, 3})); },
                 STATUS_STREAM_ERROR},
        BodyCase{"CorrectedParametersLeftOver",
                 [](EnsemblePatchParts *p, const Bytes &) {
                     // This is a well-formed set of parameters for one element, but the patch
                     // describes none, so the byte is never consumed.
                     SetStream(p, 1, BlockDiff(EmptySet(), SetWithStream0(Bytes{0})));
                 },
                 STATUS_TRAILING_DATA},
        BodyCase{"NoElementCorrection", [](EnsemblePatchParts *p, const Bytes &) { SetStream(p, 2, Bytes()); },
                 STATUS_FAILED},
        BodyCase{"CorrectedElementsNotASet",
                 [](EnsemblePatchParts *p, const Bytes &) { SetStream(p, 2, BlockDiff(EmptySet(), Bytes{7})); },
                 STATUS_STREAM_ERROR},
        BodyCase{"CorrectedElementsLeftOver",
                 [](EnsemblePatchParts *p, const Bytes &) {
                     std::vector<Bytes> streams(ByteSinkSet::kMaxStreams);
                     // Puts the stray byte in a stream other than the first, to show that the
                     // check for leftovers looks beyond stream 0.
                     streams[4] = Bytes{1};
                     SetStream(p, 2, BlockDiff(EmptySet(), SerializeStreams(streams)));
                 },
                 STATUS_TRAILING_DATA},
        BodyCase{"NoEnsembleCorrection", [](EnsemblePatchParts *p, const Bytes &) { SetStream(p, 3, Bytes()); },
                 STATUS_FAILED},
        BodyCase{"EnsembleCorrectionCut",
                 [](EnsemblePatchParts *p, const Bytes &) { p->streams[3].resize(p->streams[3].size() / 2); },
                 STATUS_FAILED},
        BodyCase{"WrongTargetChecksum", [](EnsemblePatchParts *p, const Bytes &) { p->targetChecksum ^= 1; },
                 STATUS_BAD_CHECKSUM},
        BodyCase{"WrongSourceChecksum", [](EnsemblePatchParts *p, const Bytes &) { p->sourceChecksum ^= 0x80000000; },
                 STATUS_BAD_CHECKSUM}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

// Found by fuzzing: the header's size prediction is the patch's word, not a size to
// reserve. A patch that declares almost 4 GiB still applies (the output is checked by its
// checksum) in a child with 256 MiB of address space to spare.
TEST(EnsemblePatch, DeclaredSizeIsNotReservedUpFront)
{
    const Bytes base = SampleText(2000, 9), target = Edited(base);
    EnsemblePatchParts parts = PlainPatchParts(base, target);
    // Only the declared size is wrong. With a true output of 2020 bytes, an allocation of the
    // declared 4,294,967,040 bytes could not fit under the limit set below.
    parts.sizePrediction = 0xFFFFFF00u;
    const Bytes patch = BuildEnsemblePatch(parts);
    const auto apply = [&] {
        // This runs in the child process of the death test, so the limit does not reach the other
        // tests. Base and patch are built before it applies.
        LimitAddressSpace(256u << 20);
        Bytes output;
        const int status = ApplyPatchBytes(base, patch, &output);
        // EXPECT_EXIT compares the child's stderr with a pattern, so both results are reported as
        // text. The exit code is 0 either way and proves only that the child got this far.
        std::fprintf(stderr, "ok=%d same=%d\n", int(status == STATUS_OK), int(output == target));
        // The child has to end itself here, since a death test fails when its statement returns.
        std::exit(0);
    };
    EXPECT_EXIT(apply(), ::testing::ExitedWithCode(0), "ok=1 same=1\n");
}

TEST(EnsemblePatch, EmptyBaseAndEmptyTarget)
{
    for (const auto &pair : {std::make_pair(Bytes(), Bytes()), std::make_pair(Bytes(), SampleText(100, 4)),
                             std::make_pair(SampleText(100, 5), Bytes())}) {
        // A fresh buffer for each pair, so that an earlier result cannot pass for an empty or
        // missing one.
        Bytes output;
        EXPECT_EQ(ApplyPatchBytes(pair.first, BuildEnsemblePatch(PlainPatchParts(pair.first, pair.second)), &output), STATUS_OK);
        EXPECT_EQ(output, pair.second);
    }
}

// --- Elements ---------------------------------------------------------------------------

// An executable's encoded program, made the way the patch producer makes it.
std::unique_ptr<EncodedProgram> Encode(const uint8_t *image, size_t length)
{
    // Returns null if disassembly or label trimming fails. Trimming works on the disassembled
    // program in place, so it has to come before encoding.
    std::unique_ptr<DisassembledProgram> program;
    if (DisassembleExecutable(image, length, &program) != STATUS_OK || !TrimLabels(program.get()))
        return nullptr;
    return EncodeProgram(*program);
}

ByteSinkSet Stored(const EncodedProgram &program)
{
    ByteSinkSet set;
    EXPECT_TRUE(StoreEncodedProgram(program, &set));
    return set;
}

// AssembleImage gets a mutable program, so a caller that also needs the stored form takes it
// first, as MakeElementPatch does.
Bytes Assembled(EncodedProgram *program)
{
    ByteSink sink;
    EXPECT_EQ(AssembleImage(program, &sink), STATUS_OK);
    return Bytes(sink.data(), sink.data() + sink.length());
}

// A patch with one element, assembled stream by stream: the element (a fixture placed
// between other bytes in the base) has one literal byte of its encoded program
// corrected, and the ensemble correction takes the re-assembled element that follows the
// base in the prediction, so the result is exactly the corrected element.
struct ElementPatch
{
    Bytes base;
    Bytes target;
    // What the applier predicts for the parameters before stream 1 corrects them; the left side of
    // that diff.
    Bytes predictedParameters;
    // The element's encoded program as the applier derives it from the base; the left side of the
    // diff in stream 2.
    Bytes transformed;
    EnsemblePatchParts parts;
    // Where the element starts in the base. It is not 0, so that a wrong use of the offset shows
    // up.
    size_t elementOffset = 0;
    Bytes element;
};

// If the fixture cannot be encoded, this returns early with an empty target. Callers have to check
// the target before they use the parts, which are not filled in then.
ElementPatch MakeElementPatch(const std::string &fixture)
{
    ElementPatch e;
    e.element = hrwtest::ReadFixture(fixture);
    EXPECT_FALSE(e.element.empty()) << fixture;
    const Bytes before = SampleText(300, 6), after = SampleText(200, 7);
    e.base = Concat({before, e.element, after});
    e.elementOffset = before.size();
    ExecutableType kind;
    size_t detected;
    EXPECT_EQ(DetectImageType(e.element.data(), e.element.size(), &kind, &detected), STATUS_OK) << fixture;

    e.predictedParameters = NestedSet(ByteSinkSet());
    // The same bytes are encoded twice so that the two programs differ only in the byte flipped
    // below.
    std::unique_ptr<EncodedProgram> original = Encode(e.element.data(), e.element.size());
    std::unique_ptr<EncodedProgram> corrected = Encode(e.element.data(), e.element.size());
    EXPECT_TRUE(original && corrected);
    if (!original || !corrected)
        return e;
    e.transformed = NestedSet(Stored(*original));
    EXPECT_GT(corrected->m_CopyBytes.length(), 0u);
    // Literal bytes are copied into the image as they are. Changing one of them moves no address
    // and keeps the size, so the target differs from the element in exactly one byte.
    corrected->m_CopyBytes.data()[corrected->m_CopyBytes.length() / 2] ^= 0x5A;
    const Bytes correctedSet = NestedSet(Stored(*corrected));
    e.target = Assembled(corrected.get());

    // Old position to the end of the base, then the whole element with zero diff bytes.
    const uint32_t baseSize = uint32_t(e.base.size()), size = uint32_t(e.target.size());
    // Two steps of three numbers: bytes to take from the prediction, bytes to insert, and distance
    // to move in the prediction. The first step only moves, by baseSize; the second takes size
    // bytes from there. The signed numbers are written doubled, which leaves the lowest bit for
    // the sign. For an element of 1000 bytes the base has 300 + 1000 + 200 = 1500, giving {0, 0,
    // 3000, 2000, 0, 0}.
    const Bytes control = Varints({0, 0, 2 * baseSize, 2 * size, 0, 0});
    // The lengths must agree with what follows them: the control bytes, then one diff byte for
    // each byte of the element. Zero diffs leave the prediction as it is, so a mistake in the
    // re-assembled element goes straight into the output.
    const Bytes takeElement =
        Concat({Bytes{0}, Varints({size, uint32_t(control.size()), size, 0}), control, Bytes(size, 0)});

    e.parts.sourceChecksum = ChecksumOf(e.base);
    e.parts.targetChecksum = ChecksumOf(e.target);
    // The final prediction is the whole base followed by the re-assembled element, hence the sum.
    e.parts.sizePrediction = baseSize + size;
    // The order of the streams is fixed: descriptions, a parameter correction that changes
    // nothing, the correction that carries the flipped byte, and the step that takes the element.
    e.parts.streams = {Varints({1, uint32_t(kind), uint32_t(e.elementOffset), uint32_t(e.element.size())}),
                       BlockDiff(e.predictedParameters, e.predictedParameters),
                       BlockDiff(e.transformed, correctedSet), takeElement};
    return e;
}

class EnsembleElementTest : public ::testing::TestWithParam<std::string>
{
};

TEST_P(EnsembleElementTest, CorrectedElementIsReassembled)
{
    ElementPatch e = MakeElementPatch(GetParam());
    ASSERT_FALSE(e.target.empty());
    // The corrected element is the fixture with one byte changed.
    ASSERT_EQ(e.target.size(), e.element.size());
    size_t differing = 0;
    for (size_t i = 0; i < e.target.size(); ++i)
        differing += e.target[i] != e.element[i];
    EXPECT_EQ(differing, 1u);

    Bytes output;
    ASSERT_EQ(ApplyPatchBytes(e.base, BuildEnsemblePatch(e.parts), &output), STATUS_OK);
    EXPECT_EQ(output, e.target);

    // Without the element correction the prediction holds the element as it was.
    const Bytes correction = e.parts.streams[2];
    // A valid correction that changes nothing. The patch now rebuilds the original element, and
    // only the target checksum notices.
    e.parts.streams[2] = BlockDiff(e.transformed, e.transformed);
    EXPECT_EQ(ApplyPatchBytes(e.base, BuildEnsemblePatch(e.parts), &output), STATUS_BAD_CHECKSUM);
    // The output is filled even though the status is a failure, because the target checksum is
    // compared after the bytes have been produced. This also shows that the flipped byte came from
    // stream 2 alone.
    EXPECT_EQ(output, e.element);

    // The same patch through files.
    TempDir dir;
    // Puts the real correction back, since the parts were changed above.
    e.parts.streams[2] = correction;
    const Bytes patch = BuildEnsemblePatch(e.parts);
    ASSERT_TRUE(WriteFileBytes(dir.path("old"), e.base.data(), e.base.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("patch"), patch.data(), patch.size()));
    ASSERT_EQ(ApplyEnsemblePatchFiles(dir.path("old").c_str(), dir.path("patch").c_str(), dir.path("new").c_str()),
              STATUS_OK);
    EXPECT_EQ(ReadFileBytes(dir.path("new")), e.target);
}

INSTANTIATE_TEST_SUITE_P(Delta, EnsembleElementTest,
                         ::testing::Values("elf/x86_exe", "elf/x64_pie", "elf/arm_thumb_pie", "elf/arm_lib",
                                           "pe/pe32.exe", "pe/pe64.exe"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "pe/pe32.exe" becomes "pe_pe32_exe".
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

struct ElementFailure
{
    const char *name;
    // Gets the whole ElementPatch and not just the parts, because a new correction has to be
    // diffed against predictedParameters or transformed.
    std::function<void(ElementPatch *)> bend;
    int status;
};

class EnsembleElementFailureTest : public ::testing::TestWithParam<ElementFailure>
{
};

TEST_P(EnsembleElementFailureTest, Status)
{
    ElementPatch e = MakeElementPatch("elf/x86_exe");
    // Stops here if the fixture could not be encoded, since bending incomplete parts would give a
    // misleading status.
    ASSERT_FALSE(e.target.empty());
    GetParam().bend(&e);
    EXPECT_EQ(ApplyPatchBytes(e.base, BuildEnsemblePatch(e.parts)), GetParam().status);
}

// The element correction that turns the transformed elements into these bytes.
void CorrectElementsTo(ElementPatch *e, const Bytes &corrected)
{
    // The left side has to be what the applier holds at this point. With another one the diff
    // itself could fail before the corrected bytes are read as a program.
    e->parts.streams[2] = BlockDiff(e->transformed, corrected);
}

// Each case fails one step later than a plain damaged diff would: the corrections still apply, and
// what they produce is refused. {1, 3, 7, 7, 7} is a proper nested set of one stream with three
// bytes, for example, so it gets past the set parser and fails only when read as an encoded
// program.
INSTANTIATE_TEST_SUITE_P(
    Delta, EnsembleElementFailureTest,
    ::testing::Values(
        ElementFailure{"ParametersGivenToElement",
                       [](ElementPatch *e) {
                           ByteSinkSet parameters;
                           // One byte is enough, since these elements take no parameters at all.
                           parameters.stream(0)->WriteByte(1);
                           e->parts.streams[1] = BlockDiff(e->predictedParameters, NestedSet(std::move(parameters)));
                       },
                       STATUS_FAILED},
        ElementFailure{"ParametersCutShort",
                       [](ElementPatch *e) {
                           // The nested set announces one stream of 5 bytes, but stream 0 ends
                           // there, so reading the set fails before its contents matter.
                           e->parts.streams[1] = BlockDiff(e->predictedParameters, SetWithStream0(Varints({1, 5})));
                       },
                       STATUS_STREAM_ERROR},
        ElementFailure{"CorrectedElementUnreadable",
                       [](ElementPatch *e) { CorrectElementsTo(e, SetWithStream0(Varints({1, 3, 7, 7, 7}))); },
                       STATUS_PROGRAM_UNREADABLE},
        ElementFailure{"CorrectedElementDoesNotAssemble",
                       [](ElementPatch *e) {
                           EncodedProgram program;
                           // A program holding only this op can be stored and read back, which
                           // takes the failure past the reader and into the assembler.
                           program.m_Ops.push_back(9);
                           CorrectElementsTo(e, NestedSet(Stored(program)));
                       },
                       STATUS_ASSEMBLY_FAILED},
        ElementFailure{"CorrectedElementsLeftOver",
                       [](ElementPatch *e) {
                           // Takes the valid set apart and rebuilds it with one more byte in the
                           // last of its ten streams. The element's own data stays intact, so it
                           // is read completely and only the extra byte remains.
                           ByteSourceSet set;
                           ASSERT_TRUE(set.Parse(e->transformed.data(), e->transformed.size()));
                           std::vector<Bytes> streams;
                           for (uint32_t i = 0; i < set.count(); ++i)
                               streams.emplace_back(set.stream(i)->position(), set.stream(i)->end());
                           streams[9].push_back(0);
                           CorrectElementsTo(e, SerializeStreams(streams));
                       },
                       STATUS_TRAILING_DATA},
        ElementFailure{"ElementNotAnExecutable",
                       [](ElementPatch *e) {
                           // Covers just the 300 bytes of text in front of the element: a range
                           // inside the base, but without an image in it.
                           e->parts.streams[0] = Varints({1, 2, 0, uint32_t(e->elementOffset)});
                       },
                       STATUS_UNKNOWN_EXECUTABLE},
        ElementFailure{"ElementOutsideBase",
                       [](ElementPatch *e) {
                           // The length alone would fit the base; together with the offset of 300
                           // the range ends 300 bytes past it.
                           e->parts.streams[0] = Varints({1, 2, uint32_t(e->elementOffset), uint32_t(e->base.size())});
                       },
                       STATUS_BAD_ELEMENT_RANGE}),
    [](const ::testing::TestParamInfo<ElementFailure> &info) { return std::string(info.param.name); });

// An ELF image whose headers pass but whose last section lies beyond the image.
TEST(EnsemblePatch, ElementThatDoesNotDisassemble)
{
    ElfBuilder builder(false, 3 /* EM_386 */);
    builder.AddSection(1, Bytes(32, 0xE8));
    Bytes image = builder.Build();
    // A 32-bit section header has 40 bytes with the section size at offset 20, and the last header
    // ends the image. The huge size leaves the ELF header untouched, so type detection still
    // accepts the image and the failure comes from the disassembler.
    PutU32(&image, image.size() - 40 + 20, 0x7FFFFFF0);
    const Bytes head = SampleText(64, 10);
    const Bytes base = Concat({head, image});
    // Base and target are the same, and the corrections in streams 2 and 3 remain those of a patch
    // without elements. Disassembly fails before they matter.
    EnsemblePatchParts parts = PlainPatchParts(base, base);
    OneElement(&parts, Varints({1, EXE_ELF_32_X86, uint32_t(head.size()), uint32_t(image.size())}));
    EXPECT_EQ(ApplyPatchBytes(base, BuildEnsemblePatch(parts)), STATUS_DISASSEMBLY_FAILED);
}

// --- Files ------------------------------------------------------------------------------

enum class PatchFile { Valid, WrongTarget, NotAPatch, Empty, Missing, Directory };
// Changed keeps the length and flips a bit in the last byte, so the file opens normally and fails
// on its checksum.
enum class OldFile { Valid, Changed, Missing, Empty };
// SameAsOld names the old file as the destination, which is an update in place.
enum class NewFile { Absent, Existing, MissingDirectory, SameAsOld };

struct FileCase
{
    const char *name;
    PatchFile patch;
    OldFile old;
    NewFile destination;
    int status;
};

class EnsembleFileTest : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(EnsembleFileTest, WritesTheNewFileOnlyOnSuccess)
{
    const FileCase &c = GetParam();
    TempDir dir;
    const Bytes base = c.old == OldFile::Empty ? Bytes() : SampleText(5000, 8);
    // Made from the sample text and not from base, so that with an empty old file the target is
    // still the full text.
    const Bytes target = Edited(SampleText(5000, 8));
    EnsemblePatchParts parts = PlainPatchParts(base, target);
    // The patch then applies up to the last check, which is the latest point at which the
    // destination could be touched wrongly.
    if (c.patch == PatchFile::WrongTarget)
        parts.targetChecksum ^= 1;
    const Bytes patch = c.patch == PatchFile::NotAPatch ? base : BuildEnsemblePatch(parts);

    // The directory listing expected afterwards, built up along with the files the case creates.
    std::vector<std::string> expected{"old"};
    Bytes oldBytes = base;
    if (c.old == OldFile::Changed)
        oldBytes.back() ^= 1;
    if (c.old != OldFile::Missing) {
        ASSERT_TRUE(WriteFileBytes(dir.path("old"), oldBytes.data(), oldBytes.size()));
    } else {
        expected.clear();
    }
    // The path exists but cannot be read as a file, which must give the same status as a missing
    // patch.
    if (c.patch == PatchFile::Directory) {
        ASSERT_EQ(mkdir(dir.path("patch").c_str(), 0700), 0);
    } else if (c.patch != PatchFile::Missing) {
        ASSERT_TRUE(WriteFileBytes(dir.path("patch"), patch.data(), c.patch == PatchFile::Empty ? 0 : patch.size()));
    }
    if (c.patch != PatchFile::Missing)
        expected.push_back("patch");
    // Recognizable contents for the destination, to tell a file left alone from one that was
    // replaced or truncated.
    const Bytes previous = SampleText(77, 9);
    std::string newPath = dir.path("new");
    if (c.destination == NewFile::Existing) {
        ASSERT_TRUE(WriteFileBytes(newPath, previous.data(), previous.size()));
    }
    if (c.destination == NewFile::MissingDirectory)
        newPath = dir.path("missing/new");
    if (c.destination == NewFile::SameAsOld)
        newPath = dir.path("old");
    // An existing destination is listed whether or not the call succeeds, a new one only on
    // success. SameAsOld adds no entry, as "old" is already in the list.
    if (c.destination == NewFile::Existing || (c.status == STATUS_OK && c.destination == NewFile::Absent))
        expected.push_back("new");

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.path("old").c_str(), dir.path("patch").c_str(), newPath.c_str()), c.status);

    // The names were added in order of creation, while DirectoryEntries returns them in name
    // order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirectoryEntries(dir.path("")), expected) << "no temporary file stays behind";
    if (c.status == STATUS_OK) {
        EXPECT_EQ(ReadFileBytes(newPath), target);
    } else if (c.destination == NewFile::Existing) {
        EXPECT_EQ(ReadFileBytes(newPath), previous);
    }
    // The old file must keep its bytes, also when it was the destination of a failed call. The one
    // exception is a successful update in place, where the comparison with the target above has
    // already covered it.
    if (c.old != OldFile::Missing && !(c.status == STATUS_OK && c.destination == NewFile::SameAsOld)) {
        EXPECT_EQ(ReadFileBytes(dir.path("old")), oldBytes);
    }
}

// Failing cases use an existing or in-place destination where its survival is in question. An old
// file of length 0 is valid input, as EmptyOld shows, while a patch file of length 0 counts as one
// that cannot be opened.
INSTANTIATE_TEST_SUITE_P(
    Delta, EnsembleFileTest,
    ::testing::Values(
        FileCase{"Applies", PatchFile::Valid, OldFile::Valid, NewFile::Absent, STATUS_OK},
        FileCase{"ReplacesExisting", PatchFile::Valid, OldFile::Valid, NewFile::Existing, STATUS_OK},
        FileCase{"ReplacesOldInPlace", PatchFile::Valid, OldFile::Valid, NewFile::SameAsOld, STATUS_OK},
        FileCase{"EmptyOld", PatchFile::Valid, OldFile::Empty, NewFile::Absent, STATUS_OK},
        FileCase{"MissingPatch", PatchFile::Missing, OldFile::Valid, NewFile::Existing, STATUS_PATCH_OPEN_FAILED},
        FileCase{"EmptyPatch", PatchFile::Empty, OldFile::Valid, NewFile::Absent, STATUS_PATCH_OPEN_FAILED},
        FileCase{"PatchIsDirectory", PatchFile::Directory, OldFile::Valid, NewFile::Absent, STATUS_PATCH_OPEN_FAILED},
        FileCase{"NotAPatch", PatchFile::NotAPatch, OldFile::Valid, NewFile::Existing, STATUS_BAD_MAGIC},
        FileCase{"MissingOld", PatchFile::Valid, OldFile::Missing, NewFile::Absent, STATUS_FILE_IO_FAILED},
        FileCase{"ChangedOld", PatchFile::Valid, OldFile::Changed, NewFile::Existing, STATUS_BAD_CHECKSUM},
        FileCase{"WrongTargetChecksum", PatchFile::WrongTarget, OldFile::Valid, NewFile::Absent, STATUS_BAD_CHECKSUM},
        FileCase{"WrongTargetChecksumKeepsExisting", PatchFile::WrongTarget, OldFile::Valid, NewFile::Existing,
                 STATUS_BAD_CHECKSUM},
        FileCase{"WrongTargetChecksumKeepsOld", PatchFile::WrongTarget, OldFile::Valid, NewFile::SameAsOld,
                 STATUS_BAD_CHECKSUM},
        FileCase{"NewInMissingDirectory", PatchFile::Valid, OldFile::Valid, NewFile::MissingDirectory,
                 STATUS_FILE_IO_FAILED}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(EnsemblePatch, StatusNames)
{
    EXPECT_STREQ(StatusName(STATUS_OK), "STATUS_OK");
    EXPECT_STREQ(StatusName(STATUS_BAD_CHECKSUM), "STATUS_BAD_CHECKSUM");
    EXPECT_STREQ(StatusName(STATUS_LABEL_TRIM_FAILED), "STATUS_LABEL_TRIM_FAILED");
    // Zero is not a status, so STATUS_OK is not 0 either: success has to be tested by comparing
    // with STATUS_OK. A number without a status inside the range, such as 9, gets the same
    // fallback name.
    EXPECT_STREQ(StatusName(0), "STATUS_UNKNOWN");
    EXPECT_STREQ(StatusName(9), "STATUS_UNKNOWN");
}

} // namespace
