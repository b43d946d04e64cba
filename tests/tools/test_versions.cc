// hrw-tool versions, read back with the updater's own decoder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tooltest.h"
#include "signing/crypt.h"
#include "versioncheck/versiondecoder.h"

#include <cstring>
#include <ctime>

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

// The reply names the directory the updaters fetch from: a version with no complete release
// there (both products' packed ini and signature, and the client's SHA-256 signature) is
// refused, naming what is missing.
TEST_F(VersionsTest, ReleasesMustHoldEachVersion)
{
    for (const char *dir : {"served/2", "served/3", "served/4", "served/6/update_linux_x86.ini._lzma2_", "served/7"})
        ASSERT_EQ(std::system(("mkdir -p " + q(dir)).c_str()), 0);
    for (const char *name : {"update_linux_x86.ini", "hrw_client_linux_x86.ini"}) {
        write("served/2/" + std::string(name) + "._lzma2_", "packed");
        write("served/2/" + std::string(name) + ".sig", "signature");
        write("served/4/" + std::string(name) + "._lzma2_", "packed, its signature not yet in place");
        write("served/7/" + std::string(name) + "._lzma2_", "packed");
        write("served/7/" + std::string(name) + ".sig", "signature");
    }
    // The updater's is not needed: releases made before have none for it.
    write("served/2/hrw_client_linux_x86.ini.sig256", "SHA-256 signature");
    write("served/3/hrw_client_linux_x86.ini._lzma2_", "the client only");
    write("served/3/hrw_client_linux_x86.ini.sig", "signature");
    write("served/6/update_linux_x86.ini._lzma2_/x", "a directory, not the packed ini");

    ASSERT_EQ(run("versions --releases " + q("served") + " --stable 2 --beta 2:2.0 " + q("reply")), 0) << m_Err;
    EXPECT_TRUE(exists("reply"));
    struct Case
    {
        std::string options;
        std::string refused; // the channel refused and its version
        std::string missing;
    };
    const Case cases[] = {
        {"--stable 2 --beta 3", "--beta names version 3", "3/update_linux_x86.ini._lzma2_"},
        {"--stable 4", "--stable names version 4", "4/update_linux_x86.ini.sig"},
        {"--stable 2 --alpha 5:nightly", "--alpha names version 5", "5/update_linux_x86.ini._lzma2_"},
        {"--stable 6", "--stable names version 6", "6/update_linux_x86.ini._lzma2_"},
        {"--stable 2 --beta 7", "--beta names version 7", "7/hrw_client_linux_x86.ini.sig256"},
    };
    for (const Case &c : cases) {
        std::remove(path("reply").c_str());
        EXPECT_EQ(run("versions --releases " + q("served") + " " + c.options + " " + q("reply")), 1) << c.options;
        EXPECT_NE(m_Err.find(c.refused + ", of which '" + path("served") +
                             "' holds no complete release: '" + path("served") + "/" + c.missing + "' is missing"),
                  std::string::npos)
            << c.options << ": " << m_Err;
        EXPECT_FALSE(exists("reply")) << c.options;
    }
    // Without --releases nothing is looked for.
    EXPECT_EQ(run("versions --stable 9 " + q("reply")), 0) << m_Err;
}

// Signed with the update key: the channels again in the signed part, with the sequence number
// and the expiry, and a signature the updater's check accepts; the unsigned fields stay for
// updaters of before.
TEST_F(VersionsTest, SignedReply)
{
    const std::string key = std::string(HRW_KEY_FIXTURES) + "/TEST-ONLY-update-private.pem";
    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(run("versions --key '" + key + "' --sequence 42 --expires 2 --stable 3120:3.1.2 --beta 3130 " + q("reply")), 0)
        << m_Err;
    const std::string reply = read(path("reply"));
    VersionInfo info;
    ASSERT_EQ(decodeVersions(reply.data(), int(reply.size()), info), 0);
    ASSERT_TRUE(info.hasSignature);
    EXPECT_EQ(info.channels["stable"], std::make_pair(int32_t(3120), std::string("3.1.2")));
    VersionInfo signedInfo;
    ASSERT_EQ(decodeSignedVersions(info.signedVersions, signedInfo), 0);
    EXPECT_EQ(signedInfo.channelNames, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(signedInfo.channels["beta"], std::make_pair(int32_t(3130), std::string("3130")));
    EXPECT_EQ(signedInfo.sequence, 42u);
    EXPECT_GE(signedInfo.expires, before + 2 * 86400);
    EXPECT_LE(signedInfo.expires, static_cast<long long>(std::time(nullptr)) + 2 * 86400);

    initCrypto();
    const std::string message = signedVersionsContext + info.signedVersions;
    const auto *bytes = reinterpret_cast<const unsigned char *>(message.data());
    const auto *signature = reinterpret_cast<const unsigned char *>(info.signature.data());
    EXPECT_TRUE(verifyWithUpdateKey(SignatureHash::Sha256, bytes, message.size(), signature, info.signature.size()));
    // Over the context too: the signed part alone is not what was signed.
    EXPECT_FALSE(verifyWithUpdateKey(SignatureHash::Sha256, bytes + std::strlen(signedVersionsContext),
                                     info.signedVersions.size(), signature, info.signature.size()));

    // The default sequence number is the time: it grows from one reply to the next.
    ASSERT_EQ(run("versions --key '" + key + "' --stable 1 " + q("reply")), 0) << m_Err;
    const std::string second = read(path("reply"));
    VersionInfo secondInfo, secondSigned;
    ASSERT_EQ(decodeVersions(second.data(), int(second.size()), secondInfo), 0);
    ASSERT_EQ(decodeSignedVersions(secondInfo.signedVersions, secondSigned), 0);
    EXPECT_GE(secondSigned.sequence, static_cast<unsigned long long>(before));
    EXPECT_GE(secondSigned.expires, before + 30 * 86400) << "30 days by default";

    // Without --key nothing is signed, and the signed reply's options are refused.
    ASSERT_EQ(run("versions --stable 1 " + q("reply")), 0) << m_Err;
    const std::string plain = read(path("reply"));
    VersionInfo plainInfo;
    ASSERT_EQ(decodeVersions(plain.data(), int(plain.size()), plainInfo), 0);
    EXPECT_FALSE(plainInfo.hasSignature);
    for (const char *options : {"--sequence 3", "--expires 3"}) {
        EXPECT_EQ(run(std::string("versions ") + options + " --stable 1 " + q("other")), 2) << options;
        EXPECT_NE(m_Err.find("give --key"), std::string::npos) << m_Err;
        EXPECT_FALSE(exists("other"));
    }
    for (const char *options : {"--sequence -3", "--sequence x", "--expires 0", "--expires 4000"}) {
        EXPECT_EQ(run("versions --key '" + key + "' " + options + " --stable 1 " + q("other")), 2) << options;
        EXPECT_FALSE(exists("other"));
    }
}

} // namespace
