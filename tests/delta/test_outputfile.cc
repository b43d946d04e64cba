/*
 * Checks that an output file is replaced whole or left alone, both through WriteFileReplacing in
 * one call and through ReplacingFile in the steps Open, Write, Commit. Each test works in a
 * TempDir of its own and compares the directory listing as well as the bytes, so a leftover
 * temporary file shows up as an extra entry. The umask, the file size limit and the SIGXFSZ
 * handler belong to the whole process, so a test that changes one puts it back straight after the
 * call it measures.
 */
#include "delta/common/outputfile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "support/files.h"

using delta::testing::DirectoryEntries;
using delta::testing::ReadFileBytes;
using delta::testing::TempDir;
using delta::testing::WriteFileBytes;

namespace {

TEST(OutputFile, ReplacesAnExistingFileWhole)
{
    TempDir dir;
    const std::string path = dir.path("out");
    // The old content is longer than the new: writing over it without truncating would leave 997
    // old bytes behind "new".
    ASSERT_TRUE(WriteFileBytes(path, std::string(1000, 'o')));
    const std::string content = "new";
    ASSERT_TRUE(delta::WriteFileReplacing(path, reinterpret_cast<const uint8_t *>(content.data()), content.size()));
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>(content.begin(), content.end()));
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"out"});
}

TEST(OutputFile, EmptyOutputAndUmaskedMode)
{
    TempDir dir;
    const std::string path = dir.path("empty");
    // A new file gets 0666 & ~027 = 0640. The result is kept in ok because an ASSERT placed before
    // the restore would return with the mask still changed.
    const mode_t old = umask(027);
    const bool ok = delta::WriteFileReplacing(path, nullptr, 0);
    umask(old);
    ASSERT_TRUE(ok);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OutputFile, FailureLeavesNothingBehind)
{
    TempDir dir;
    std::string error;
    const uint8_t byte = 1;
    EXPECT_FALSE(delta::WriteFileReplacing(dir.path("missing/out"), &byte, 1, &error));
    EXPECT_FALSE(error.empty());
    // A directory in the way: the rename fails and the temporary file is removed.
    ASSERT_EQ(mkdir(dir.path("taken").c_str(), 0700), 0);
    EXPECT_FALSE(delta::WriteFileReplacing(dir.path("taken"), &byte, 1, &error));
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"taken"});
    EXPECT_TRUE(DirectoryEntries(dir.path("taken")).empty());
}

// Overwriting a file in place keeps its mode; so does replacing it.
TEST(OutputFile, ReplacedFileKeepsItsPermissions)
{
    TempDir dir;
    const std::string path = dir.path("program");
    ASSERT_TRUE(WriteFileBytes(path, std::string("old")));
    // 0751 differs from the 0644 that a new file gets under umask 022, so it can only come from
    // the old file.
    ASSERT_EQ(chmod(path.c_str(), 0751), 0);
    const mode_t old = umask(022);
    const bool ok = delta::WriteFileReplacing(path, reinterpret_cast<const uint8_t *>("new"), 3);
    umask(old);
    ASSERT_TRUE(ok);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({'n', 'e', 'w'}));
}

// Written in pieces: the old file stays in place until Commit; a file never committed
// leaves the old one and no temporary file behind.
TEST(OutputFile, ReplacingFileInPieces)
{
    TempDir dir;
    const std::string path = dir.path("out");
    ASSERT_TRUE(WriteFileBytes(path, std::string("old")));
    const std::vector<uint8_t> first(5000, 'a'), second(3, 'b');
    {
        // Leaving this scope without Commit runs the destructor, which has to discard the
        // temporary file.
        delta::ReplacingFile file;
        ASSERT_TRUE(file.Open(path));
        ASSERT_TRUE(file.Write(first.data(), first.size()));
        EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({'o', 'l', 'd'}));
        // The old file and the temporary one, side by side in the same directory.
        EXPECT_EQ(DirectoryEntries(dir.path("")).size(), 2u);
    }
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"out"});

    delta::ReplacingFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_TRUE(file.Write(first.data(), first.size()));
    ASSERT_TRUE(file.Write(second.data(), second.size()));
    ASSERT_TRUE(file.Commit());
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(ReadFileBytes(path), expected);
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"out"});
    // Committed once: nothing more goes to it.
    std::string error;
    EXPECT_FALSE(file.Write(second.data(), second.size(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(file.Commit());
}

// A write the file system refuses (here: past the process's file size limit) fails the
// file and removes it at once.
TEST(OutputFile, FailedWriteRemovesTheTemporaryFile)
{
    TempDir dir;
    const std::string path = dir.path("out");
    ASSERT_TRUE(WriteFileBytes(path, std::string("old")));
    delta::ReplacingFile file;
    ASSERT_TRUE(file.Open(path));

    // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
    // limit returns an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::vector<uint8_t> bytes(10000, 'x');
    std::string error;
    const bool written = file.Write(bytes.data(), bytes.size(), &error);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.empty());
    // file is still alive here, so the temporary was removed by the failed Write and not by the
    // destructor.
    EXPECT_EQ(DirectoryEntries(dir.path("")), std::vector<std::string>{"out"});
    EXPECT_FALSE(file.Commit());
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({'o', 'l', 'd'}));
}

} // namespace
