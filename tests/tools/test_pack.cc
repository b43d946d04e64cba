// hrw-tool pack and unpack as programs: round trips, what they print, their exit status, and
// that a failed unpack never leaves an output behind.
#include <gtest/gtest.h>

#include <string>

#include "tooltest.h"

namespace {

class PackTest : public ToolTest
{
protected:
    static std::string Fixture(const std::string &name) { return std::string(HRW_DELTA_FIXTURES) + "/" + name; }

    // The directive of a packed file: the third varint, one byte for the values in use.
    int directive(const std::string &name)
    {
        const std::string packed = read(path(name));
        // Magic (4 bytes), then the checksum varint.
        size_t at = 4;
        while (at < packed.size() && (uint8_t(packed[at]) & 0x80))
            ++at;
        return at + 1 < packed.size() ? uint8_t(packed[at + 1]) : -1;
    }
};

TEST_F(PackTest, Help)
{
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(m_Out.find("  pack "), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("  unpack "), std::string::npos) << m_Out;
    EXPECT_EQ(run("pack --help"), 0);
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool pack [--preprocess] IN OUT\n", 0), 0u) << m_Out;
    EXPECT_EQ(run("unpack --help"), 0);
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool unpack IN OUT\n", 0), 0u) << m_Out;
}

struct RoundTripCase
{
    const char *name;
    const char *fixture; // relative to the fixtures, or absolute; "" for a text file
    const char *options;
    int directive;
    const char *messages; // what stderr must contain ("" for nothing at all)
};

void PrintTo(const RoundTripCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackRoundTripTest : public PackTest, public ::testing::WithParamInterface<RoundTripCase>
{ };

TEST_P(PackRoundTripTest, UnpacksToTheInput)
{
    const RoundTripCase &c = GetParam();
    const std::string fixture = *c.fixture == '/' ? std::string(c.fixture) : Fixture(c.fixture);
    std::string input = *c.fixture ? read(fixture) : std::string(3000, 'x') + "text";
    if (*c.fixture == '/' && input.empty())
        GTEST_SKIP() << c.fixture << " is not on this machine";
    ASSERT_FALSE(input.empty());
    if (std::string(c.name) == "BrokenElf") {
        // Section 14's size runs past the end of the file: recognised, not disassembled.
        const uint32_t shoff = uint8_t(input[32]) | uint8_t(input[33]) << 8 | uint8_t(input[34]) << 16;
        input[shoff + 40 * 14 + 20 + 3] = 0x7F;
    }
    write("in", input);
    ASSERT_EQ(run(std::string("pack ") + c.options + " " + q("in") + " " + q("packed")), 0) << m_Err;
    EXPECT_EQ(m_Out, "");
    if (*c.messages) {
        EXPECT_NE(m_Err.find(c.messages), std::string::npos) << m_Err;
    } else {
        EXPECT_EQ(m_Err, "");
    }
    EXPECT_EQ(directive("packed"), c.directive);
    // With --preprocess the smaller container is kept.
    ASSERT_EQ(run("pack " + q("in") + " " + q("plain")), 0) << m_Err;
    EXPECT_LE(read(path("packed")).size(), read(path("plain")).size());
    ASSERT_EQ(run("unpack " + q("packed") + " " + q("out")), 0) << m_Err;
    EXPECT_EQ(m_Out + m_Err, "");
    EXPECT_TRUE(read(path("out")) == input);
}

INSTANTIATE_TEST_SUITE_P(Tools, PackRoundTripTest,
    ::testing::Values(RoundTripCase{"TextPlain", "", "", 1, ""},
        RoundTripCase{"TextPreprocessed", "", "--preprocess", 1, ""},
        RoundTripCase{"ElfPlain", "elf/x64_pie", "", 1, ""},
        // The fixtures are so small that their encoded programs' tables outweigh the gain.
        RoundTripCase{"SmallElfPacksPlain", "elf/x64_pie", "--preprocess", 1, ""},
        RoundTripCase{"SmallArmPacksPlain", "elf/arm_thumb_pie", "--preprocess", 1, ""},
        RoundTripCase{"SmallPePacksPlain", "pe/pe32.exe", "--preprocess", 1, ""},
        RoundTripCase{"MachineBinaryPreprocessed", "/bin/ls", "--preprocess", 2, ""},
        RoundTripCase{"BrokenElf", "elf/x86_pie", "--preprocess", 1,
            "hrw-tool: could not parse file\nhrw-tool: falling back to default compression\n"}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return std::string(info.param.name); });

TEST_F(PackTest, EmptyFileAndOutputOverInput)
{
    write("empty", "");
    ASSERT_EQ(run("pack --preprocess " + q("empty") + " " + q("packed")), 0) << m_Err;
    ASSERT_EQ(run("unpack " + q("packed") + " " + q("out")), 0) << m_Err;
    EXPECT_TRUE(exists("out"));
    EXPECT_EQ(read(path("out")), "");

    // The output may name the input: it is replaced only at the end.
    write("file", "content of the file");
    ASSERT_EQ(run("pack " + q("file") + " " + q("file")), 0) << m_Err;
    ASSERT_EQ(run("unpack " + q("file") + " " + q("file")), 0) << m_Err;
    EXPECT_EQ(read(path("file")), "content of the file");
}

struct FailureCase
{
    const char *name;
    std::string arguments; // ORIGINAL, PACKED, BAD, OUT, MISSING are replaced by paths
    int status;
    std::string message;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class PackFailureTest : public PackTest, public ::testing::WithParamInterface<FailureCase>
{ };

// A failure exits non-zero with a message and leaves OUT as it was: absent, or unchanged.
TEST_P(PackFailureTest, ExitsNonZeroAndWritesNothing)
{
    write("original", "some content to pack, some content to pack");
    ASSERT_EQ(run("pack " + q("original") + " " + q("packed")), 0) << m_Err;
    std::string bad = read(path("packed"));
    bad[4] ^= 1; // the stored checksum
    write("bad", bad);

    const std::string arguments = withPaths(GetParam().arguments, {"ORIGINAL", "PACKED", "BAD", "OUT", "MISSING"});
    for (bool existing : {false, true}) {
        if (existing) {
            write("out", "kept");
        }
        EXPECT_EQ(run(arguments), GetParam().status) << arguments;
        EXPECT_NE(m_Err.find(GetParam().message), std::string::npos) << m_Err;
        if (existing) {
            EXPECT_EQ(read(path("out")), "kept");
        } else {
            EXPECT_FALSE(exists("out"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, PackFailureTest,
    ::testing::Values(FailureCase{"PackMissingInput", "pack MISSING OUT", 1, "hrw-tool pack: cannot read '"},
        FailureCase{"UnpackMissingInput", "unpack MISSING OUT", 1, "No such file or directory"},
        FailureCase{"UnpackDirectory", "unpack / OUT", 1, "not a regular file"},
        FailureCase{"NotAPackedFile", "unpack ORIGINAL OUT", 1,
            "hrw-tool: not lzma file\nhrw-tool unpack: '"},
        FailureCase{"ChangedChecksum", "unpack BAD OUT", 1, "hrw-tool: crc mismatch\n"},
        FailureCase{"UnpackIntoMissingDirectory", "unpack PACKED MISSING/OUT", 1, "hrw-tool unpack: cannot write '"},
        FailureCase{"PackIntoMissingDirectory", "pack ORIGINAL MISSING/OUT", 1, "hrw-tool pack: cannot write '"},
        FailureCase{"PackTooFewArguments", "pack ORIGINAL", 2, "hrw-tool pack: expected IN OUT"},
        FailureCase{"UnpackTooManyArguments", "unpack PACKED OUT ORIGINAL", 2, "hrw-tool unpack: expected IN OUT"},
        FailureCase{"UnpackHasNoPreprocess", "unpack --preprocess PACKED OUT", 2, "unknown option '--preprocess'"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
