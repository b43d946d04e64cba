#include "delta/common/lzma2.h"
#include "delta/common/streams.h"
#include "delta/make/lzma2encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/address_space.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sink_bytes.h"

using namespace delta;

namespace {

using delta::testing::bytesOf;
using delta::testing::LimitAddressSpace;
using delta::testing::makeFailed;
using delta::testing::ReadFileBytes;
using delta::testing::TempDir;
using delta::testing::WriteFileBytes;

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

Bytes textLike(size_t n)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return out;
}

Bytes block(const Bytes &data)
{
    ByteSink sink;
    EXPECT_TRUE(WriteLzma2Block(data.data(), data.size(), &sink));
    return bytesOf(sink);
}

// A block with its size varint rewritten.
Bytes withDeclaredSize(const Bytes &blockBytes, uint32_t size)
{
    ByteSource source(blockBytes.data(), blockBytes.size());
    uint8_t properties;
    uint32_t oldSize;
    EXPECT_TRUE(source.ReadByte(&properties));
    EXPECT_TRUE(source.ReadVarint(&oldSize));
    ByteSink out;
    out.WriteByte(properties);
    out.WriteVarint(size);
    out.Write(source.position(), source.Remaining());
    return bytesOf(out);
}

TEST(Lzma2, RoundTrips)
{
    const std::vector<Bytes> inputs = {Bytes{}, Bytes{42}, randomBytes(1000, 1), textLike(300000),
                                       Bytes(70000, 0)};
    for (const Bytes &input : inputs) {
        const Bytes encoded = block(input);
        ByteSink sink;
        ASSERT_TRUE(sink.Write("pre", 3));
        ByteSource source(encoded.data(), encoded.size());
        ASSERT_TRUE(DecodeLzma2Block(&source, &sink)) << input.size();
        EXPECT_TRUE(source.Empty());
        ASSERT_EQ(sink.length(), input.size() + 3);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), sink.data() + 3));
    }
    // The text compresses well, so the block really is compressed.
    EXPECT_LT(block(textLike(300000)).size(), 3000u);
}

// Pieces come in order, none empty or larger than asked, and the source moves past the
// block only.
TEST(Lzma2, DecodesInPieces)
{
    const std::vector<Bytes> inputs = {Bytes{}, Bytes{42}, randomBytes(1000, 1), textLike(300000)};
    for (const Bytes &input : inputs) {
        Bytes encoded = block(input);
        encoded.push_back(0x77);
        for (size_t piece : {size_t(1), size_t(4096), size_t(300000), size_t(1) << 20}) {
            SCOPED_TRACE(std::to_string(input.size()) + " in pieces of " + std::to_string(piece));
            LogCapture log;
            ByteSource source(encoded.data(), encoded.size());
            Bytes joined;
            bool inOrder = true;
            ASSERT_TRUE(DecodeLzma2BlockInPieces(&source, piece, [&](const uint8_t *bytes, size_t length) {
                inOrder = inOrder && length > 0 && length <= piece;
                joined.insert(joined.end(), bytes, bytes + length);
                return true;
            }));
            EXPECT_TRUE(inOrder);
            EXPECT_EQ(joined, input);
            EXPECT_EQ(source.Remaining(), 1u);
            EXPECT_EQ(log.joined(), "");
        }
    }

    // A refused piece stops decoding at once, unlogged, and the source stays.
    const Bytes encoded = block(textLike(300000));
    LogCapture log;
    ByteSource source(encoded.data(), encoded.size());
    int calls = 0;
    EXPECT_FALSE(DecodeLzma2BlockInPieces(&source, 4096, [&calls](const uint8_t *, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(source.Consumed(), 0u);
    EXPECT_EQ(log.joined(), "");
}

TEST(Lzma2, BlocksBackToBackAndTheSourceOverload)
{
    const Bytes first = textLike(5000);
    const Bytes second = randomBytes(100, 7);
    ByteSink encoded;
    ASSERT_TRUE(WriteLzma2Block(first.data(), first.size(), &encoded));
    ByteSource secondSource(second.data(), second.size());
    ASSERT_TRUE(WriteLzma2Block(&secondSource, &encoded));
    EXPECT_TRUE(secondSource.Empty());
    ASSERT_TRUE(encoded.WriteByte(0x77));

    ByteSource source(encoded);
    ByteSink a, b;
    ASSERT_TRUE(DecodeLzma2Block(&source, &a));
    ASSERT_TRUE(DecodeLzma2Block(&source, &b));
    EXPECT_EQ(bytesOf(a), first);
    EXPECT_EQ(bytesOf(b), second);
    EXPECT_EQ(source.Remaining(), 1u);
}

TEST(Lzma2, DictionaryFollowsInputSizeAndCap)
{
    // Properties byte b stands for a dictionary of (2 | (b & 1)) << (b / 2 + 11) bytes.
    EXPECT_EQ(block(Bytes(100, 'a'))[0], 0) << "4 KiB, the smallest";
    EXPECT_EQ(block(textLike(300000))[0], 13) << "384 KiB, the smallest size >= 300000";
    const Bytes text = textLike(300000);
    ByteSink capped;
    ASSERT_TRUE(WriteLzma2Block(text.data(), text.size(), &capped, 4096));
    EXPECT_EQ(capped.data()[0], 0);
    ByteSource source(capped);
    ByteSink out;
    ASSERT_TRUE(DecodeLzma2Block(&source, &out));
    EXPECT_EQ(bytesOf(out), text);
}

TEST(Lzma2, HugeDeclaredDictionaryIsNotAllocated)
{
    // 40 declares a 4 GiB dictionary; the output is the only history a valid stream can
    // use, so decoding needs no more than the declared size.
    Bytes encoded = block(textLike(50000));
    encoded[0] = 40;
    ByteSource source(encoded.data(), encoded.size());
    ByteSink out;
    ASSERT_TRUE(DecodeLzma2Block(&source, &out));
    EXPECT_EQ(bytesOf(out), textLike(50000));
}

TEST(Lzma2, OutputFarBeyondTheFirstGuessStillDecodes)
{
    // Zeros compress about as far as LZMA goes, so the output outgrows every early guess.
    const Bytes zeros(8u << 20, 0);
    const Bytes encoded = block(zeros);
    EXPECT_LT(encoded.size() * 2000, zeros.size());
    ByteSource source(encoded.data(), encoded.size());
    ByteSink out;
    ASSERT_TRUE(DecodeLzma2Block(&source, &out));
    EXPECT_TRUE(source.Empty());
    EXPECT_EQ(bytesOf(out), zeros);
    EXPECT_EQ(out.capacity(), zeros.size());
}

struct BadBlockCase
{
    const char *name;
    Bytes bytes;
    const char *message;
};

class Lzma2FailureTest : public ::testing::TestWithParam<BadBlockCase>
{
};

TEST_P(Lzma2FailureTest, FailsWithMessageAndKeepsPosition)
{
    const BadBlockCase &c = GetParam();
    LogCapture log;
    ByteSource source(c.bytes.data(), c.bytes.size());
    ByteSink sink;
    ASSERT_TRUE(sink.Write("keep", 4));
    EXPECT_FALSE(DecodeLzma2Block(&source, &sink));
    EXPECT_EQ(log.joined(), c.message);
    ASSERT_EQ(log.m_Levels.size(), 1u);
    EXPECT_EQ(log.m_Levels[0], LogLevel_ERROR);
    EXPECT_EQ(source.Consumed(), 0u);
    EXPECT_EQ(sink.length(), 4u);

    // Decoding in pieces reports every fault the same way.
    for (size_t piece : {size_t(1000), size_t(1) << 20}) {
        LogCapture pieceLog;
        ByteSource again(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(DecodeLzma2BlockInPieces(&again, piece, [](const uint8_t *, size_t) { return true; }));
        EXPECT_EQ(pieceLog.joined(), c.message) << piece;
        EXPECT_EQ(again.Consumed(), 0u);
    }
}

const Bytes kText = textLike(20000);
const Bytes kBlock = block(kText);

// A block joined from runs compressed apart: each starts with a dictionary reset.
Bytes joinedRuns(const std::vector<Bytes> &inputs)
{
    std::vector<Lzma2Run> runs(inputs.size());
    std::vector<const Lzma2Run *> pointers;
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(CompressLzma2Run(inputs[i].data(), inputs[i].size(), 0, &runs[i]));
        pointers.push_back(&runs[i]);
    }
    ByteSink joined;
    EXPECT_TRUE(WriteLzma2Runs(pointers.data(), pointers.size(), &joined));
    return bytesOf(joined);
}

// Large enough to decode in two parts on two threads.
Bytes textOffset(size_t n, size_t shift)
{
    Bytes out = textLike(n + shift);
    return Bytes(out.begin() + shift, out.end());
}
const Bytes kSplitBlock = joinedRuns({textLike(700000), textOffset(700000, 3)});

Bytes corruptedAt(Bytes b, size_t at)
{
    for (size_t i = at; i < at + 8; ++i)
        b[i] ^= 0x5A;
    return b;
}

Bytes truncated(const Bytes &b, size_t drop)
{
    return Bytes(b.begin(), b.end() - drop);
}

Bytes corrupted(Bytes b)
{
    // Flip bytes in the middle of the compressed data.
    for (size_t i = b.size() / 2; i < b.size() / 2 + 8; ++i)
        b[i] ^= 0x5A;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Lzma2, Lzma2FailureTest,
    ::testing::Values(
        BadBlockCase{"Empty", {}, "Error read LZMA2 properties"},
        BadBlockCase{"NoSize", {0x10}, "Error read LZMA2 unpack size"},
        BadBlockCase{"SizeCut", {0x10, 0x80}, "Error read LZMA2 unpack size"},
        // One byte more declared than the data holds: the stream ends early.
        BadBlockCase{"DeclaredOneMore", withDeclaredSize(kBlock, 20001), "Error uncompressing data 0"},
        // One byte less: the output fills before the end of the stream.
        BadBlockCase{"DeclaredOneLess", withDeclaredSize(kBlock, 19999), "Error uncompressing data 10"},
        BadBlockCase{"StreamCut", truncated(kBlock, 1), "Error uncompressing data 10"},
        BadBlockCase{"Corrupt", corrupted(kBlock), "Error uncompressing data 9"},
        BadBlockCase{"BadProperties", {41, 0x01, 0x01, 0x00, 0x00, 'a', 0x00}, "Error uncompressing data 8"},
        // The same faults in a block that decodes in two parts report as in one piece.
        BadBlockCase{"SplitDeclaredOneMore", withDeclaredSize(kSplitBlock, 1400001), "Error uncompressing data 0"},
        BadBlockCase{"SplitDeclaredOneLess", withDeclaredSize(kSplitBlock, 1399999), "Error uncompressing data 10"},
        BadBlockCase{"SplitStreamCut", truncated(kSplitBlock, 1), "Error uncompressing data 10"},
        BadBlockCase{"SplitFirstPartCorrupt", corruptedAt(kSplitBlock, kSplitBlock.size() / 4),
                     "Error uncompressing data 9"},
        BadBlockCase{"SplitSecondPartCorrupt", corruptedAt(kSplitBlock, kSplitBlock.size() * 3 / 4),
                     "Error uncompressing data 9"}),
    [](const ::testing::TestParamInfo<BadBlockCase> &info) { return std::string(info.param.name); });

// The declared size is only a claim: a few bytes of input that declare gigabytes must not
// make the decoder reserve them. Each case runs in a child whose address space has only a
// little room left, where such a reservation fails instead of being granted lazily.
class Lzma2ForgedSizeTest : public ::testing::TestWithParam<BadBlockCase>
{
};

TEST_P(Lzma2ForgedSizeTest, ReservesOnlyWhatTheInputCouldHold)
{
    const BadBlockCase &c = GetParam();
    const auto decode = [&c] {
        LimitAddressSpace(256u << 20);
        LogCapture log;
        ByteSource source(c.bytes.data(), c.bytes.size());
        ByteSink sink;
        const bool read = DecodeLzma2Block(&source, &sink);
        std::fprintf(stderr, "read=%d sink=%u/%u/%d consumed=%zu log=%s\n", int(read), unsigned(sink.length()),
                     unsigned(sink.capacity()), int(sink.failed()), source.Consumed(), log.joined().c_str());
        std::exit(0);
    };
    EXPECT_EXIT(decode(), ::testing::ExitedWithCode(0),
                std::string("read=0 sink=0/0/0 consumed=0 log=") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lzma2, Lzma2ForgedSizeTest,
    ::testing::Values(
        // Six bytes: properties and a size of 4 GiB - 1, no stream at all.
        BadBlockCase{"SixBytesDeclareFourGiB", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "Error uncompressing data 10"},
        // A real stream of 300 bytes that claims 1 GiB: it ends long before.
        BadBlockCase{"ShortStreamDeclaresOneGiB", withDeclaredSize(block(Bytes(300, 'a')), 1u << 30),
                       "Error uncompressing data 0"},
        // A dictionary of 4 GiB and the largest size on a stream that is cut off.
        BadBlockCase{"HugeDictionaryAndSize", {40, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00, 0x00},
                       "Error uncompressing data 10"},
        // Found by fuzzing: eight bytes that asked for 2.7 GiB.
        BadBlockCase{"FuzzFoundEightBytes", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x8E, 0x00},
                       "Error uncompressing data 9"}),
    [](const ::testing::TestParamInfo<BadBlockCase> &info) { return std::string(info.param.name); });

TEST(Lzma2, FailedSinkCannotReceiveABlock)
{
    LogCapture log;
    ByteSink sink;
    makeFailed(&sink);
    ByteSource source(kBlock.data(), kBlock.size());
    EXPECT_FALSE(DecodeLzma2Block(&source, &sink));
    EXPECT_EQ(log.joined(), "unable to allocate sink space");
    EXPECT_EQ(source.Consumed(), 0u);
}

TEST(Lzma2, SizeOverflowingTheSinkIsRefused)
{
    LogCapture log;
    ByteSink sink;
    ASSERT_TRUE(sink.Write("xy", 2));
    const Bytes huge = withDeclaredSize(kBlock, 0xFFFFFFFEu);
    ByteSource source(huge.data(), huge.size());
    EXPECT_FALSE(DecodeLzma2Block(&source, &sink));
    EXPECT_EQ(log.joined(), "unable to allocate sink space");
    EXPECT_EQ(sink.length(), 2u);
}

// A block larger than a sink's limit allows, or than the limit given to the piecewise
// decoder, is refused from its header, before anything is decoded: the sink and the source
// stay as they were and nothing is handed on. At the limit it decodes.
TEST(Lzma2, SizeAboveTheLimitIsRefusedBeforeDecoding)
{
    const Bytes data = textLike(5000);
    const Bytes encoded = block(data);
    for (uint32_t held : {0u, 3u}) {
        SCOPED_TRACE(held);
        for (uint32_t limit : {held + 4999u, held + 5000u}) {
            LogCapture log;
            ByteSink sink(limit);
            ASSERT_TRUE(sink.Write("abc", held));
            ByteSource source(encoded.data(), encoded.size());
            const bool fits = limit - held == 5000u;
            EXPECT_EQ(DecodeLzma2Block(&source, &sink), fits);
            EXPECT_EQ(sink.length(), fits ? held + 5000u : held);
            EXPECT_EQ(sink.limit(), limit) << "the sink keeps its limit when it takes the block over";
            EXPECT_EQ(source.Consumed(), fits ? encoded.size() : 0u);
            EXPECT_EQ(log.joined(), fits ? "" : "LZMA2 unpack size 5000 above the limit of " + std::to_string(limit - held));
        }
    }
    // A forged size far past the limit is refused on its own, whatever follows it.
    const Bytes forged = withDeclaredSize(encoded, 0xFFFFFFF0u);
    LogCapture log;
    size_t handed = 0;
    ByteSource source(forged.data(), forged.size());
    EXPECT_FALSE(DecodeLzma2BlockInPieces(&source, 4096, [&handed](const uint8_t *, size_t n) {
        handed += n;
        return true;
    }, 1u << 20));
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(source.Consumed(), 0u);
    EXPECT_EQ(log.joined(), "LZMA2 unpack size 4294967280 above the limit of 1048576");
    ByteSource again(encoded.data(), encoded.size());
    EXPECT_TRUE(DecodeLzma2BlockInPieces(&again, 4096, [&handed](const uint8_t *, size_t n) {
        handed += n;
        return true;
    }, 5000));
    EXPECT_EQ(handed, 5000u);
}

// Runs compressed apart join into one block that unpacks to their bytes in order, at
// exactly the size the runs add up to; one run alone is the block WriteLzma2Block writes.
TEST(Lzma2, RunsJoinIntoOneBlock)
{
    const std::vector<std::vector<Bytes>> cases = {
        {Bytes{}},
        {textLike(5000)},
        {textLike(5000), randomBytes(3000, 5), Bytes{}, Bytes(70000, 0), textLike(200000)},
        {randomBytes(100, 6), randomBytes(100, 6)},
    };
    for (const std::vector<Bytes> &inputs : cases) {
        SCOPED_TRACE(inputs.size());
        std::vector<Lzma2Run> runs(inputs.size());
        std::vector<const Lzma2Run *> pointers;
        Bytes expected;
        size_t chunks = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            ASSERT_TRUE(CompressLzma2Run(inputs[i].data(), inputs[i].size(), 0, &runs[i]));
            EXPECT_EQ(runs[i].length, inputs[i].size());
            pointers.push_back(&runs[i]);
            expected.insert(expected.end(), inputs[i].begin(), inputs[i].end());
            chunks += runs[i].chunks.length();
        }
        ByteSink joined;
        ASSERT_TRUE(WriteLzma2Runs(pointers.data(), pointers.size(), &joined));
        ByteSink sizeVarint;
        ASSERT_TRUE(sizeVarint.WriteVarint(uint32_t(expected.size())));
        EXPECT_EQ(joined.length(), 1 + sizeVarint.length() + chunks + 1);
        if (inputs.size() == 1) {
            EXPECT_EQ(bytesOf(joined), block(inputs[0]));
        }

        ByteSource source(joined);
        ByteSink out;
        ASSERT_TRUE(DecodeLzma2Block(&source, &out));
        EXPECT_TRUE(source.Empty());
        EXPECT_EQ(bytesOf(out), expected);
    }
}

// Code-like bytes: short instructions with four-byte fields that change a little now and
// then, as in the diffs and programs that patches compress.
Bytes codeLike(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out;
    uint32_t field = 0x1000;
    while (out.size() < n) {
        const uint8_t opcodes[] = {0xE8, 0x48, 0x8B, 0x89, 0xC3, 0x0F};
        out.push_back(opcodes[random() % sizeof opcodes]);
        if (random() % 5 == 0)
            field += random() % 64;
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(field >> (8 * i)));
    }
    out.resize(n);
    return out;
}

// The hardest effort reads back through every decoder here, also from runs of mixed
// effort in one block and from a run too large to be tried twice.
TEST(Lzma2, SmallestEffortDecodes)
{
    const std::vector<Bytes> inputs = {Bytes{}, textLike(300000), randomBytes(5000, 4), codeLike(400000, 1),
                                       textLike((4u << 20) + 1000)};
    std::vector<Lzma2Run> runs(inputs.size());
    std::vector<const Lzma2Run *> pointers;
    Bytes expected;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        ByteSink smallest;
        ASSERT_TRUE(WriteLzma2Block(inputs[i].data(), inputs[i].size(), &smallest, 0, Lzma2Smallest));
        ByteSource source(smallest);
        ByteSink out;
        ASSERT_TRUE(DecodeLzma2Block(&source, &out));
        EXPECT_TRUE(source.Empty());
        EXPECT_TRUE(bytesOf(out) == inputs[i]);

        ASSERT_TRUE(CompressLzma2Run(inputs[i].data(), inputs[i].size(), 0, &runs[i],
                                     i % 2 ? Lzma2Smallest : Lzma2Normal));
        pointers.push_back(&runs[i]);
        expected.insert(expected.end(), inputs[i].begin(), inputs[i].end());
    }
    ByteSink joined;
    ASSERT_TRUE(WriteLzma2Runs(pointers.data(), pointers.size(), &joined));
    ByteSource source(joined);
    ByteSink out;
    ASSERT_TRUE(DecodeLzma2Block(&source, &out));
    EXPECT_TRUE(bytesOf(out) == expected);
    ByteSource again(joined);
    ByteSink pieces;
    ASSERT_TRUE(DecodeLzma2BlockInPieces(&again, 1u << 17, [&](const uint8_t *bytes, size_t length) {
        return pieces.Write(bytes, length);
    }));
    EXPECT_TRUE(bytesOf(pieces) == expected);
    // Machine code gains from it.
    ByteSink smallest, normal;
    ASSERT_TRUE(WriteLzma2Block(inputs[3].data(), inputs[3].size(), &smallest, 0, Lzma2Smallest));
    ASSERT_TRUE(WriteLzma2Block(inputs[3].data(), inputs[3].size(), &normal));
    EXPECT_LT(smallest.length(), normal.length());
}

// Large blocks whose runs start with dictionary resets decode in two parts at once; each
// part lands at its own offset, and a block followed by more data stops at its end marker.
TEST(Lzma2, LargeBlocksOfRunsDecodeInTwoParts)
{
    struct Case
    {
        const char *name;
        std::vector<Bytes> runs;
        std::vector<std::vector<uint32_t>> acceptedCuts; // any one of these
    };
    const std::vector<Case> cases = {
        {"TwoEqualTexts", {textLike(700000), textOffset(700000, 3)}, {{700000}}},
        // Random bytes cost far more to decode than text: the cut comes after the text.
        {"TextThenRandom", {textLike(900000), randomBytes(300000, 1), textLike(100)}, {{900000}}},
        {"FiveRandomRuns",
         {randomBytes(300000, 2), randomBytes(300000, 3), randomBytes(300000, 4), randomBytes(300000, 5),
          randomBytes(300000, 6)},
         {{600000}, {900000}}},
        {"OneRunInOnePiece", {randomBytes(1200000, 7)}, {{}}},
        {"SmallBlockInOnePiece", {randomBytes(500000, 8), randomBytes(500000, 9)}, {{}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected;
        for (const Bytes &run : c.runs)
            expected.insert(expected.end(), run.begin(), run.end());
        Bytes twoBlocks = joinedRuns(c.runs);
        const size_t firstLength = twoBlocks.size();
        const Bytes second = block(kText);
        twoBlocks.insert(twoBlocks.end(), second.begin(), second.end());

        const std::vector<uint32_t> cuts = Lzma2BlockCuts(twoBlocks.data(), twoBlocks.size());
        EXPECT_NE(std::find(c.acceptedCuts.begin(), c.acceptedCuts.end(), cuts), c.acceptedCuts.end())
            << (cuts.empty() ? std::string("no cut") : "cut at " + std::to_string(cuts[0]));

        ByteSource source(twoBlocks.data(), twoBlocks.size());
        ByteSink out;
        ASSERT_TRUE(DecodeLzma2Block(&source, &out));
        EXPECT_EQ(source.Consumed(), firstLength);
        EXPECT_TRUE(bytesOf(out) == expected);
        ByteSink rest;
        ASSERT_TRUE(DecodeLzma2Block(&source, &rest));
        EXPECT_EQ(bytesOf(rest), kText);
    }
}

// Interoperability with the xz command: the blocks are plain raw LZMA2 streams.

TEST(Lzma2, BlockDataDecodesWithXz)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const Bytes input = textLike(100000);
    const Bytes encoded = block(input);
    ByteSource source(encoded.data(), encoded.size());
    uint8_t properties;
    uint32_t size;
    ASSERT_TRUE(source.ReadByte(&properties));
    ASSERT_TRUE(source.ReadVarint(&size));
    EXPECT_EQ(size, input.size());
    ASSERT_TRUE(WriteFileBytes(dir.path("raw"), source.position(), source.Remaining()));
    const std::string command = "xz --format=raw --lzma2=preset=9 -d -c '" + dir.path("raw") + "' > '" +
                                dir.path("out") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(ReadFileBytes(dir.path("out")), input);
}

TEST(Lzma2, XzStreamDecodesHere)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    Bytes input = textLike(150000);
    const Bytes noise = randomBytes(5000, 3);
    input.insert(input.begin() + 70000, noise.begin(), noise.end());
    ASSERT_TRUE(WriteFileBytes(dir.path("in"), input.data(), input.size()));
    const std::string command = "xz --format=raw --lzma2=preset=9 -c '" + dir.path("in") + "' > '" +
                                dir.path("raw") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes raw = ReadFileBytes(dir.path("raw"));
    ASSERT_FALSE(raw.empty());

    ByteSink blockBytes;
    ASSERT_TRUE(blockBytes.WriteByte(28)); // dictionary 64 MiB, what preset 9 uses
    ASSERT_TRUE(blockBytes.WriteVarint(static_cast<uint32_t>(input.size())));
    ASSERT_TRUE(blockBytes.Write(raw.data(), raw.size()));
    ByteSource source(blockBytes);
    ByteSink out;
    ASSERT_TRUE(DecodeLzma2Block(&source, &out));
    EXPECT_TRUE(source.Empty());
    EXPECT_EQ(bytesOf(out), input);
}

} // namespace

// A run with a limit gives up once its chunks pass either limit, and is the unlimited run
// otherwise.
TEST(Lzma2, RunGivesUpPastItsLimit)
{
    // Little to compress, so that the output grows all along.
    std::mt19937 rng(5);
    Bytes input(600000);
    for (uint8_t &byte : input)
        byte = uint8_t(rng() % 40);
    Lzma2Run free;
    ASSERT_TRUE(CompressLzma2Run(input.data(), input.size(), 0, &free, Lzma2Smallest));
    ASSERT_FALSE(free.over);
    const uint64_t length = free.chunks.length();
    struct Case
    {
        uint64_t first, second;
        bool over;
    } cases[] = {
        {length, UINT64_MAX, false},
        {UINT64_MAX, length + 1, false},
        {length / 2, UINT64_MAX, true},
        {UINT64_MAX, length / 3, true},
        {0, UINT64_MAX, true},
    };
    for (const Case &c : cases) {
        const std::atomic<uint64_t> first(c.first), second(c.second);
        Lzma2Run run;
        ASSERT_TRUE(CompressLzma2Run(input.data(), input.size(), 0, &run, Lzma2Smallest, &first, &second));
        EXPECT_EQ(run.over, c.over) << c.first << " " << c.second;
        if (c.over)
            EXPECT_EQ(run.chunks.length(), 0u);
        else
            EXPECT_TRUE(bytesOf(run.chunks) == bytesOf(free.chunks));
    }
}
