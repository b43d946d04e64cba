#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>

#include "tooltest.h"

namespace {

class PatchToolTest : public ToolTest
{
protected:
    // make-patch OLD NEW, then apply-patch OLD to a fresh file; true when it rebuilt NEW.
    void roundTrip(const std::string &oldContent, const std::string &newContent, size_t maxPatch)
    {
        write("old", oldContent);
        write("new", newContent);
        ASSERT_EQ(run("make-patch " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
        EXPECT_EQ(m_Err, "");
        ASSERT_EQ(run("apply-patch " + q("old") + " " + q("patch") + " " + q("out")), 0) << m_Err;
        EXPECT_EQ(m_Err, "");
        EXPECT_TRUE(read(path("out")) == newContent);
        EXPECT_LE(read(path("patch")).size(), maxPatch);
    }
};

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

// Changes a few bytes every 'step' bytes and inserts a run in the middle.
std::string modified(std::string s, size_t step)
{
    for (size_t i = step / 2; i < s.size(); i += step)
        s[i] = char(s[i] ^ 0x5A);
    s.insert(s.size() / 2, "a run of inserted bytes");
    return s;
}

TEST_F(PatchToolTest, Help)
{
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(m_Out.find("make-patch"), std::string::npos);
    EXPECT_NE(m_Out.find("apply-patch"), std::string::npos);
    EXPECT_EQ(run("make-patch --help"), 0);
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool make-patch [--format 1|2] OLD NEW PATCH\n", 0), 0u) << m_Out;
    EXPECT_EQ(run("apply-patch --help"), 0);
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool apply-patch OLD PATCH NEW\n", 0), 0u) << m_Out;
}

struct RoundTripCase
{
    const char *name;
    std::string oldContent;
    std::string newContent;
    size_t maxPatch;
};

class PatchRoundTripTest : public PatchToolTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(PatchRoundTripTest, RebuildsNew)
{
    roundTrip(GetParam().oldContent, GetParam().newContent, GetParam().maxPatch);
}

std::vector<RoundTripCase> roundTripCases()
{
    const std::string text = sample(40000, 1);
    return {
        {"BothEmpty", "", "", 64},
        {"EmptyToTiny", "", "x", 64},
        {"TinyToEmpty", "x", "", 64},
        {"Tiny", "a", "b", 64},
        {"Identical", text, text, 200},
        {"TextEdited", text, modified(text, 4000), 1000},
        {"Unrelated", randomBytes(20000, 2), randomBytes(25000, 3), 25000 + 256},
    };
}

INSTANTIATE_TEST_SUITE_P(Tools, PatchRoundTripTest, ::testing::ValuesIn(roundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) {
                             return std::string(info.param.name);
                         });

// Two builds of one program (the same source as an executable and as a position-independent
// executable).
TEST_F(PatchToolTest, TwoBuildsOfAProgram)
{
    const std::string exe = read(std::string(HRW_DELTA_FIXTURES) + "/elf/x86_exe");
    const std::string pie = read(std::string(HRW_DELTA_FIXTURES) + "/elf/x86_pie");
    ASSERT_FALSE(exe.empty());
    ASSERT_FALSE(pie.empty());
    roundTrip(exe, pie, pie.size() / 2);
}

// A real program of this machine, hrw-tool itself, and a modified copy: the patch is a
// small fraction of the file.
TEST_F(PatchToolTest, SystemProgramAndModifiedCopy)
{
    const std::string program = read(HRW_TOOL_PATH);
    ASSERT_GT(program.size(), 100000u);
    roundTrip(program, modified(program, 50000), program.size() / 50);
}

TEST_F(PatchToolTest, NewMayReplaceOld)
{
    write("old", sample(3000, 4));
    write("new", modified(sample(3000, 4), 700));
    ASSERT_EQ(run("make-patch " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    ASSERT_EQ(run("apply-patch " + q("old") + " " + q("patch") + " " + q("old")), 0) << m_Err;
    EXPECT_EQ(read(path("old")), read(path("new")));
}

// The version field, the second varint of a patch (magic C3 DE D5 03 first).
std::string versionBytes(const std::string &patch)
{
    size_t at = 0;
    while (at < patch.size() && (uint8_t(patch[at]) & 0x80))
        ++at;
    size_t end = at + 1;
    while (end < patch.size() && (uint8_t(patch[end]) & 0x80))
        ++end;
    return end < patch.size() ? patch.substr(at + 1, end - at) : std::string();
}

struct FormatCase
{
    const char *name;
    const char *option; // before OLD
    std::string version; // the version varint's bytes
};

class PatchFormatTest : public PatchToolTest, public ::testing::WithParamInterface<FormatCase>
{
};

// make-patch writes the newest format unless told otherwise, and apply-patch reads each.
TEST_P(PatchFormatTest, WritesTheFormatAndAppliesIt)
{
    const std::string exe = read(std::string(HRW_DELTA_FIXTURES) + "/elf/x86_exe");
    const std::string pie = read(std::string(HRW_DELTA_FIXTURES) + "/elf/x86_pie");
    ASSERT_FALSE(exe.empty());
    write("old", exe);
    write("new", pie);
    ASSERT_EQ(run(std::string("make-patch ") + GetParam().option + q("old") + " " + q("new") + " " + q("patch")), 0)
        << m_Err;
    EXPECT_EQ(versionBytes(read(path("patch"))), GetParam().version);
    ASSERT_EQ(run("apply-patch " + q("old") + " " + q("patch") + " " + q("out")), 0) << m_Err;
    EXPECT_TRUE(read(path("out")) == pie);
}

INSTANTIATE_TEST_SUITE_P(Tools, PatchFormatTest,
                         ::testing::Values(FormatCase{"Default", "", std::string("\x02")},
                                           FormatCase{"Two", "--format 2 ", std::string("\x02")},
                                           FormatCase{"One", "--format 1 ", std::string("\x88\xB7\xCB\x09")}),
                         [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

struct FailureCase
{
    const char *name;
    std::string arguments; // OLD, NEW, PATCH, OTHER, MISSING, OUT, DIR are replaced by paths
    int status;
    std::string message;
};

class PatchFailureTest : public PatchToolTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(PatchFailureTest, ExitsNonZeroAndWritesNothing)
{
    write("old", sample(5000, 5));
    write("new", sample(5000, 6));
    write("other", sample(5000, 7));
    ASSERT_EQ(run("make-patch " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);

    const std::string arguments =
        withPaths(GetParam().arguments, {"OLD", "NEW", "PATCH", "OTHER", "MISSING", "OUT", "DIR"});
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_NE(m_Err.find(GetParam().message), std::string::npos) << m_Err;
    EXPECT_FALSE(exists("out")) << "nothing is written on failure";
    EXPECT_FALSE(exists("missing"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PatchFailureTest,
    ::testing::Values(
        FailureCase{"WrongOld", "apply-patch OTHER PATCH OUT", 1,
                    "hrw-tool apply-patch: could not apply '" /* paths */},
        FailureCase{"WrongOldStatus", "apply-patch OTHER PATCH OUT", 1, ": status 8 (STATUS_BAD_CHECKSUM)\n"},
        FailureCase{"NotAPatch", "apply-patch OLD NEW OUT", 1, ": status 5 (STATUS_BAD_MAGIC)\n"},
        FailureCase{"MissingPatch", "apply-patch OLD MISSING OUT", 1, ": status 3 (STATUS_PATCH_OPEN_FAILED)\n"},
        FailureCase{"MissingOld", "apply-patch MISSING PATCH OUT", 1, ": status 4 (STATUS_FILE_IO_FAILED)\n"},
        FailureCase{"NewInMissingDirectory", "apply-patch OLD PATCH MISSING/OUT", 1,
                    ": status 4 (STATUS_FILE_IO_FAILED)\n"},
        FailureCase{"ApplyTooFewArguments", "apply-patch OLD PATCH", 2, "hrw-tool apply-patch: expected OLD PATCH NEW"},
        FailureCase{"ApplyUnknownOption", "apply-patch --header OLD PATCH OUT", 2, "unknown option '--header'"},
        FailureCase{"MakeMissingOld", "make-patch MISSING NEW OUT", 1, "hrw-tool make-patch: cannot read '"},
        FailureCase{"MakeNewIsDirectory", "make-patch OLD DIR OUT", 1, "not a regular file"},
        FailureCase{"MakePatchInMissingDirectory", "make-patch OLD NEW MISSING/OUT", 1,
                    "hrw-tool make-patch: cannot write '"},
        FailureCase{"MakeTooManyArguments", "make-patch OLD NEW PATCH OUT", 2,
                    "hrw-tool make-patch: expected OLD NEW PATCH"},
        FailureCase{"MakeUnknownFormat", "make-patch --format 3 OLD NEW OUT", 2, "--format must be 1 or 2, not '3'"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A failed apply leaves an existing NEW as it was.
TEST_F(PatchToolTest, FailedApplyKeepsExistingNew)
{
    write("old", sample(2000, 8));
    write("new", sample(2000, 9));
    ASSERT_EQ(run("make-patch " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    write("old", sample(2000, 10));
    write("out", "previous contents");
    EXPECT_EQ(run("apply-patch " + q("old") + " " + q("patch") + " " + q("out")), 1);
    EXPECT_NE(m_Err.find("status 8 (STATUS_BAD_CHECKSUM)"), std::string::npos) << m_Err;
    EXPECT_EQ(read(path("out")), "previous contents");
}

} // namespace
