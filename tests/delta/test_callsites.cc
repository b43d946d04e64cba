// The second revision's form of an exception table's call sites: values that give the same
// bytes back, refused for bytes they could not give back, and assembled only by the second
// revision.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/callsites.h"
#include "delta/executable/encodedprogram.h"

namespace delta {
namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<uint32_t>;

Values AsVector(const NoThrowVector<uint32_t> &values)
{
    return Values(values.begin(), values.end());
}

struct EncodeCase
{
    const char *name;
    Bytes table;
    bool encodes;
    Values values; // when it encodes
};

TEST(CallSites, EncodeGivesValuesThatDecodeToTheSameBytes)
{
    const EncodeCase cases[] = {
        // start 2 length 3 pad 10 action 0, then start 6 (1 past the end before) length 2,
        // no pad, action 1; then start 8, length 1, pad 9 (one before the last pad).
        {"three records", {2, 3, 10, 0, 6, 2, 0, 1, 8, 1, 9, 0}, true, {3, 4, 3, 21, 0, 2, 2, 0, 1, 0, 1, 2, 0}},
        // A start before the end of the record before: a negative difference.
        {"overlapping records", {4, 4, 0, 0, 2, 1, 0, 0}, true, {2, 8, 4, 0, 0, 11, 1, 0, 0}},
        {"multi-byte values", {0x80, 0x01, 0xFF, 0x7F, 0x81, 0x80, 0x01, 0x05}, true,
         {1, 256, 16383, 2 * 16385 + 1, 5}},
        {"nothing", {}, true, {0}},
        {"a record cut short", {2, 3, 10}, false, {}},
        {"a value longer than it needs", {0x82, 0x00, 3, 10, 0}, false, {}},
        {"a value of 2^31", {0x80, 0x80, 0x80, 0x80, 0x08, 1, 0, 0}, false, {}},
        {"a record ending at 2^31", {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 1, 0, 0}, false, {}},
        {"a value of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 0, 0}, false, {}},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        NoThrowVector<uint32_t> values;
        ASSERT_EQ(EncodeCallSites(ImageView(c.table.data(), c.table.size()), &values), c.encodes);
        if (!c.encodes)
            continue;
        EXPECT_EQ(AsVector(values), c.values);
        ByteSink out;
        uint32_t at = 0, written = 0;
        ASSERT_TRUE(DecodeCallSites(values, &at, &out, &written));
        EXPECT_EQ(at, values.size());
        EXPECT_EQ(written, c.table.size());
        EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), c.table);
    }
}

TEST(CallSites, DecodeRefusesValuesOutsideTheFields)
{
    struct Case
    {
        const char *name;
        Values values;
        uint32_t at;
    };
    const Case cases[] = {
        {"no count", {}, 0},
        {"past the values", {0}, 1},
        {"fewer records than counted", {2, 0, 1, 0, 0}, 0},
        {"a start before 0", {1, 1, 1, 0, 0}, 0},
        {"a length of 2^31", {1, 0, 0x80000000u, 0, 0}, 0},
        {"a landing pad before 0", {1, 0, 1, 2, 0}, 0},
        {"a count that would overflow", {0xFFFFFFFFu, 0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NoThrowVector<uint32_t> values;
        for (uint32_t v : c.values)
            ASSERT_TRUE(values.push_back(v));
        ByteSink out;
        uint32_t at = c.at, written = 0;
        EXPECT_FALSE(DecodeCallSites(values, &at, &out, &written));
        EXPECT_EQ(at, c.at) << "the position moves only past a table read whole";
    }
}

TEST(CallSites, OnlyTheSecondRevisionAssemblesThem)
{
    for (int revision : {1, 2}) {
        SCOPED_TRACE(revision);
        EncodedProgram program;
        program.m_Revision = revision;
        // Literal bytes, the table of one record, literal bytes: copy counts and the table's
        // values share one stream, in the order of their ops.
        for (uint32_t op : {OP_ORIGIN, OP_COPY, OP_CALLSITES, OP_COPY})
            ASSERT_TRUE(program.m_Ops.push_back(op));
        ASSERT_TRUE(program.m_Origins.push_back(0x100));
        for (uint32_t v : {2u, 1u, 4u, 3u, 21u, 0u, 2u})
            ASSERT_TRUE(program.m_CopyCounts.push_back(v));
        ASSERT_TRUE(program.m_CopyBytes.Write(Bytes{0xAA, 0xBB, 0xCC, 0xDD}.data(), 4));
        ByteSink image;
        const int status = AssembleImage(&program, &image);
        if (revision == 1) {
            EXPECT_EQ(status, STATUS_ASSEMBLY_FAILED);
            continue;
        }
        ASSERT_EQ(status, STATUS_OK);
        EXPECT_EQ(Bytes(image.data(), image.data() + image.length()), (Bytes {0xAA, 0xBB, 2, 3, 10, 0, 0xCC, 0xDD}));
    }
}

} // namespace
} // namespace delta
