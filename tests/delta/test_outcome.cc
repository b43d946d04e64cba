#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/outcome.h"
#include "delta/make/ensemblegenerator.h"
#include "delta/make/packfile.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

using delta::testing::ReadFileBytes;
using delta::testing::TempDir;
using delta::testing::WriteFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes textBytes(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line + std::to_string(i % 97) + "\n";
    return Bytes(text.begin(), text.end());
}

const Bytes kOld = textBytes("the installed version of a line ", 4000);
const Bytes kNew = textBytes("the new version of that line, changed ", 4000);

Bytes packedOf(const Bytes &content)
{
    delta::ByteSink sink;
    EXPECT_TRUE(delta::PackBytes(content.data(), content.size(), false, &sink));
    return Bytes(sink.data(), sink.data() + sink.length());
}

Bytes patchOf(const Bytes &base, const Bytes &now)
{
    delta::ByteSink sink;
    EXPECT_EQ(delta::GenerateEnsemblePatch(delta::ByteSource(base.data(), base.size()),
                                           delta::ByteSource(now.data(), now.size()), &sink),
              delta::STATUS_OK);
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Collects what an entry point writes; refuses after `allowed` bytes when given.
struct Collector
{
    Bytes bytes;
    size_t allowed = size_t(-1);
    delta::WriteBytes writer()
    {
        return [this](const uint8_t *data, size_t count) {
            if (bytes.size() + count > allowed)
                return false;
            bytes.insert(bytes.end(), data, data + count);
            return true;
        };
    }
};

struct Case
{
    const char *name;
    const char *call;    // unpack or patch
    const char *input;   // good, crc, not packed, missing, base changed, not a patch
    size_t allowed;      // bytes the writer takes before it says no
    int status;
    const char *reason;  // the outcome's reason, or its start for "..."
};

const Case kCases[] = {
    {"unpacked", "unpack", "good", size_t(-1), delta::STATUS_OK, ""},
    {"unpack, checksum changed", "unpack", "crc", size_t(-1), delta::STATUS_FAILED, "crc mismatch"},
    {"unpack, not a container", "unpack", "not packed", size_t(-1), delta::STATUS_FAILED, "not lzma file"},
    {"unpack, no input", "unpack", "missing", size_t(-1), delta::STATUS_FAILED, "could not open lzma file"},
    {"unpack, writer refuses", "unpack", "good", 1000, delta::STATUS_FAILED, "could not write output file"},
    {"patched", "patch", "good", size_t(-1), delta::STATUS_OK, ""},
    {"patch, base changed", "patch", "base changed", size_t(-1), delta::STATUS_BAD_CHECKSUM, ""},
    {"patch, not a patch", "patch", "not a patch", size_t(-1), delta::STATUS_BAD_MAGIC, ""},
    {"patch, no patch", "patch", "missing", size_t(-1), delta::STATUS_PATCH_OPEN_FAILED, ""},
    {"patch, writer refuses", "patch", "good", 1000, delta::STATUS_FILE_IO_FAILED, ""},
};

delta::Outcome run(const Case &c, const TempDir &dir, Collector *out)
{
    const std::string in = dir.path("in"), old = dir.path("old");
    if (std::string(c.call) == "unpack") {
        Bytes packed = packedOf(kNew);
        if (std::string(c.input) == "crc")
            packed[4] ^= 1;
        if (std::string(c.input) == "not packed")
            packed = kNew;
        if (std::string(c.input) != "missing")
            EXPECT_TRUE(WriteFileBytes(in, packed.data(), packed.size()));
        return delta::UnpackPackedFileTo(in.c_str(), out->writer());
    }
    Bytes base = kOld;
    Bytes patch = patchOf(kOld, kNew);
    if (std::string(c.input) == "base changed")
        base[100] ^= 1;
    if (std::string(c.input) == "not a patch")
        patch = kNew;
    EXPECT_TRUE(WriteFileBytes(old, base.data(), base.size()));
    if (std::string(c.input) != "missing")
        EXPECT_TRUE(WriteFileBytes(in, patch.data(), patch.size()));
    return delta::ApplyEnsemblePatchTo(old.c_str(), in.c_str(), out->writer());
}

// Each writer entry point × what goes wrong: the status and the reasons come back as the
// outcome, and a success hands the writer the new file's bytes, in order.
TEST(Outcome, WriterEntryPoints)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Collector out;
        out.allowed = c.allowed;
        const delta::Outcome outcome = run(c, dir, &out);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.ok(), c.status == delta::STATUS_OK);
        EXPECT_EQ(outcome.reason, c.reason);
        if (outcome.ok())
            EXPECT_EQ(out.bytes, kNew);
    }
}

// The file-to-file calls hrw-tool uses go through the same path and write the same bytes.
TEST(Outcome, FileCallsWrapTheWriterEntryPoints)
{
    TempDir dir;
    const Bytes packed = packedOf(kNew), patch = patchOf(kOld, kNew);
    ASSERT_TRUE(WriteFileBytes(dir.path("packed"), packed.data(), packed.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("old"), kOld.data(), kOld.size()));
    ASSERT_TRUE(WriteFileBytes(dir.path("patch"), patch.data(), patch.size()));
    ASSERT_TRUE(delta::UnpackPackedFile(dir.path("packed").c_str(), dir.path("unpacked").c_str()));
    EXPECT_EQ(ReadFileBytes(dir.path("unpacked")), kNew);
    ASSERT_EQ(delta::ApplyEnsemblePatchFiles(dir.path("old").c_str(), dir.path("patch").c_str(),
                                             dir.path("patched").c_str()),
              delta::STATUS_OK);
    EXPECT_EQ(ReadFileBytes(dir.path("patched")), kNew);
}

// Reasons belong to the call that gave them: none carry over to the next call, and another
// thread's do not reach this one's.
TEST(Outcome, ReasonsStayWithTheirCall)
{
    TempDir dir;
    Collector out;
    const Case &crc = kCases[1], &good = kCases[0];
    ASSERT_EQ(run(crc, dir, &out).reason, "crc mismatch");
    out.bytes.clear();
    EXPECT_EQ(run(good, dir, &out).reason, "");

    delta::FailureScope scope;
    std::thread other([] {
        delta::FailureScope theirs;
        delta::NoteFailure("on another thread");
        EXPECT_EQ(theirs.outcome(delta::STATUS_FAILED).reason, "on another thread");
    });
    other.join();
    delta::NoteFailure("first");
    {
        // A call inside a call: the outer one collects both.
        delta::FailureScope inner;
        delta::NoteFailure("second");
    }
    EXPECT_EQ(scope.outcome(delta::STATUS_FAILED).reason, "first; second");
    EXPECT_EQ(scope.outcome(delta::STATUS_OK).reason, "");
}

} // namespace
