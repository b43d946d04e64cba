/*
 * Runs the hrw-tool executable with different command lines and checks its exit status, its
 * messages and the files it writes. The cases share ToolTest's helpers: write() and read() handle
 * files by short names, q() gives such a name as an argument, and run() fills m_Out and m_Err,
 * which the next run replaces. The tests cover help and usage, the release commands with and
 * without their module, diffs applied back to the original data, and a table of failures that must
 * leave no output file.
 */
#include <gtest/gtest.h>

#include <string>

#include "tooltest.h"

namespace {

using HrwToolTest = ToolTest;

TEST_F(HrwToolTest, HelpAndUsage)
{
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(m_Out.find("diff"), std::string::npos);
    EXPECT_NE(m_Out.find("apply-diff"), std::string::npos);

    // Leaving out the command is a usage error: status 2 with the text in m_Err, whereas help that
    // was asked for gives status 0 and goes to m_Out.
    EXPECT_EQ(run(""), 2);
    EXPECT_NE(m_Err.find("Usage: hrw-tool"), std::string::npos);

    EXPECT_EQ(run("diff --help"), 0);
    // rfind() with position 0 can match at the very start only, so this checks that the output
    // begins with the usage line.
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool diff [--method 0|1|2] [--header] OLD NEW PATCH", 0), 0u) << m_Out;
    EXPECT_EQ(run("apply-diff --help"), 0);
    EXPECT_EQ(m_Out.rfind("Usage: hrw-tool apply-diff [--header] OLD PATCH NEW", 0), 0u) << m_Out;

    EXPECT_EQ(run("frobnicate"), 2);
    EXPECT_NE(m_Err.find("unknown command 'frobnicate'"), std::string::npos) << m_Err;
}

// The commands that need Qt come from the module beside the executable, and only from
// there: a copy of the executable alone still runs its own commands and says what is missing.
TEST_F(HrwToolTest, ReleaseCommandsOnlyFromBesideTheExecutable)
{
    EXPECT_EQ(run("--help"), 0);
    for (const char *name : {"  release ", "  sign ", "  keygen ", "  versions ", "  unpack "})
        EXPECT_NE(m_Out.find(name), std::string::npos) << name << m_Out;
    EXPECT_EQ(m_Out.find("missing"), std::string::npos) << m_Out;
    EXPECT_EQ(run("release --help"), 0) << m_Err;

    // The new directory receives the executable and nothing else, so there is no module beside it
    // to load.
    const std::string alone = path("alone/hrw-tool");
    ASSERT_EQ(std::system(("mkdir '" + path("alone") + "' && cp '" HRW_TOOL_PATH "' '" + alone + "'").c_str()), 0);
    EXPECT_EQ(run("release --help", alone), 1);
    EXPECT_NE(m_Err.find("hrw-tool: cannot load the release commands: "), std::string::npos) << m_Err;
    EXPECT_NE(m_Err.find("hrw-tool-release.so"), std::string::npos) << m_Err;
    // Help must still succeed without the module: it lists the tool's own commands, leaves out the
    // release ones and says that they are missing.
    EXPECT_EQ(run("--help", alone), 0);
    EXPECT_NE(m_Out.find("  unpack "), std::string::npos) << m_Out;
    EXPECT_EQ(m_Out.find("  release "), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("The release commands are missing: "), std::string::npos) << m_Out;

    write("file", sample(5000, 3));
    ASSERT_EQ(run("pack " + q("file") + " " + q("packed"), alone), 0) << m_Err;
    ASSERT_EQ(run("unpack " + q("packed") + " " + q("unpacked"), alone), 0) << m_Err;
    // Works because sample() gives the same bytes for the same arguments; the original need not be
    // kept.
    EXPECT_EQ(read(path("unpacked")), sample(5000, 3));
}

TEST_F(HrwToolTest, DiffAndApplyRoundTrip)
{
    const std::string oldText = sample(30000, 1);
    std::string newText = oldText;
    newText.insert(1000, "inserted text");
    // Applied after the 13 inserted bytes have moved the text, so position 20000 here was 19987 in
    // the old text. The new text is 30013 bytes long.
    newText.replace(20000, 50, sample(50, 2));
    write("old", oldText);
    write("new", newText);

    // Covers the default, both ways of writing the method's value, and --header before as well as
    // after another option.
    for (const std::string options : {"", "--method 0", "--method=1", "--method 2 --header", "--header --method 0"}) {
        // apply-diff has to be told about the header too, so the flag is taken from the diff's
        // options and passed on.
        const bool header = options.find("--header") != std::string::npos;
        ASSERT_EQ(run("diff " + options + " " + q("old") + " " + q("new") + " " + q("patch")), 0) << options << m_Err;
        EXPECT_TRUE(m_Err.empty()) << m_Err;
        ASSERT_EQ(run(std::string("apply-diff ") + (header ? "--header " : "") + q("old") + " " + q("patch") + " " +
                      q("out")),
                  0)
            << options << m_Err;
        EXPECT_EQ(read(path("out")), newText) << options;
        // Checks both directions: the mark is there with --header and absent without it.
        EXPECT_EQ(read(path("patch")).rfind("HRDIFF10", 0) == 0, header) << options;
        // Method 2, the default, compresses: two small edits make a small diff.
        if (options.find("--method 0") == std::string::npos && options.find("=1") == std::string::npos) {
            EXPECT_LT(read(path("patch")).size(), 1000u) << options;
        }
    }

    // Empty files are ordinary inputs.
    write("empty", "");
    // An empty old file means that the patch alone must supply all of the new text; the second
    // pair goes the other way and must produce an empty file.
    ASSERT_EQ(run("diff " + q("empty") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    ASSERT_EQ(run("apply-diff " + q("empty") + " " + q("patch") + " " + q("out")), 0) << m_Err;
    EXPECT_EQ(read(path("out")), newText);
    ASSERT_EQ(run("diff " + q("old") + " " + q("empty") + " " + q("patch")), 0) << m_Err;
    ASSERT_EQ(run("apply-diff " + q("old") + " " + q("patch") + " " + q("out")), 0) << m_Err;
    EXPECT_EQ(read(path("out")), "");

    // The output may be one of the inputs: it is replaced only at the end.
    ASSERT_EQ(run("diff " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    // The old file is input and output at once, so writing to it before it had been read to the
    // end would spoil the result.
    ASSERT_EQ(run("apply-diff " + q("old") + " " + q("patch") + " " + q("old")), 0) << m_Err;
    EXPECT_EQ(read(path("old")), newText);
}

struct FailureCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // allowed there, with no spaces or hyphens.
    const char *name;
    std::string arguments; // "OLD", "NEW", "PATCH", "OUT", "MISSING" are replaced by paths
    int status;
    // A piece of the expected error text; it may stand anywhere in m_Err.
    std::string message;
};

class HrwToolFailureTest : public HrwToolTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(HrwToolFailureTest, ExitsNonZeroWithMessage)
{
    write("old", sample(5000, 3));
    write("new", sample(5000, 4));
    ASSERT_EQ(run("diff " + q("old") + " " + q("new") + " " + q("patch")), 0) << m_Err;
    std::string corrupt = read(path("patch"));
    // Half of a valid patch still starts correctly but its data ends too early, which the CutPatch
    // case needs.
    corrupt.resize(corrupt.size() / 2);
    write("cut", corrupt);

    const std::string arguments = withPaths(GetParam().arguments, {"OLD", "NEW", "PATCH", "OUT", "MISSING", "CUT"});
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_NE(m_Err.find(GetParam().message), std::string::npos) << m_Err;
    // The preparation above writes old, new, patch and cut but not out, so a file of that name
    // could come only from the command that failed.
    EXPECT_FALSE(exists("out")) << "nothing is written on failure";
}

// Status 1 stands for work that failed on its files, 2 for a command line that was not accepted.
// HeaderExpected works because the prepared patch was made without --header, and
// MethodWithoutValue because nothing follows the option.
INSTANTIATE_TEST_SUITE_P(
    Tools, HrwToolFailureTest,
    ::testing::Values(
        FailureCase{"MissingOld", "diff MISSING NEW OUT", 1, "hrw-tool diff: cannot read '"},
        FailureCase{"MissingPatch", "apply-diff OLD MISSING OUT", 1, "No such file or directory"},
        FailureCase{"OldIsDirectory", "apply-diff " + std::string("/") + " PATCH OUT", 1, "not a regular file"},
        FailureCase{"BadMethod", "diff --method 3 OLD NEW OUT", 2, "--method must be 0, 1 or 2, not '3'"},
        FailureCase{"MethodWithoutValue", "diff OLD NEW OUT --method", 2, "option '--method' needs a value"},
        FailureCase{"UnknownOption", "apply-diff --method 1 OLD PATCH OUT", 2, "unknown option '--method'"},
        FailureCase{"TooFewArguments", "diff OLD NEW", 2, "expected OLD NEW PATCH"},
        FailureCase{"TooManyArguments", "apply-diff OLD PATCH OUT NEW", 2, "expected OLD PATCH NEW"},
        FailureCase{"CutPatch", "apply-diff OLD CUT OUT", 1, "hrw-tool: Error uncompressing data"},
        FailureCase{"HeaderExpected", "apply-diff --header OLD PATCH OUT", 1, "hrw-tool: Corrupt patch header"},
        FailureCase{"NotAPatch", "apply-diff OLD OLD OUT", 1, "could not apply the diff"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
