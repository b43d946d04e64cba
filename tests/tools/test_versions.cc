// hrw-tool versions, read back with the updater's own decoder.

#include <gtest/gtest.h>

#include "tooltest.h"
#include "versioncheck/versiondecoder.h"

namespace {

using VersionsTest = ToolTest;

TEST_F(VersionsTest, TheUpdaterDecodesTheReply)
{
    struct Case
    {
        std::string options;
        std::vector<std::pair<std::string, std::pair<int32_t, std::string>>> channels; // in reply order
    };
    const Case cases[] = {
        {"--stable 3120", {{"stable", {3120, "3120"}}}},
        {"--stable 3120:3.1.2 --beta=3130:3.1.3-beta1",
         {{"stable", {3120, "3.1.2"}}, {"beta", {3130, "3.1.3-beta1"}}}},
        {"--alpha 3140:'nightly: 3.1.4' --license 7 --stable 3120:3.1.2 --beta 3130:",
         {{"alpha", {3140, "nightly: 3.1.4"}}, {"stable", {3120, "3.1.2"}}, {"beta", {3130, ""}}}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run("versions " + c.options + " " + q("reply")), 0) << c.options << m_Err;
        const std::string reply = read(path("reply"));
        VersionInfo info;
        ASSERT_EQ(decodeVersions(reply.data(), int(reply.size()), info), 0) << c.options;
        ASSERT_EQ(info.channelNames.size(), c.channels.size()) << c.options;
        for (size_t i = 0; i < c.channels.size(); ++i) {
            EXPECT_EQ(info.channelNames[i], c.channels[i].first) << c.options;
            EXPECT_EQ(info.channels[c.channels[i].first], c.channels[i].second) << c.options;
        }
    }
}

TEST_F(VersionsTest, LicenceIdIsCarried)
{
    // The updater drops the licence fields, so they are read with the schema itself: field 1,
    // varint, comes first in the serialised message.
    ASSERT_EQ(run("versions --license 7 --stable 1 " + q("reply")), 0) << m_Err;
    EXPECT_EQ(read(path("reply")).substr(0, 2), std::string("\x08\x07", 2));
    ASSERT_EQ(run("versions --stable 1 " + q("reply")), 0) << m_Err;
    EXPECT_EQ(read(path("reply")).substr(0, 2), std::string("\x08\x00", 2)) << "required, 0 by default";
}

TEST_F(VersionsTest, BadArgumentsWriteNothing)
{
    struct Case
    {
        std::string options;
        std::string message;
    };
    const Case cases[] = {
        {"--beta 3", "--stable is required"},
        {"--stable 0", "--stable needs a positive version number, not '0'"},
        {"--stable -4:old", "not '-4'"},
        {"--stable 3.1:text", "not '3.1'"},
        {"--stable 99999999999", "not '99999999999'"},
        {"--stable 3 --stable 4", "the stable channel is given twice"},
        {"--stable 3 --license x", "--license needs a whole number, not 'x'"},
        {"--stable 3 --gamma 5", "unknown option '--gamma'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run("versions " + c.options + " " + q("reply")), 2) << c.options;
        EXPECT_NE(m_Err.find(c.message), std::string::npos) << c.options << ": " << m_Err;
        EXPECT_FALSE(exists("reply")) << c.options;
    }
    EXPECT_EQ(run("versions --stable 3"), 2);
    EXPECT_NE(m_Err.find("expected OUT_FILE"), std::string::npos) << m_Err;
}

} // namespace
