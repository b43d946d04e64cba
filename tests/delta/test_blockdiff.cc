#include "delta/apply/blockdiff.h"
#include "delta/common/checksum.h"
#include "delta/common/streams.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/address_space.h"
#include "support/log_capture.h"
#include "support/sink_bytes.h"

using namespace delta;

namespace {

using Bytes = std::vector<uint8_t>;
using delta::testing::bytesOf;

// Overloads the sink version brought in by the using declaration above, so inputs and outputs are
// compared as the same type. It copies by the string's length, so zero bytes inside the string
// survive.
Bytes bytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One control entry. build() writes the fields in this order as signed varints, so a case can hold
// negative values such as {4, 0, -4}.
struct Triple
{
    int32_t x, y, z;
};

// A hand-made block diff, for the decoder's checks.
struct PatchParts
{
    // Declared size of the output. It is set apart from the control and regions, so a case can
    // make it disagree with them.
    uint32_t newSize = 0;
    std::vector<Triple> control;
    Bytes diff;
    Bytes extra;
    int method = BlockDiffUncompressed;
    bool header = false;
    // Written only when header is set, and taken as given, so a wrong value can be stored on
    // purpose.
    uint32_t checksum = 0;
    Bytes rawControl; // used instead of control when not empty
};

// Serialises the parts in stream order: optional magic and checksum, method byte, new size,
// payload. It checks nothing, since many cases need a patch that contradicts itself.
Bytes build(const PatchParts &p)
{
    ByteSink control;
    // Raw bytes allow control streams that whole triples cannot express, such as a varint cut in
    // the middle. An empty rawControl falls back to the triples, so an empty control stream is
    // made by leaving both empty.
    if (!p.rawControl.empty()) {
        control.Write(p.rawControl.data(), p.rawControl.size());
    } else {
        for (const Triple &t : p.control) {
            control.WriteSignedVarint(t.x);
            control.WriteSignedVarint(t.y);
            control.WriteSignedVarint(t.z);
        }
    }
    ByteSink payload;
    // With three blocks each region is compressed on its own and no lengths are written in front.
    // The other layouts put three length varints first, because the regions then follow each other
    // without a boundary.
    if (p.method == BlockDiffThreeLzma2Blocks) {
        WriteLzma2Block(control.data(), control.length(), &payload);
        WriteLzma2Block(p.diff.data(), p.diff.size(), &payload);
        WriteLzma2Block(p.extra.data(), p.extra.size(), &payload);
    } else {
        ByteSink plain;
        // The lengths come before the regions in the same order: control, diff, extra. For {4, 2,
        // 0} with four diff bytes and "XY" they are 3, 4 and 2, if each small varint takes one
        // byte.
        plain.WriteVarint(control.length());
        plain.WriteVarint(static_cast<uint32_t>(p.diff.size()));
        plain.WriteVarint(static_cast<uint32_t>(p.extra.size()));
        plain.Append(&control);
        plain.Write(p.diff.data(), p.diff.size());
        plain.Write(p.extra.data(), p.extra.size());
        // The one-block method compresses the lengths together with the regions. Any other value,
        // including the invalid 3, gets the uncompressed layout, so only the method byte is wrong
        // in that case.
        if (p.method == BlockDiffOneLzma2Block)
            WriteLzma2Block(plain.data(), plain.length(), &payload);
        else
            payload.Append(&plain);
    }
    ByteSink out;
    if (p.header) {
        // Exactly eight bytes, without the literal's terminating zero; the checksum varint follows
        // directly.
        out.Write("HRDIFF10", 8);
        out.WriteVarint(p.checksum);
    }
    // The method byte and the new size stay outside the compressed payload, in every method.
    out.WriteByte(static_cast<uint8_t>(p.method));
    out.WriteVarint(p.newSize);
    out.Append(&payload);
    return bytesOf(out);
}

struct ApplyResult
{
    bool ok;
    Bytes output;
    std::string log;
};

// Applies a patch to old bytes held in one part. After a failure the output is whatever the sink
// holds, so callers compare it only when ok is set or when they expect success.
ApplyResult applyDiff(const Bytes &old, const Bytes &patch, bool header = false)
{
    // Must exist before the apply call to catch its messages, and is read in the return statement
    // while still alive.
    LogCapture log;
    ByteSource oldSource(old.data(), old.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink output;
    const bool ok = ApplyBlockDiff(&oldSource, &patchSource, &output, header);
    EXPECT_EQ(oldSource.Consumed(), 0u) << "the old bytes are not consumed";
    return {ok, bytesOf(output), log.joined()};
}

// Generates a patch and expects success. EXPECT is used because the ASSERT macros return without a
// value and so do not compile in a function that returns one. Unlike the apply, the generator must
// consume both of its sources.
Bytes makeDiff(const Bytes &old, const Bytes &now, int method, bool header = false)
{
    ByteSource oldSource(old.data(), old.size());
    ByteSource newSource(now.data(), now.size());
    ByteSink patch;
    EXPECT_TRUE(GenerateBlockDiff(&oldSource, &newSource, &patch, header, method));
    EXPECT_TRUE(oldSource.Empty());
    EXPECT_TRUE(newSource.Empty());
    return bytesOf(patch);
}

// Decoder: outcomes of hand-made patches --------------------------------------------------

struct ApplyCase
{
    // Becomes the suffix of the test name, so it has to be unique in the suite and made of
    // letters, digits or underscores.
    const char *name;
    std::string old;
    PatchParts patch;
    bool header;
    bool ok;
    std::string output; // when ok
    std::string log;
};

class ApplyBlockDiffTest : public ::testing::TestWithParam<ApplyCase>
{
};

TEST_P(ApplyBlockDiffTest, Outcome)
{
    const ApplyCase &c = GetParam();
    const ApplyResult r = applyDiff(bytesOf(c.old), build(c.patch), c.header);
    EXPECT_EQ(r.ok, c.ok);
    // Output is compared only on success, because the cases do not define what a failed apply
    // leaves in the sink.
    if (c.ok) {
        EXPECT_EQ(std::string(r.output.begin(), r.output.end()), c.output);
    }
    EXPECT_EQ(r.log, c.log);
}

// Builds parts without a header. The new size is passed by hand, not summed from the triples, so
// cases such as ExtraPastNewSize can declare 5 while the triple yields 4 + 2 = 6.
PatchParts patchOf(uint32_t newSize, std::vector<Triple> control, std::string diff, std::string extra,
               int method = BlockDiffUncompressed)
{
    PatchParts p;
    p.newSize = newSize;
    p.control = std::move(control);
    p.diff = bytesOf(diff);
    p.extra = bytesOf(extra);
    p.method = method;
    return p;
}

// Takes the parts by value and returns the changed copy, so it can wrap patchOf() inside a case.
// The caller supplies the checksum, which lets HeaderWrongChecksum pass the right one with its
// lowest bit flipped.
PatchParts withHeader(PatchParts p, uint32_t checksum)
{
    p.header = true;
    p.checksum = checksum;
    return p;
}

// The raw bytes replace the triples in build(), so the control list passed to patchOf() no longer
// matters unless raw is empty.
PatchParts withRawControl(PatchParts p, Bytes raw)
{
    p.rawControl = std::move(raw);
    return p;
}

uint32_t checksumOf(const std::string &s)
{
    return Checksum(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// The length is given because a string built from the literal alone would end at the first zero
// byte and be empty.
const std::string kZeros4("\0\0\0\0", 4);

// Worked values: AddWrapsModulo256 adds 0xFF + 0x02 = 0x101 and keeps 0x01. JumpSkipsOld copies
// "AB" from positions 0 and 1, moves on from 2 to 4 and copies "EF". XPastNewSize asks for 4 bytes
// where 2 are declared. In HeaderNotExpected the 'H' of the magic stands where the method byte
// belongs, so the message is about the method, not the header.
INSTANTIATE_TEST_SUITE_P(
    BlockDiff, ApplyBlockDiffTest,
    ::testing::Values(
        // Adds diff to old, then copies extra.
        ApplyCase{"AddAndCopy", "abcd", patchOf(6, {{4, 2, 0}}, std::string("\1\1\1\1", 4), "XY"), false, true,
                  "bcdeXY", ""},
        ApplyCase{"AddWrapsModulo256", "\xFF", patchOf(1, {{1, 0, 0}}, "\x02", ""), false, true, "\x01", ""},
        ApplyCase{"MethodOneBlocks", "abcd", patchOf(6, {{4, 2, 0}}, kZeros4, "XY", BlockDiffThreeLzma2Blocks), false,
                  true, "abcdXY", ""},
        ApplyCase{"MethodTwoBlock", "abcd", patchOf(6, {{4, 2, 0}}, kZeros4, "XY", BlockDiffOneLzma2Block), false, true,
                  "abcdXY", ""},
        // z = -x goes back to the start of the range just used.
        ApplyCase{"NegativeJumpRepeats", "ABCD", patchOf(8, {{4, 0, -4}, {4, 0, 0}}, kZeros4 + kZeros4, ""), false,
                  true, "ABCDABCD", ""},
        ApplyCase{"JumpSkipsOld", "ABCDEFGH", patchOf(4, {{2, 0, 2}, {2, 0, 0}}, kZeros4, ""), false, true, "ABEF", ""},
        // New size 0 reads no triple, even from a broken control stream.
        ApplyCase{"NewSizeZero", "abc", withRawControl(patchOf(0, {}, "", ""), {0x80}), false, true, "", ""},
        ApplyCase{"NewSizeZeroMethodTwo", "", patchOf(0, {}, "", "", BlockDiffOneLzma2Block), false, true, "", ""},
        ApplyCase{"LeftoverControlIgnored", "", patchOf(1, {{0, 1, 0}, {5, 5, 5}}, "", "Z"), false, true, "Z", ""},
        ApplyCase{"InvalidMethod", "abc", patchOf(0, {}, "", "", 3), false, false, "", "Invalid compression method"},
        ApplyCase{"ControlEndsEarly", "abcd", patchOf(6, {{4, 0, 0}}, kZeros4, "XY"), false, false, "",
                  "Corrupt patch reading control"},
        ApplyCase{"ControlCutInTriple", "abcd", withRawControl(patchOf(2, {}, "", "XY"), {0x00, 0x04}), false, false, "",
                  "Corrupt patch reading control"},
        ApplyCase{"ExtraPastNewSize", "abcd", patchOf(5, {{4, 2, 0}}, kZeros4, "XY"), false, false, "", "Corrupt patch"},
        ApplyCase{"OldRangePastEnd", "abc", patchOf(4, {{4, 0, 0}}, kZeros4, ""), false, false, "", ""},
        ApplyCase{"OldPositionNegative", "abcd", patchOf(4, {{0, 0, -1}, {2, 0, 0}, {2, 0, 0}}, kZeros4, ""), false,
                  false, "", ""},
        ApplyCase{"JumpPastEndThenRead", "abcd", patchOf(4, {{2, 0, 3}, {2, 0, 0}}, kZeros4, ""), false, false, "", ""},
        ApplyCase{"DiffShorterThanX", "abcd", patchOf(4, {{4, 0, 0}}, "\0\0", ""), false, false, "", ""},
        ApplyCase{"ExtraShorterThanY", "", patchOf(4, {{0, 4, 0}}, "", "XY"), false, false, "", ""},
        ApplyCase{"NegativeX", "abcd", patchOf(4, {{-1, 4, 0}}, "", "WXYZ"), false, false, "", ""},
        ApplyCase{"NegativeY", "abcd", patchOf(4, {{4, -1, 0}}, kZeros4, "XY"), false, false, "", ""},
        ApplyCase{"XPastNewSize", "abcd", patchOf(2, {{4, 0, 0}}, kZeros4, ""), false, false, "", "Corrupt patch"},
        // Header option.
        ApplyCase{"HeaderGood", "abcd", withHeader(patchOf(6, {{4, 2, 0}}, kZeros4, "XY"), checksumOf("abcdXY")), true,
                  true, "abcdXY", ""},
        ApplyCase{"HeaderEmptyOutput", "", withHeader(patchOf(0, {}, "", ""), checksumOf("")), true, true, "", ""},
        ApplyCase{"HeaderWrongChecksum", "abcd",
                  withHeader(patchOf(6, {{4, 2, 0}}, kZeros4, "XY"), checksumOf("abcdXY") ^ 1), true, false, "",
                  "crc mismatch"},
        // A patch with a header read without the option does not parse as one.
        ApplyCase{"HeaderNotExpected", "abcd", withHeader(patchOf(6, {{4, 2, 0}}, kZeros4, "XY"), 0), false, false, "",
                  "Invalid compression method"},
        ApplyCase{"HeaderMissing", "abcd", patchOf(6, {{4, 2, 0}}, kZeros4, "XY"), true, false, "",
                  "Corrupt patch header"}),
    [](const ::testing::TestParamInfo<ApplyCase> &info) { return std::string(info.param.name); });

TEST(BlockDiff, HeaderDamage)
{
    // Each damaged variant below is derived from this one valid patch. The last check applies it
    // unchanged, which shows that the failures come from the damage alone.
    const Bytes good = build(withHeader(patchOf(6, {{4, 2, 0}}, kZeros4, "XY"), checksumOf("abcdXY")));
    const Bytes old = bytesOf(std::string("abcd"));

    Bytes wrongMagic = good;
    // Index 7 is the last byte of the magic, so this fails unless all eight bytes are compared.
    wrongMagic[7] = '1';
    EXPECT_EQ(applyDiff(old, wrongMagic, true).log, "Corrupt patch header");
    EXPECT_EQ(applyDiff(old, Bytes(good.begin(), good.begin() + 5), true).log, "Corrupt patch header");
    // Magic present, checksum varint cut off.
    Bytes noCrc(good.begin(), good.begin() + 8);
    // The set top bit announces another varint byte, and the patch ends there. The magic itself is
    // intact, so the error is the checksum's own message.
    noCrc.push_back(0x80);
    EXPECT_EQ(applyDiff(old, noCrc, true).log, "Could not read crc");
    EXPECT_TRUE(applyDiff(old, good, true).ok);
}

TEST(BlockDiff, MissingMethodOrSizeFailsSilently)
{
    const Bytes old = bytesOf(std::string("abcd"));
    // The three inputs stop one step later each time: before the method byte, inside the new size,
    // and after the first of the three lengths.
    ApplyResult r = applyDiff(old, Bytes{});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, "");
    r = applyDiff(old, Bytes{0x00, 0x80});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, "");
    r = applyDiff(old, Bytes{0x00, 0x04, 0x01});
    EXPECT_FALSE(r.ok) << "lengths cut";
    EXPECT_EQ(r.log, "");
}

TEST(BlockDiff, BrokenLzma2PayloadFails)
{
    Bytes patch = build(patchOf(6, {{4, 2, 0}}, kZeros4, "XY", BlockDiffOneLzma2Block));
    // The block is the last thing in the patch, so dropping one byte cuts the compressed data and
    // leaves the method and new size readable.
    patch.pop_back();
    const ApplyResult r = applyDiff(bytesOf(std::string("abcd")), patch);
    EXPECT_FALSE(r.ok);
    // rfind with position 0 succeeds only for a prefix. The text after it is left open, so the
    // test does not depend on which status is reported.
    EXPECT_EQ(r.log.rfind("Error uncompressing data ", 0), 0u) << r.log;
}

TEST(BlockDiff, ForgedNewSizeReservesOnlyWhatThePatchCanFill)
{
    // Four gigabytes declared, two extra bytes available.
    LogCapture log;
    // The single triple uses up both extra bytes, and the control stream ends there, far short of
    // the declared 4294967280 bytes. That is why the log names the control and not the size.
    const Bytes patch = build(patchOf(0xFFFFFFF0u, {{0, 2, 0}}, "", "XY"));
    const Bytes old;
    ByteSource oldSource(old.data(), 0);
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink output;
    EXPECT_FALSE(ApplyBlockDiff(&oldSource, &patchSource, &output, false));
    // Capacity, unlike length, shows memory that was reserved but never filled, so a reservation
    // made from the declared size would show here even though the apply fails.
    EXPECT_LE(output.capacity(), 256u);
    EXPECT_EQ(log.joined(), "Corrupt patch reading control");
}

// Found by fuzzing: eleven bytes of patch whose first LZMA2 block (with invalid properties)
// declares 2.7 GiB. Run in a child with little address space to spare, where a reservation
// of that size would fail.
TEST(BlockDiff, FuzzFoundElevenBytesDoNotAskForGigabytes)
{
    // Runs only inside the child that EXPECT_EXIT starts. The address space limit holds for a
    // whole process and would hamper the remaining tests if set in the parent.
    const auto apply = [] {
        delta::testing::LimitAddressSpace(256u << 20);
        LogCapture log;
        const Bytes patch = {0x01, 0xFF, 0xFF, 0xF6, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xD2, 0x2A};
        ByteSource oldSource(nullptr, 0);
        ByteSource patchSource(patch.data(), patch.size());
        ByteSink output;
        const bool ok = ApplyBlockDiff(&oldSource, &patchSource, &output, false);
        // The result goes to stderr because that is the stream EXPECT_EXIT matches; the child's
        // variables cannot be seen from the parent.
        std::fprintf(stderr, "ok=%d log=%s\n", int(ok), log.joined().c_str());
        // The child has to exit by itself: a death test statement that returns counts as a
        // failure.
        std::exit(0);
    };
    EXPECT_EXIT(apply(), ::testing::ExitedWithCode(0), "ok=0 log=Error uncompressing data 8\n");
}

// Every prefix and every single-byte change of a patch must be handled without leaving the
// buffers (the sanitizer build checks the memory side); prefixes of a method-0 patch
// always fail because the regions come last and are all needed.
TEST(BlockDiff, TruncatedAndMutatedPatchesStayInBounds)
{
    const Bytes old = bytesOf(std::string("The quick brown fox jumps over the lazy dog"));
    const Bytes now = bytesOf(std::string("The quick brown cat jumps over the lazy dog!"));
    for (int method : {0, 1, 2}) {
        for (bool header : {false, true}) {
            const Bytes patch = makeDiff(old, now, method, header);
            // Establishes that the undamaged patch works before any damage is tried; otherwise the
            // failures expected below would prove nothing.
            ASSERT_EQ(applyDiff(old, patch, header).output, now);
            // The bound leaves out the full length, which is valid and would succeed. Cut 0 covers
            // the empty patch.
            for (size_t cut = 0; cut < patch.size(); ++cut) {
                const ApplyResult r = applyDiff(old, Bytes(patch.begin(), patch.begin() + cut), header);
                EXPECT_FALSE(r.ok) << "method " << method << " cut " << cut;
            }
            for (size_t i = 0; i < patch.size(); ++i) {
                // Flips the lowest bit, the highest bit, which in a varint marks whether another
                // byte follows, and all eight bits.
                for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                    Bytes mutated = patch;
                    mutated[i] ^= flip;
                    const ApplyResult r = applyDiff(old, mutated, header);
                    // Without a header nothing covers the content, so a changed diff or extra byte
                    // may be accepted and give different output. With a header the checksum has to
                    // catch that.
                    if (r.ok && header) {
                        EXPECT_EQ(r.output, now) << "a checked patch either fails or is right";
                    }
                }
            }
        }
    }
}

// Generator round trips -------------------------------------------------------------------

Bytes randomBytes(size_t n, std::mt19937 &rng)
{
    // The generator is taken by reference, so successive calls continue one sequence and give
    // different bytes.
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Something like a program: repeated instruction-ish patterns with embedded addresses.
Bytes programLike(size_t n, uint32_t seed)
{
    // A generator of its own makes the result depend on n and seed alone, so calls with equal
    // arguments give equal bytes.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    const char *ops[] = {"\x55\x89\xE5", "\x8B\x45\x08", "\xE8", "\xC3", "\x83\xEC\x18", "\x89\x04\x24"};
    while (out.size() < n) {
        const char *op = ops[rng() % 6];
        out.insert(out.end(), op, op + std::char_traits<char>::length(op));
        // About one pattern in three is followed by a four-byte value, lowest byte first:
        // 0x08048010 is stored as 10 80 04 08. These values break up the repeats between patterns.
        if (rng() % 3 == 0) {
            const uint32_t address = 0x08048000u + (rng() % 0x10000u);
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(address >> (8 * i)));
        }
    }
    // The loop may run past n by part of a pattern and its address; this cuts back to exactly n
    // bytes.
    out.resize(n);
    return out;
}

Bytes textLike(size_t n, uint32_t seed)
{
    // With only eight words the text is full of repeats, so many places in the old bytes match for
    // a short stretch.
    static const char *words[] = {"update ", "client ", "patch ", "the ", "version ", "file\n", "delta ", "of "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char *w = words[rng() % 8];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

// Inserts, deletes, overwrites and moves a few ranges.
Bytes edit(Bytes data, std::mt19937 &rng, int edits)
{
    for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which lets an insertion append at the end; the other
        // edits then find an empty range and change nothing. Empty data gives position 0 and
        // avoids drawing from it.
        const size_t at = data.empty() ? 0 : rng() % (data.size() + 1);
        const size_t span = 1 + rng() % 64;
        switch (rng() % 4) {
        case 0: {
            const Bytes fresh = randomBytes(span, rng);
            data.insert(data.begin() + at, fresh.begin(), fresh.end());
            break;
        }
        case 1:
            // The end is clamped to the data, so at 95 with span 20 in 100 bytes only the last
            // five go.
            data.erase(data.begin() + at, data.begin() + std::min(data.size(), at + span));
            break;
        case 2:
            for (size_t i = at; i < std::min(data.size(), at + span); ++i)
                data[i] = static_cast<uint8_t>(rng());
            break;
        default: {
            // A move takes up to 64 * 8 = 512 bytes, longer than the other edits, so that a whole
            // block reappears at another offset.
            const size_t end = std::min(data.size(), at + span * 8);
            const Bytes moved(data.begin() + at, data.begin() + end);
            data.erase(data.begin() + at, data.begin() + end);
            // Drawn after the erase, against the shortened data, so the target is a valid position
            // once the range is gone.
            const size_t to = data.empty() ? 0 : rng() % (data.size() + 1);
            data.insert(data.begin() + to, moved.begin(), moved.end());
        }
        }
    }
    return data;
}

struct Pair
{
    const char *name;
    Bytes old;
    Bytes now;
};

// Each call rebuilds the same list from fixed seeds, so separate calls can be compared. The order
// matters: the recompress test takes entry 4, Identical, by index, and the entries share one
// random sequence, so inserting one that draws from it changes those after it.
std::vector<Pair> pairs()
{
    std::mt19937 rng(99);
    const Bytes program = programLike(60000, 1);
    const Bytes text = textLike(50000, 2);
    return {
        {"BothEmpty", {}, {}},
        {"OldEmpty", {}, bytesOf(std::string("fresh bytes"))},
        {"NewEmpty", bytesOf(std::string("old bytes")), {}},
        {"TinyOneByte", {0x41}, {0x42}},
        {"Identical", program, program},
        {"Unrelated", randomBytes(5000, rng), randomBytes(7000, rng)},
        {"ProgramEdited", program, edit(program, rng, 20)},
        {"TextEdited", text, edit(text, rng, 30)},
        {"LongZeroRuns", Bytes(40000, 0), [] {
             // The old side is 40000 zeros, the new one 50000 zeros with a single 1 at 20000. Such
             // runs match at nearly every offset, a hard case for the search.
             Bytes b(50000, 0);
             b[20000] = 1;
             return b;
         }()},
    };
}

TEST(BlockDiff, RoundTripsEveryMethod)
{
    for (const Pair &p : pairs()) {
        for (int method : {0, 1, 2}) {
            for (bool header : {false, true}) {
                const Bytes patch = makeDiff(p.old, p.now, method, header);
                const ApplyResult r = applyDiff(p.old, patch, header);
                EXPECT_TRUE(r.ok) << p.name << " method " << method << " header " << header << ": " << r.log;
                EXPECT_TRUE(r.output == p.now) << p.name << " method " << method << " header " << header;
                EXPECT_EQ(r.log, "");
                // The magic must be present exactly when the header was asked for. The size test
                // comes first because some patches, such as the one for two empty inputs, can be
                // shorter than eight bytes.
                EXPECT_EQ(patch.size() >= 8 && std::string(patch.begin(), patch.begin() + 8) == "HRDIFF10", header) << p.name;
            }
        }
    }
}

// Rewriting the uncompressed diff gives byte for byte what the generator writes in the
// other methods, header or not.
TEST(BlockDiff, RecompressMatchesGenerator)
{
    for (const Pair &p : pairs()) {
        for (bool header : {false, true}) {
            const Bytes plain = makeDiff(p.old, p.now, BlockDiffUncompressed, header);
            for (int method : {0, 1, 2}) {
                // Recompressing consumes its source, so each method needs a fresh one over the
                // same bytes.
                ByteSource source(plain.data(), plain.size());
                ByteSink rewritten;
                ASSERT_TRUE(RecompressBlockDiff(&source, &rewritten, header, method)) << p.name << " " << method;
                EXPECT_TRUE(source.Empty()) << p.name;
                EXPECT_TRUE(bytesOf(rewritten) == makeDiff(p.old, p.now, method, header))
                    << p.name << " method " << method << " header " << header;
            }
        }
    }
    // Only uncompressed diffs, with the header option they were made with, are taken.
    const Bytes compressed = makeDiff(pairs()[4].old, pairs()[4].now, BlockDiffOneLzma2Block);
    const Bytes plain = makeDiff(pairs()[4].old, pairs()[4].now, BlockDiffUncompressed);
    // Three refused inputs: one already compressed, one without a header read as if it had one,
    // and one missing its last byte.
    for (const auto &input : {std::make_pair(compressed, false), std::make_pair(plain, true),
                              std::make_pair(Bytes(plain.begin(), plain.end() - 1), false)}) {
        ByteSource source(input.first.data(), input.first.size());
        ByteSink rewritten;
        EXPECT_FALSE(RecompressBlockDiff(&source, &rewritten, input.second, BlockDiffThreeLzma2Blocks));
    }
    // Created only after the refusals above, so the exact comparison sees nothing but the message
    // for method 3.
    LogCapture log;
    ByteSource source(plain.data(), plain.size());
    ByteSink rewritten;
    EXPECT_FALSE(RecompressBlockDiff(&source, &rewritten, false, 3));
    EXPECT_EQ(log.joined(), "Invalid compression method");
}

TEST(BlockDiff, GeneratedStreamLayout)
{
    const Bytes old = bytesOf(std::string("abcdefgh"));
    const Bytes now = old;
    const Bytes plain = makeDiff(old, now, BlockDiffUncompressed);
    ByteSource s(plain.data(), plain.size());
    uint8_t method;
    uint32_t newSize, controlLength, diffLength, extraLength;
    ASSERT_TRUE(s.ReadByte(&method));
    ASSERT_TRUE(s.ReadVarint(&newSize));
    ASSERT_TRUE(s.ReadVarint(&controlLength));
    ASSERT_TRUE(s.ReadVarint(&diffLength));
    ASSERT_TRUE(s.ReadVarint(&extraLength));
    EXPECT_EQ(method, 0);
    EXPECT_EQ(newSize, 8u);
    // Identical bytes: the whole new stream is one forward extension of zero diff bytes.
    EXPECT_EQ(diffLength, 8u);
    EXPECT_EQ(extraLength, 0u);
    // Nothing but the three regions may follow the five leading fields, so the lengths account for
    // every remaining byte.
    EXPECT_EQ(s.Remaining(), controlLength + diffLength + extraLength);
    // The diff region starts right after the control region. Each diff byte is the new byte minus
    // the old one, hence 0 for identical input.
    ASSERT_TRUE(s.Skip(controlLength));
    for (int i = 0; i < 8; ++i) {
        uint8_t b;
        ASSERT_TRUE(s.ReadByte(&b));
        EXPECT_EQ(b, 0);
    }

    const Bytes withHeader = makeDiff(old, now, BlockDiffOneLzma2Block, true);
    ByteSource h(withHeader.data(), withHeader.size());
    char magic[8];
    uint32_t checksum;
    ASSERT_TRUE(h.Read(magic, 8));
    EXPECT_EQ(std::string(magic, 8), "HRDIFF10");
    ASSERT_TRUE(h.ReadVarint(&checksum));
    // The checksum covers the rebuilt bytes, not the patch, so it can be checked only once the
    // output exists.
    EXPECT_EQ(checksum, Checksum(now.data(), now.size()));
    ASSERT_TRUE(h.ReadByte(&method));
    EXPECT_EQ(method, 2);
}

TEST(BlockDiff, SmallEditsMakeSmallPatches)
{
    std::mt19937 rng(5);
    const Bytes program = programLike(200000, 3);
    // edit() works on its own copy, so program stays unchanged as the old side of both diffs.
    const Bytes edited = edit(program, rng, 10);
    const Bytes patch = makeDiff(program, edited, BlockDiffOneLzma2Block);
    EXPECT_LT(patch.size(), 2000u) << "ten small edits of 200 KB";
    const Bytes same = makeDiff(program, program, BlockDiffOneLzma2Block);
    EXPECT_LT(same.size(), 200u);
}

TEST(BlockDiff, GeneratorRejectsUnknownMethod)
{
    LogCapture log;
    const Bytes data = bytesOf(std::string("x"));
    // Two sources over the same bytes, because each keeps its own reading position.
    ByteSource a(data.data(), data.size()), b(data.data(), data.size());
    ByteSink patch;
    EXPECT_FALSE(GenerateBlockDiff(&a, &b, &patch, false, 3));
    EXPECT_EQ(log.joined(), "Invalid compression method");
}

// Property: random bases, random edits, every method; the patch always rebuilds the new
// bytes exactly.
TEST(BlockDiff, RandomEditsRoundTrip)
{
    std::mt19937 rng(20260101);
    for (int round = 0; round < 60; ++round) {
        const size_t size = rng() % 20000;
        Bytes old;
        // round % 3 picks the base here and the method below, so program-like data runs with
        // method 0, text with 1 and random bytes with 2. Together with the parity of round for the
        // header this gives six combinations, ten rounds each.
        switch (round % 3) {
        case 0:
            old = programLike(size, static_cast<uint32_t>(rng()));
            break;
        case 1:
            old = textLike(size, static_cast<uint32_t>(rng()));
            break;
        default:
            old = randomBytes(size, rng);
        }
        const Bytes now = edit(old, rng, 1 + static_cast<int>(rng() % 40));
        const int method = round % 3;
        const bool header = round % 2 == 0;
        const Bytes patch = makeDiff(old, now, method, header);
        const ApplyResult r = applyDiff(old, patch, header);
        // Stops at the first bad round. The rounds share one random sequence, so repeating a round
        // means running those before it too.
        ASSERT_TRUE(r.ok) << "round " << round << ": " << r.log;
        ASSERT_TRUE(r.output == now) << "round " << round;
    }
}

} // namespace

// New bytes found whole at the end of the old ones (an element reassembled after the base):
// the diff written without a scan is the scan's own, and applies.
TEST(BlockDiff, CopyDiffIsTheScansOwn)
{
    for (size_t prefix : {size_t(1), size_t(5000)}) {
        for (size_t n : {size_t(20000), size_t(60000)}) {
            const Bytes now = programLike(n, uint32_t(prefix + n));
            // The old bytes become prefix bytes of text followed by the whole of now, so the copy
            // starts at offset prefix and ends with the old data.
            Bytes old = textLike(prefix, 7);
            old.insert(old.end(), now.begin(), now.end());
            ByteSink copy;
            ASSERT_TRUE(WriteCopyBlockDiff(old.size(), prefix, n, &copy));
            EXPECT_TRUE(bytesOf(copy) == makeDiff(old, now, BlockDiffUncompressed)) << prefix << " " << n;
            const ApplyResult r = applyDiff(old, bytesOf(copy));
            EXPECT_TRUE(r.ok && r.output == now) << prefix << " " << n;
        }
    }
    ByteSink refused;
    // The range must lie within the old bytes: 60 + 41 = 101 exceeds 100. In the next line the
    // offset 101 is itself past the end, which is refused even for a length of 0.
    EXPECT_FALSE(WriteCopyBlockDiff(100, 60, 41, &refused));
    EXPECT_FALSE(WriteCopyBlockDiff(100, 101, 0, &refused));
}

namespace {

// The extra region's length of an uncompressed diff without header.
uint32_t extraLength(const Bytes &diff)
{
    ByteSource source(diff.data(), diff.size());
    uint8_t method = 0xFF;
    uint32_t size = 0, control = 0, diffLength = 0, extra = UINT32_MAX;
    EXPECT_TRUE(source.ReadByte(&method) && source.ReadVarint(&size) && source.ReadVarint(&control) &&
                source.ReadVarint(&diffLength) && source.ReadVarint(&extra));
    EXPECT_EQ(method, BlockDiffUncompressed);
    return extra;
}

} // namespace

// A prediction holding the new file's elements after the base, diffed with only the base
// sorted and the elements read from another buffer: the elements are found through their
// known matches (no byte of them goes to the extra region, though the base does not hold
// them), the rest through the base, and the diff applies to the whole prediction. A known
// match that does not hold costs bytes, not correctness; with none the diff still applies;
// known matches out of order are refused.
TEST(BlockDiff, KnownMatchesSortOnlyTheBase)
{
    std::mt19937 rng(77);
    const Bytes base = textLike(30000, 3);
    const Bytes first = programLike(20000, 11), second = programLike(9000, 12);
    Bytes elements = first;
    elements.insert(elements.end(), second.begin(), second.end());
    Bytes prediction = base;
    prediction.insert(prediction.end(), elements.begin(), elements.end());
    const Bytes head = edit(Bytes(base.begin(), base.begin() + 4000), rng, 5);
    const Bytes middle = edit(Bytes(base.begin() + 9000, base.begin() + 15000), rng, 5);
    const Bytes tail = edit(Bytes(base.end() - 3000, base.end()), rng, 5);

    struct Case
    {
        const char *name;
        std::vector<const Bytes *> parts; // of the new file
        std::vector<KnownMatch> known;
        enum { Whole, Missed, Absent } elements;
    };
    const uint64_t b = base.size(), f = first.size(), s = second.size(), h = head.size(), m = middle.size();
    const std::vector<Case> cases = {
        {"first element, then the base's end", {&first, &tail}, {{0, f, b}}, Case::Whole},
        {"both between edited base parts",
         {&head, &first, &middle, &second, &tail},
         {{h, h + f, b}, {h + f + m, h + f + m + s, b + f}},
         Case::Whole},
        {"a known match that does not hold", {&head, &first}, {{h, h + f, b + f}}, Case::Missed},
        {"no element, no known match", {&head, &middle}, {}, Case::Absent},
    };
    for (const Case &c : cases) {
        Bytes now, gaps;
        for (const Bytes *part : c.parts) {
            now.insert(now.end(), part->begin(), part->end());
            if (part != &first && part != &second)
                gaps.insert(gaps.end(), part->begin(), part->end());
        }
        ByteSource newSource(now.data(), now.size());
        ByteSink diff;
        ASSERT_TRUE(GenerateBlockDiffWithKnownMatches(base.data(), base.size(), elements.data(), elements.size(),
                                                      &newSource, c.known, &diff, BlockDiffUncompressed))
            << c.name;
        EXPECT_TRUE(newSource.Empty()) << c.name;
        const ApplyResult r = applyDiff(prediction, bytesOf(diff));
        EXPECT_TRUE(r.ok && r.output == now) << c.name;
        if (c.elements == Case::Whole) {
            EXPECT_LE(extraLength(bytesOf(diff)), gaps.size()) << c.name;
        } else if (c.elements == Case::Missed) {
            EXPECT_GT(extraLength(bytesOf(diff)), gaps.size()) << c.name << ": nothing else finds the element";
        }
    }

    const Bytes now = first;
    for (const std::vector<KnownMatch> &known :
         {std::vector<KnownMatch>{{100, 50, b}}, std::vector<KnownMatch>{{0, 100, b}, {50, 200, b}}}) {
        ByteSource newSource(now.data(), now.size());
        ByteSink refused;
        EXPECT_FALSE(GenerateBlockDiffWithKnownMatches(base.data(), base.size(), elements.data(), elements.size(),
                                                       &newSource, known, &refused, 0));
    }
}

// Two diffs that search the same old bytes, on two threads, sort them once between them and
// write what each writes alone; a diff that searches another length sorts its own.
TEST(BlockDiff, SharedSortGivesTheDiffsOwnBytes)
{
    std::mt19937 rng(5);
    const Bytes old = programLike(40000, 21);
    const Bytes first = edit(old, rng, 20), second = edit(old, rng, 30);
    const auto alone = [&old](const Bytes &now, size_t searched, SharedSuffixSort *shared) {
        ByteSource newSource(now.data(), now.size());
        ByteSink diff;
        EXPECT_TRUE(GenerateBlockDiffWithKnownMatches(old.data(), searched, old.data() + searched,
                                                      old.size() - searched, &newSource, {}, &diff,
                                                      BlockDiffUncompressed, shared));
        return bytesOf(diff);
    };
    const Bytes firstAlone = makeDiff(old, first, BlockDiffUncompressed);
    const Bytes secondAlone = alone(second, old.size(), nullptr);
    const Bytes shorter = alone(second, old.size() / 2, nullptr);
    for (int round = 0; round < 3; ++round) {
        SharedSuffixSort shared(3);
        Bytes firstShared, secondShared, shorterShared;
        std::thread other([&] {
            ByteSource oldSource(old.data(), old.size()), newSource(first.data(), first.size());
            ByteSink diff;
            EXPECT_TRUE(GenerateBlockDiff(&oldSource, &newSource, &diff, false, BlockDiffUncompressed, Lzma2Normal,
                                          &shared));
            firstShared = bytesOf(diff);
            shared.Release();
        });
        secondShared = alone(second, old.size(), &shared);
        shared.Release();
        other.join();
        shorterShared = alone(second, old.size() / 2, &shared);
        shared.Release();
        EXPECT_TRUE(firstShared == firstAlone) << round;
        EXPECT_TRUE(secondShared == secondAlone) << round;
        EXPECT_TRUE(shorterShared == shorter) << round;
    }
}

// Waiting for a shared sort to go: not for a user that has not taken it (it may never), and
// until the last one that took it lets it go.
TEST(BlockDiff, SharedSortWaitsOnlyForItsTakers)
{
    const Bytes old = programLike(20000, 8), now = programLike(20000, 9);
    const auto take = [&](SharedSuffixSort *shared) {
        ByteSource oldSource(old.data(), old.size()), newSource(now.data(), now.size());
        ByteSink diff;
        EXPECT_TRUE(GenerateBlockDiff(&oldSource, &newSource, &diff, false, BlockDiffUncompressed, Lzma2Normal, shared));
    };
    {
        SharedSuffixSort alone(2);
        take(&alone);
        alone.Release();
        alone.WaitWhileInUse(); // the other user never took it: no wait
        alone.Release();
    }
    SharedSuffixSort shared(2);
    take(&shared);
    take(&shared);
    shared.Release();
    std::atomic<bool> waited(false);
    std::thread waiter([&] {
        shared.WaitWhileInUse();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited) << "one taker still holds it";
    shared.Release();
    waiter.join();
    EXPECT_TRUE(waited);
}

// Old bytes in two parts read as the one they join to, wherever they are split.
TEST(BlockDiff, SplitOldReadsAsOne)
{
    for (const Pair &p : pairs()) {
        const Bytes patch = makeDiff(p.old, p.now, BlockDiffThreeLzma2Blocks);
        for (size_t split : {size_t(0), size_t(1), p.old.size() / 3, p.old.size() / 2 + 7, p.old.size()}) {
            // For short old bytes half plus 7 can lie beyond the end: one byte gives 0 + 7 = 7.
            // Such a split would make the second length wrap around, so it is skipped.
            if (split > p.old.size())
                continue;
            ByteSource patchSource(patch.data(), patch.size());
            ByteSink output;
            ASSERT_TRUE(ApplyBlockDiff(p.old.data(), split, p.old.data() + split, p.old.size() - split, &patchSource,
                                       &output, false))
                << p.name << " split " << split;
            EXPECT_TRUE(bytesOf(output) == p.now) << p.name << " split " << split;
        }
    }
}

// The new bytes in pieces, from old bytes split at 'split'.
ApplyResult applyInPieces(const Bytes &old, size_t split, const Bytes &patch, size_t *pieces = nullptr)
{
    // Counterpart of applyDiff() for the apply in pieces. Pieces handed over before a failure stay
    // in output, so a failed result may hold a partial one.
    LogCapture log;
    ByteSource patchSource(patch.data(), patch.size());
    Bytes output;
    size_t count = 0;
    const bool ok = ApplyBlockDiffInPieces(old.data(), split, old.data() + split, old.size() - split, &patchSource,
                                           [&](const uint8_t *bytes, size_t n) {
                                               // Copies the piece at once, so nothing here relies
                                               // on the pointer staying valid after the handler
                                               // returns. Returning true asks for the next piece.
                                               output.insert(output.end(), bytes, bytes + n);
                                               ++count;
                                               return true;
                                           });
    if (pieces)
        *pieces = count;
    return {ok, output, log.joined()};
}

// In pieces, a diff rebuilds what the whole-output apply does, in every method and wherever
// the old bytes are split; a large one comes in several pieces.
TEST(BlockDiff, InPiecesRebuildsTheSame)
{
    std::vector<Pair> all = pairs();
    // Two programs from different seeds, both above 2 MiB, so the output is large enough to need
    // several pieces.
    all.push_back({"Large", programLike(2200000, 11), programLike(2300000, 12)});
    for (const Pair &p : all) {
        for (int method : {0, 1, 2}) {
            // The name is a plain char pointer; wrapping the literal in std::string compares the
            // text instead of the addresses. Large runs in one method only.
            if (p.name == std::string("Large") && method != BlockDiffThreeLzma2Blocks)
                continue;
            const Bytes patch = makeDiff(p.old, p.now, method);
            for (size_t split : {size_t(0), p.old.size() / 2, p.old.size()}) {
                size_t pieces = 0;
                const ApplyResult r = applyInPieces(p.old, split, patch, &pieces);
                EXPECT_TRUE(r.ok) << p.name << " method " << method << ": " << r.log;
                EXPECT_TRUE(r.output == p.now) << p.name << " method " << method << " split " << split;
                // 2u << 20 is 2097152. Of the pairs here only Large, with 2300000 new bytes,
                // exceeds it; smaller outputs may come in any number of pieces.
                if (p.now.size() > (2u << 20)) {
                    EXPECT_GT(pieces, 1u) << p.name;
                }
            }
        }
    }
}

// Damaged patches fail in pieces without leaving the buffers; where the whole-output apply
// accepts one, so does the apply in pieces, with the same bytes. The handler can stop it.
TEST(BlockDiff, InPiecesFailsAsTheWholeApplyDoes)
{
    const Bytes old = bytesOf(std::string("The quick brown fox jumps over the lazy dog"));
    const Bytes now = bytesOf(std::string("The quick brown cat jumps over the lazy dog!"));
    for (int method : {0, 1, 2}) {
        const Bytes patch = makeDiff(old, now, method);
        for (size_t cut = 0; cut < patch.size(); ++cut)
            EXPECT_FALSE(applyInPieces(old, 10, Bytes(patch.begin(), patch.begin() + cut)).ok)
                << "method " << method << " cut " << cut;
        for (size_t i = 0; i < patch.size(); ++i) {
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes mutated = patch;
                mutated[i] ^= flip;
                const ApplyResult whole = applyDiff(old, mutated);
                const ApplyResult pieces = applyInPieces(old, 10, mutated);
                // Checked in one direction only: what the whole apply accepts, the apply in pieces
                // must accept with equal bytes. Nothing is required of it here when the whole
                // apply fails.
                if (whole.ok) {
                    EXPECT_TRUE(pieces.ok && pieces.output == whole.output) << "method " << method << " at " << i;
                }
            }
        }
        // The patch is valid, so the failure can only come from the handler returning false. The
        // old bytes lie wholly in the first part, with a null second part of length 0.
        ByteSource source(patch.data(), patch.size());
        EXPECT_FALSE(ApplyBlockDiffInPieces(old.data(), old.size(), nullptr, 0, &source,
                                            [](const uint8_t *, size_t) { return false; }));
    }
}

// Any number of triples without diff bytes is taken in a loop, not one call deeper each.
TEST(BlockDiff, InPiecesTakesManyEmptyTriples)
{
    for (int method : {0, 1}) {
        PatchParts parts;
        parts.method = method;
        parts.newSize = 2;
        // Two million entries that produce no output and leave the old position where it is; one
        // call level for each would exhaust a usual stack.
        parts.control.assign(2000000, Triple{0, 0, 0});
        // The two productive triples come last: the first copies "A" from extra, the second adds
        // the diff byte 1 to the old "x" (0x78 + 1 = 0x79) and gives "y". Together they fill the
        // declared size of 2.
        parts.control.push_back(Triple{0, 1, 0});
        parts.control.push_back(Triple{1, 0, 0});
        parts.diff = {1};
        parts.extra = bytesOf(std::string("A"));
        const Bytes patch = build(parts);
        const Bytes old = bytesOf(std::string("x"));
        const ApplyResult pieces = applyInPieces(old, 1, patch);
        EXPECT_TRUE(pieces.ok) << "method " << method << ": " << pieces.log;
        EXPECT_EQ(pieces.output, bytesOf(std::string("Ay"))) << "method " << method;
        EXPECT_EQ(applyDiff(old, patch).output, pieces.output) << "method " << method;
    }
}
