#include "delta/common/checksum.h"
#include "delta/common/mappedfile.h"
#include "delta/common/streams.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/sink_bytes.h"
#include "support/files.h"

using namespace delta;

namespace {

using delta::testing::bytesOf;
using delta::testing::makeFailed;
using delta::testing::TempDir;
using delta::testing::WriteFileBytes;

using Bytes = std::vector<uint8_t>;

// Varints -------------------------------------------------------------------------------

struct VarintCase
{
    const char *name;
    Bytes input;
    bool ok;
    // Not looked at when ok is false; the output must then keep its earlier value.
    uint32_t value;
    // Bytes the source has moved on by. It is 0 for each failing case, because a varint that is
    // cut short is not partly consumed.
    size_t consumed;
};

class VarintReadTest : public ::testing::TestWithParam<VarintCase>
{
};

TEST_P(VarintReadTest, Reads)
{
    const VarintCase &c = GetParam();
    ByteSource source(c.input.data(), c.input.size());
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(source.ReadVarint(&value), c.ok);
    if (c.ok)
        EXPECT_EQ(value, c.value);
    else
        EXPECT_EQ(value, 0xDEADBEEFu) << "a failed read must not store";
    EXPECT_EQ(source.Consumed(), c.consumed);
}

// Each byte carries seven bits, lowest group first, and its high bit says that another follows:
// 0x80 0x01 is 0 + (1 << 7) = 128. The fifth byte supplies bits 28 to 31, so its bits above the
// low four are dropped, and 0x10 there adds nothing. If the fifth byte asks for a sixth, the read
// fails even when one is present.
INSTANTIATE_TEST_SUITE_P(
    Streams, VarintReadTest,
    ::testing::Values(VarintCase{"Zero", {0x00}, true, 0, 1}, VarintCase{"OneByteMax", {0x7F, 0x55}, true, 127, 1},
                      VarintCase{"TwoBytes", {0x80, 0x01}, true, 128, 2},
                      VarintCase{"Version", {0xEA, 0x9A, 0xCA, 0x09}, true, 20090218, 4},
                      VarintCase{"PaddedZero", {0x80, 0x80, 0x80, 0x80, 0x10}, true, 0, 5},
                      VarintCase{"Max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF, 5},
                      VarintCase{"FifthByteHighBitsDropped", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF, 5},
                      VarintCase{"SixthByteNeverRead", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}, false, 0, 0},
                      VarintCase{"FifthByteContinues", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, false, 0, 0},
                      VarintCase{"CutAfterOne", {0x80}, false, 0, 0},
                      VarintCase{"CutAfterFour", {0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0},
                      VarintCase{"Empty", {}, false, 0, 0}),
    [](const ::testing::TestParamInfo<VarintCase> &info) { return std::string(info.param.name); });

TEST(Streams, VarintWritesShortestFormAndRoundTrips)
{
    // The size steps up at 2^7, 2^14, 2^21 and 2^28, and the cases sit on both sides of each step:
    // 16383 takes two bytes, 16384 three.
    const struct
    {
        uint32_t value;
        uint32_t size;
    } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {0x1FFFFF, 3}, {0x200000, 4},
                 {0xFFFFFFF, 4}, {0x10000000, 5}, {0xFFFFFFFF, 5}};
    for (const auto &c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.WriteVarint(c.value));
        EXPECT_EQ(sink.length(), c.size) << c.value;
        ByteSource source(sink);
        uint32_t back;
        ASSERT_TRUE(source.ReadVarint(&back));
        EXPECT_EQ(back, c.value);
        EXPECT_TRUE(source.Empty());
    }
    ByteSink version;
    // The length form must produce the same bytes as a plain varint for this value.
    ASSERT_TRUE(version.WriteLengthVarint(20090218));
    EXPECT_EQ(bytesOf(version), (Bytes{0xEA, 0x9A, 0xCA, 0x09}));
}

TEST(Streams, SignedVarintZigzag)
{
    // Zigzag puts the sign in the lowest bit, so n becomes 2n when it is not negative and -2n - 1
    // otherwise: -2 gives 3. Small negative numbers stay short that way, and INT32_MIN still fits,
    // as 0xFFFFFFFF.
    const struct
    {
        int32_t value;
        uint32_t zigzag;
    } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT32_MAX, 0xFFFFFFFE}, {INT32_MIN, 0xFFFFFFFF}};
    for (const auto &c : cases) {
        EXPECT_EQ(ZigzagEncode(c.value), c.zigzag) << c.value;
        EXPECT_EQ(ZigzagDecode(c.zigzag), c.value) << c.zigzag;
        ByteSink sink;
        ASSERT_TRUE(sink.WriteSignedVarint(c.value));
        // Two sources over one sink: the first shows the raw number on the wire, the second the
        // decoded one. Reading through a source takes nothing out of the sink.
        ByteSource raw(sink);
        uint32_t u;
        ASSERT_TRUE(raw.ReadVarint(&u));
        EXPECT_EQ(u, c.zigzag);
        ByteSource source(sink);
        int32_t back;
        ASSERT_TRUE(source.ReadSignedVarint(&back));
        EXPECT_EQ(back, c.value);
    }
    // The high bit promises a second byte that is not there, so the read fails, and neither the
    // output nor the position may change.
    const uint8_t cut[] = {0x81};
    ByteSource source(cut, sizeof cut);
    int32_t v = 5;
    EXPECT_FALSE(source.ReadSignedVarint(&v));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(source.Consumed(), 0u);
}

// ByteSource ----------------------------------------------------------------------------

TEST(Streams, SourceReadsStayInRange)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ByteSource source(data, sizeof data);
    uint8_t out[8] = {};
    ASSERT_TRUE(source.Read(out, 2));
    EXPECT_EQ(out[1], 2);
    // Three bytes are left and each of these calls asks for four. None may take the part that is
    // available, which the checks on Consumed and Remaining confirm.
    EXPECT_FALSE(source.Read(out, 4));
    EXPECT_FALSE(source.Skip(4));
    ByteSource part;
    EXPECT_FALSE(source.ReadSource(4, &part));
    // Adding SIZE_MAX to a position would wrap round and look in range, so the bound has to be
    // checked against what remains.
    EXPECT_FALSE(source.Read(out, SIZE_MAX));
    EXPECT_FALSE(source.Skip(SIZE_MAX));
    EXPECT_EQ(source.Consumed(), 2u);
    EXPECT_EQ(source.Remaining(), 3u);

    EXPECT_TRUE(source.Read(out, 0));
    // The part is a view of the next two bytes, 3 and 4, with its own position, and the parent
    // moves past them: its next byte is 5.
    ASSERT_TRUE(source.ReadSource(2, &part));
    EXPECT_EQ(part.Remaining(), 2u);
    EXPECT_EQ(*part.position(), 3);
    uint8_t b;
    ASSERT_TRUE(source.ReadByte(&b));
    EXPECT_EQ(b, 5);
    EXPECT_FALSE(source.ReadByte(&b));
    EXPECT_TRUE(source.Empty());

    // A default source has no data at all; skipping nothing still succeeds on it, and reading one
    // byte fails.
    ByteSource empty;
    EXPECT_TRUE(empty.Empty());
    EXPECT_TRUE(empty.Skip(0));
    EXPECT_FALSE(empty.ReadByte(&b));
}

// ByteSink ------------------------------------------------------------------------------

TEST(Streams, SinkGrowthRules)
{
    // The capacity doubles, starting from a floor of 256, until the needed size fits: 300 becomes
    // 600 to hold 301. Past 0x80000000 another doubling would not fit 32 bits, and the result is
    // the failure mark.
    EXPECT_EQ(GrownCapacity(0, 1), 256u);
    EXPECT_EQ(GrownCapacity(0, 257), 512u);
    EXPECT_EQ(GrownCapacity(300, 301), 600u);
    EXPECT_EQ(GrownCapacity(0x40000000u, 0x80000000u), 0x80000000u);
    EXPECT_EQ(GrownCapacity(0x80000000u, 0x80000001u), ByteSink::kFailedCapacity);
    EXPECT_EQ(GrownCapacity(256, 0xFFFFFFFFu), ByteSink::kFailedCapacity);

    ByteSink sink;
    EXPECT_EQ(sink.capacity(), 0u);
    ASSERT_TRUE(sink.Write("ab", 2));
    EXPECT_EQ(sink.capacity(), 256u);
    const std::string big(300, 'x');
    ASSERT_TRUE(sink.Write(big.data(), big.size()));
    EXPECT_EQ(sink.capacity(), 512u);
    EXPECT_EQ(sink.length(), 302u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sink.data()), 2), "ab");

    // Reserve grows exactly, with a floor of 256.
    ByteSink reserved;
    ASSERT_TRUE(reserved.Reserve(10));
    EXPECT_EQ(reserved.capacity(), 256u);
    ASSERT_TRUE(reserved.Reserve(1000));
    EXPECT_EQ(reserved.capacity(), 1000u);
    ASSERT_TRUE(reserved.Write(big.data(), 100));
    // Reserve takes the number of bytes still to come. With 100 held, 900 more fit in 1000 and
    // nothing changes, while 901 grow the buffer to exactly 1001.
    ASSERT_TRUE(reserved.Reserve(900));
    EXPECT_EQ(reserved.capacity(), 1000u);
    ASSERT_TRUE(reserved.Reserve(901));
    EXPECT_EQ(reserved.capacity(), 1001u);
    // 100 + UINT32_MAX exceeds 32 bits. The request is turned down before the buffer is touched,
    // so the 100 bytes survive.
    EXPECT_FALSE(reserved.Reserve(UINT32_MAX));
    EXPECT_FALSE(reserved.failed()) << "an impossible request is refused, not a failure of the buffer";
    EXPECT_EQ(reserved.length(), 100u);

    reserved.Release();
    EXPECT_EQ(reserved.length(), 0u);
    EXPECT_EQ(reserved.capacity(), 0u);
    EXPECT_EQ(reserved.data(), nullptr);
}

TEST(Streams, FailedSinkRejectsEveryWrite)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("abc", 3));
    makeFailed(&sink);
    const uint8_t one = 1;
    // The failed state shows as the highest possible capacity with no data behind it. A test for
    // free space alone would therefore let a write through to a null buffer; the failure has to be
    // checked as well.
    EXPECT_EQ(sink.capacity(), 0xFFFFFFFFu);
    EXPECT_EQ(sink.length(), 0u);
    EXPECT_EQ(sink.data(), nullptr);

    // Even writing or reserving nothing fails, so a caller that checks just its last call still
    // learns that earlier bytes were lost.
    EXPECT_FALSE(sink.Write(&one, 0));
    EXPECT_FALSE(sink.Write(&one, 1));
    EXPECT_FALSE(sink.WriteVarint(1));
    EXPECT_FALSE(sink.WriteSignedVarint(-1));
    EXPECT_FALSE(sink.Reserve(0));
    ByteSink other;
    ASSERT_TRUE(other.Write("xy", 2));
    EXPECT_FALSE(sink.Append(&other));

    // A failed sink's bytes are lost; appending it must not pass for an empty stream.
    ByteSink target;
    ASSERT_TRUE(target.Write("t", 1));
    EXPECT_FALSE(target.Append(&sink));
    EXPECT_EQ(target.length(), 1u);

    // Release clears the failure along with the contents, and the sink can be used again from
    // empty.
    sink.Release();
    EXPECT_FALSE(sink.failed());
    EXPECT_TRUE(sink.Write("ok", 2));
}

TEST(Streams, WriteOverflowingLengthFails)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("abc", 3));
    const uint8_t one = 1;
    // 3 + (UINT32_MAX - 2) is 2^32, which would wrap to a length of 0. The refusal must also come
    // before any copying, as there is a single byte behind the pointer.
    EXPECT_FALSE(sink.Write(&one, static_cast<size_t>(UINT32_MAX) - 2));
    EXPECT_FALSE(sink.failed());
    EXPECT_EQ(sink.length(), 3u);
}

// Buffers of 2 MiB and more come from the huge-page allocation; growing into, across and
// far past that size, by doubling and by exact reservation, must keep every byte.
TEST(Streams, LargeSinkKeepsItsBytesWhileGrowing)
{
    // One byte below 2 MiB, exactly on it, a little more than a 4 KiB page above it, and far
    // beyond it.
    const size_t sizes[] = {(size_t(2) << 20) - 1, size_t(2) << 20, (size_t(2) << 20) + 4097, size_t(9) << 20};
    for (bool reserveFirst : {false, true}) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (reserveFirst ? " reserved" : " grown"));
            Bytes expected(size);
            // The product alone repeats every 256 bytes; the shifted term changes the pattern
            // every 8 KiB, so a block copied to the wrong place does not match by chance.
            for (size_t i = 0; i < size; ++i)
                expected[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
            ByteSink sink;
            if (reserveFirst) {
                ASSERT_TRUE(sink.Reserve(size));
                EXPECT_EQ(sink.capacity(), size);
            }
            for (size_t done = 0; done < size;) {
                // An odd piece size keeps the writes off page and power-of-two boundaries: 32
                // pieces make 2096672 bytes, so the 33rd runs across the 2 MiB mark.
                const size_t piece = std::min<size_t>(size - done, 65521);
                ASSERT_TRUE(sink.Write(expected.data() + done, piece));
                done += piece;
            }
            ASSERT_EQ(sink.length(), size);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
            EXPECT_TRUE(bytesOf(sink) == expected);
        }
    }
}

// The target already holds bytes, so the other's are added behind them, and the other ends up
// without a buffer. Appending an empty sink succeeds and changes nothing.
TEST(Streams, AppendMovesAndFreesTheOther)
{
    ByteSink a, b;
    ASSERT_TRUE(a.Write("head-", 5));
    ASSERT_TRUE(b.Write("tail", 4));
    ASSERT_TRUE(a.Append(&b));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data()), a.length()), "head-tail");
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    ByteSink empty;
    EXPECT_TRUE(a.Append(&empty));
    EXPECT_EQ(a.length(), 9u);
}

// Into an empty sink that would have to grow, the other's buffer is taken over; a sink
// with room keeps its own buffer and the room reserved.
TEST(Streams, AppendIntoAnEmptySinkTakesTheBuffer)
{
    ByteSink fresh, other;
    ASSERT_TRUE(other.Write("payload", 7));
    const uint8_t *buffer = other.data();
    ASSERT_TRUE(fresh.Append(&other));
    // The same address proves that the buffer changed hands and was not copied. The write below
    // then checks that the new owner can go on filling it.
    EXPECT_EQ(fresh.data(), buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fresh.data()), fresh.length()), "payload");
    EXPECT_EQ(other.data(), nullptr);
    EXPECT_EQ(other.capacity(), 0u);
    ASSERT_TRUE(fresh.Write("!", 1));
    EXPECT_EQ(fresh.length(), 8u);

    ByteSink reserved, more;
    ASSERT_TRUE(reserved.Reserve(1000));
    const uint8_t *own = reserved.data();
    ASSERT_TRUE(more.Write("abc", 3));
    ASSERT_TRUE(reserved.Append(&more));
    // Here the address must stay: taking over the smaller buffer would throw away the 1000 bytes
    // reserved earlier.
    EXPECT_EQ(reserved.data(), own);
    EXPECT_EQ(reserved.capacity(), 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reserved.data()), reserved.length()), "abc");
    EXPECT_EQ(more.data(), nullptr);
}

// A limited sink never holds or allocates past its limit: whatever would pass it is
// refused without losing what it holds, and the limit moves with the contents.
TEST(Streams, LimitedSinkStopsAtItsLimit)
{
    ByteSink sink(300);
    EXPECT_EQ(sink.limit(), 300u);
    EXPECT_EQ(sink.room(), 300u);
    const std::string big(400, 'x');
    ASSERT_TRUE(sink.Write(big.data(), 200));
    EXPECT_EQ(sink.capacity(), 256u);
    // Doubling would take 512: it stops at the limit.
    ASSERT_TRUE(sink.Write(big.data(), 100));
    EXPECT_EQ(sink.capacity(), 300u);
    EXPECT_EQ(sink.room(), 0u);
    // The sink is exactly full, so one more byte is refused, by Write and by Reserve alike, while
    // reserving nothing still succeeds. That is the difference from a failed sink, which refuses
    // even that.
    EXPECT_FALSE(sink.Write("y", 1));
    EXPECT_FALSE(sink.Reserve(1));
    EXPECT_TRUE(sink.Reserve(0));
    EXPECT_FALSE(sink.failed()) << "a refused write is no failure of the buffer";
    EXPECT_EQ(sink.length(), 300u);

    ByteSink small(10);
    ASSERT_TRUE(small.Reserve(4));
    EXPECT_EQ(small.capacity(), 10u) << "the 256-byte floor stops at the limit too";
    EXPECT_FALSE(small.Reserve(11));
    EXPECT_FALSE(small.Write(big.data(), 11));
    ASSERT_TRUE(small.Write(big.data(), 10));

    // An empty limited sink takes over no buffer larger than its limit, nor contents past it.
    ByteSink larger;
    ASSERT_TRUE(larger.Write(big.data(), 20));
    ByteSink limited(16);
    // 20 bytes cannot go under a limit of 16, and the append takes none of them instead of the
    // first 16.
    EXPECT_FALSE(limited.Append(&larger));
    EXPECT_EQ(limited.length(), 0u);
    ByteSink fits;
    ASSERT_TRUE(fits.Write(big.data(), 12));
    // The 12 bytes fit, but they sit in a buffer of 256, which is over the limit. They have to be
    // copied into a buffer of at most 16, not taken over.
    ASSERT_TRUE(limited.Append(&fits));
    EXPECT_EQ(limited.length(), 12u);
    EXPECT_LE(limited.capacity(), 16u);

    // The limit travels with the contents, and the emptied source goes back to having none.
    // Assignment does the same: the target gives up its own limit for 16, which leaves room for 16
    // - 12 = 4 bytes.
    ByteSink moved(std::move(limited));
    EXPECT_EQ(moved.limit(), 16u);
    EXPECT_EQ(limited.limit(), ByteSink::kNoLimit);
    ByteSink assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.limit(), 16u);
    EXPECT_EQ(assigned.room(), 4u);
    EXPECT_FALSE(assigned.Write(big.data(), 5));
}

// Stream sets ---------------------------------------------------------------------------

Bytes serialise(const std::vector<std::string> &streams)
{
    ByteSinkSet set;
    // The count goes into the header, so it must match the number of streams filled; a set left
    // alone writes ten.
    set.set_count(static_cast<uint32_t>(streams.size()));
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    ByteSink out;
    EXPECT_TRUE(set.Serialize(&out));
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_EQ(set.stream(i)->capacity(), 0u) << "streams are freed as they are copied";
    return bytesOf(out);
}

// Shows what is left of a stream without consuming it, so it can be called before the reads that
// follow.
std::string rest(ByteSource *s)
{
    return std::string(reinterpret_cast<const char *>(s->position()), s->Remaining());
}

TEST(Streams, SetSerialisesAndParses)
{
    const Bytes bytes = serialise({"one", "", "three"});
    // The layout is the version varint in four bytes, the count 3, the lengths 3, 0 and 5, and
    // then the bodies back to back with nothing between them. The empty stream shows up in its
    // length alone.
    const Bytes expected = {0xEA, 0x9A, 0xCA, 0x09, 3, 3, 0, 5, 'o', 'n', 'e', 't', 'h', 'r', 'e', 'e'};
    EXPECT_EQ(bytes, expected);

    ByteSourceSet set;
    ASSERT_TRUE(set.Parse(bytes.data(), bytes.size()));
    EXPECT_EQ(set.count(), 3u);
    EXPECT_EQ(rest(set.stream(0)), "one");
    EXPECT_EQ(rest(set.stream(1)), "");
    EXPECT_EQ(rest(set.stream(2)), "three");
    // Each stream has to be read to its end. The empty one counts as consumed from the start, so
    // skipping 3 and 5 bytes in the other two is enough.
    EXPECT_FALSE(set.AllConsumed());
    ASSERT_TRUE(set.stream(0)->Skip(3));
    EXPECT_FALSE(set.AllConsumed());
    ASSERT_TRUE(set.stream(2)->Skip(5));
    EXPECT_TRUE(set.AllConsumed());

    // The default count is ten.
    ByteSinkSet ten;
    ByteSink out;
    ASSERT_TRUE(ten.Serialize(&out));
    EXPECT_EQ(bytesOf(out), (Bytes{0xEA, 0x9A, 0xCA, 0x09, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

struct BadSetCase
{
    const char *name;
    Bytes bytes;
};

class SetParseFailureTest : public ::testing::TestWithParam<BadSetCase>
{
};

// Parse accepts a block when the version matches, the count is at most ten and the lengths add up
// to exactly the bytes that remain; one byte too many is as wrong as one too few.
TEST_P(SetParseFailureTest, Fails)
{
    ByteSourceSet set;
    EXPECT_FALSE(set.Parse(GetParam().bytes.data(), GetParam().bytes.size()));
}

// In HugeLengths the lengths are 0xFFFFFFFF and 2. Added in 32 bits they wrap to 1, just the size
// of the body, so the sum must be kept wider or checked step by step.
INSTANTIATE_TEST_SUITE_P(
    Streams, SetParseFailureTest,
    ::testing::Values(BadSetCase{"TrailingByte", {0xEA, 0x9A, 0xCA, 0x09, 1, 2, 'a', 'b', 'c'}},
                      BadSetCase{"BodyShort", {0xEA, 0x9A, 0xCA, 0x09, 1, 3, 'a', 'b'}},
                      BadSetCase{"CountEleven", {0xEA, 0x9A, 0xCA, 0x09, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      BadSetCase{"WrongVersion", {0xEA, 0x9A, 0xCA, 0x0A, 0}},
                      BadSetCase{"LengthsCut", {0xEA, 0x9A, 0xCA, 0x09, 2, 0}},
                      BadSetCase{"NoCount", {0xEA, 0x9A, 0xCA, 0x09}},
                      BadSetCase{"CountZeroThenByte", {0xEA, 0x9A, 0xCA, 0x09, 0, 0}},
                      BadSetCase{"HugeLengths", {0xEA, 0x9A, 0xCA, 0x09, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 'a'}},
                      BadSetCase{"OneByte", {0xEA}}, BadSetCase{"Empty", {}}),
    [](const ::testing::TestParamInfo<BadSetCase> &info) { return std::string(info.param.name); });

TEST(Streams, EmptySetParses)
{
    const Bytes bytes = {0xEA, 0x9A, 0xCA, 0x09, 0};
    ByteSourceSet set;
    ASSERT_TRUE(set.Parse(bytes.data(), bytes.size()));
    EXPECT_EQ(set.count(), 0u);
    // With no streams there is nothing left to read, so the set counts as consumed.
    EXPECT_TRUE(set.AllConsumed());
}

// A nested set is spread over its parent: its count and lengths go into the parent's stream 0, and
// the body of its stream i is added to the parent's stream i. The reader must therefore take
// things from the parent in the order they were written.
TEST(Streams, NestedSetRoundTrip)
{
    ByteSinkSet inner;
    ASSERT_TRUE(inner.stream(0)->Write("A0", 2));
    ASSERT_TRUE(inner.stream(2)->Write("C", 1));
    ByteSinkSet outer;
    ASSERT_TRUE(outer.stream(0)->Write("x", 1));
    // The inner set has ten streams, but the count written is 3, since the trailing empty ones are
    // left out. The gap at stream 1 still needs its length of 0.
    ASSERT_TRUE(outer.WriteNestedSet(&inner));
    EXPECT_EQ(inner.stream(0)->capacity(), 0u);
    ASSERT_TRUE(outer.stream(1)->Write("tail1", 5));
    outer.set_count(3);
    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));

    ByteSourceSet parsed;
    ASSERT_TRUE(parsed.Parse(out.data(), out.length()));
    // One byte of the parent, the count 3, the lengths 2, 0 and 1, then the body: seven bytes,
    // with no version in front. The explicit 7 is needed because of the zero inside, and the split
    // literal keeps A0 from being read as part of the hex escape.
    EXPECT_EQ(rest(parsed.stream(0)), std::string("x\x03\x02\x00\x01" "A0", 7));
    uint8_t x;
    // The nested header begins at the current position of stream 0, so the parent's own byte has
    // to be read first; otherwise 'x' would be taken as the count.
    ASSERT_TRUE(parsed.stream(0)->ReadByte(&x));
    ByteSourceSet nested;
    ASSERT_TRUE(parsed.ReadNestedSet(&nested));
    EXPECT_EQ(nested.count(), 3u);
    EXPECT_EQ(rest(nested.stream(0)), "A0");
    EXPECT_EQ(rest(nested.stream(1)), "");
    EXPECT_EQ(rest(nested.stream(2)), "C");
    // The nested stream 1 has length 0, so it takes nothing here and the parent's later bytes are
    // still whole.
    EXPECT_EQ(rest(parsed.stream(1)), "tail1");
    EXPECT_TRUE(parsed.stream(2)->Empty());
    EXPECT_TRUE(parsed.stream(0)->Empty());

    // All-empty nested set: count 0 and no lengths.
    ByteSinkSet none, holder;
    ASSERT_TRUE(holder.WriteNestedSet(&none));
    EXPECT_EQ(bytesOf(*holder.stream(0)), (Bytes{0}));
}

TEST(Streams, NestedSetFailures)
{
    // stream0 holds the nested header and stream1 the bytes a nested body may draw on. In
    // BodyLongerThanStream the second length is 4 but stream 1 has three bytes.
    const struct
    {
        const char *name;
        Bytes stream0;
        std::string stream1;
    } cases[] = {
        {"CountAboveTen", {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"LengthsCut", {2, 0}, ""},
        {"BodyLongerThanStream", {2, 0, 4}, "abc"},
        {"MissingCount", {}, ""},
    };
    for (const auto &c : cases) {
        ByteSinkSet sinks;
        sinks.set_count(2);
        ASSERT_TRUE(sinks.stream(0)->Write(c.stream0.data(), c.stream0.size()));
        ASSERT_TRUE(sinks.stream(1)->Write(c.stream1.data(), c.stream1.size()));
        ByteSink out;
        ASSERT_TRUE(sinks.Serialize(&out));
        ByteSourceSet set;
        // The outer block is well formed and must parse, so the failure below comes from the
        // nested header alone.
        ASSERT_TRUE(set.Parse(out.data(), out.length()));
        ByteSourceSet nested;
        EXPECT_FALSE(set.ReadNestedSet(&nested)) << c.name;
    }
}

TEST(Streams, SetRefusesFailedStreamsAndBadCounts)
{
    ByteSinkSet set;
    // Setting the count reports nothing; the value above ten is caught when the set is serialised.
    set.set_count(11);
    ByteSink out;
    EXPECT_FALSE(set.Serialize(&out));

    ByteSinkSet withFailed;
    // A failed sink has length 0 and could pass for an empty stream. Both ways of writing a set
    // must refuse it, or the loss would go unnoticed.
    makeFailed(withFailed.stream(3));
    EXPECT_FALSE(withFailed.Serialize(&out));
    ByteSinkSet outer;
    EXPECT_FALSE(outer.WriteNestedSet(&withFailed));
}

// Checksum and mapped files -------------------------------------------------------------

TEST(Streams, Checksum)
{
    EXPECT_EQ(Checksum(reinterpret_cast<const uint8_t *>("abc"), 3), 0xCADBBE3Du);
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits. The function returns
    // its complement, meaning the final inversion is left out, and so no input gives the starting
    // value 0xFFFFFFFF.
    EXPECT_EQ(Checksum(reinterpret_cast<const uint8_t *>("123456789"), 9), ~0xCBF43926u);
    EXPECT_EQ(Checksum(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Streams, MappedFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    ASSERT_TRUE(WriteFileBytes(dir.path("data"), "mapped bytes"));
    ASSERT_TRUE(WriteFileBytes(dir.path("empty"), ""));

    MappedFile file;
    ASSERT_TRUE(file.Open(dir.path("data")));
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(file.length(), 12u);
    EXPECT_EQ(file.fileSize(), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()), file.length()), "mapped bytes");
    file.Close();
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(file.length(), 0u);

    MappedFile empty;
    // A mapping of zero bytes is not possible, so an empty file fails to open just as a missing
    // one does.
    EXPECT_FALSE(empty.Open(dir.path("empty")));
    empty.Evict(); // nothing mapped: nothing to do
    EXPECT_FALSE(empty.valid());
    MappedFile missing(MappedFile::AdviceSequential);
    EXPECT_FALSE(missing.Open(dir.path("missing")));
    EXPECT_FALSE(missing.valid());
    MappedFile directory(MappedFile::AdviceRandom);
    EXPECT_FALSE(directory.Open(dir.path("")));
}

// An evicted mapping leaves this process's resident memory, and reads back the same bytes.
TEST(Streams, EvictedMappedFileReadsTheSameBytes)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const long page = sysconf(_SC_PAGESIZE);
    // Enough pages that the kernel's lazily summed resident counts show them.
    const size_t pageCount = 1024;
    std::string bytes(pageCount * size_t(page), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31 + i / 4096);
    ASSERT_TRUE(WriteFileBytes(dir.path("data"), bytes));

    MappedFile file;
    ASSERT_TRUE(file.Open(dir.path("data")));
    // The page cache keeps the file (mincore); what leaves is this process's mapping of it,
    // counted in its resident set (statm).
    const auto cached = [&file, page] {
        std::vector<unsigned char> pages(file.length() / size_t(page));
        EXPECT_EQ(mincore(const_cast<uint8_t *>(file.data()), file.length(), pages.data()), 0);
        return size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
    };
    const auto resident = [] {
        long size = 0, pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        EXPECT_TRUE(statm);
        if (statm) {
            EXPECT_EQ(std::fscanf(statm, "%ld %ld", &size, &pages), 2);
            std::fclose(statm);
        }
        return pages;
    };
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()), file.length()), bytes);
    const long mapped = resident();
    // A stretch that starts and ends inside pages: its whole pages leave, the rest stay; one
    // that starts outside the mapping is left alone.
    file.Evict(file.data() + page / 2, file.length() / 2);
    const long halved = resident();
    EXPECT_LE(halved, mapped - long(pageCount) * 3 / 8) << "the stretch's pages leave";
    EXPECT_GE(halved, mapped - long(pageCount) / 2) << "the other pages stay";
    file.Evict(file.data() + file.length() + page, 1u << 20);
    file.Evict(file.data() - page, size_t(page) * 4);
    // The count moves by a few pages of the process's own (more under the sanitizers).
    EXPECT_GE(resident(), halved - 32) << "stretches outside the mapping drop nothing";
    // Compared in place: a copy would stay resident in the heap and hide what leaves below.
    EXPECT_EQ(std::memcmp(file.data(), bytes.data(), bytes.size()), 0);
    file.Evict();
    EXPECT_LE(resident(), mapped - long(pageCount) * 3 / 4) << "the mapped pages leave the resident set";
    EXPECT_EQ(cached(), pageCount) << "the page cache keeps them";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()), file.length()), bytes);
}

} // namespace
