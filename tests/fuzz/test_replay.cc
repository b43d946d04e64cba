// Feeds every committed seed and crash reproducer of the fuzz targets through their entry
// points: seeds are valid inputs that must be accepted (and come back whole where the target
// writes back what it read), reproducers past findings that must now be handled without a
// crash or a sanitizer report and get the verdict their names record.

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/targets.h"

namespace hrwfuzz {

// The test's parameter, by name in gtest's output.
void PrintTo(const Target &target, std::ostream *out)
{
    *out << target.name;
}

} // namespace hrwfuzz

namespace {

// A directory that cannot be opened gives an empty list, not an error; the two tests below treat
// that differently.
std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            // Skips "." and ".." and with them any hidden file, which would otherwise be fed to a
            // target as input.
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    // readdir promises no order, so sorting keeps the runs and their reports alike.
    std::sort(files.begin(), files.end());
    return files;
}

// A file that cannot be read gives an empty vector, which the entry point then gets as an empty
// input.
std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The verdict a kept reproducer's name records: what it caught, then ".refused",
// ".accepted" or ".roundtrip".
bool recordedVerdict(const std::string &path, hrwfuzz::Verdict *verdict)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return false;
    for (hrwfuzz::Verdict v : {hrwfuzz::Verdict::Refused, hrwfuzz::Verdict::Accepted, hrwfuzz::Verdict::RoundTrip}) {
        if (path.compare(dot + 1, std::string::npos, hrwfuzz::verdictName(v)) == 0) {
            *verdict = v;
            return true;
        }
    }
    return false;
}

class FuzzReplay : public ::testing::TestWithParam<hrwfuzz::Target>
{
};

TEST_P(FuzzReplay, AcceptsEverySeed)
{
    const hrwfuzz::Target target = GetParam();
    const std::vector<std::string> seeds = filesIn(std::string(HRW_FUZZ_DIR) + "/corpus/" + target.name);
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << target.name;
    const hrwfuzz::Verdict valid = hrwfuzz::validVerdict(target);
    for (const std::string &path : seeds) {
        const std::vector<uint8_t> bytes = readFile(path);
        EXPECT_FALSE(bytes.empty()) << path;
        EXPECT_STREQ(hrwfuzz::verdictName(target.entry(bytes.data(), bytes.size())), hrwfuzz::verdictName(valid))
            << path;
    }
}

TEST_P(FuzzReplay, GivesEveryReproducerItsRecordedVerdict)
{
    const hrwfuzz::Target target = GetParam();
    for (const std::string &path : filesIn(std::string(HRW_FUZZ_DIR) + "/crashes/" + target.name)) {
        hrwfuzz::Verdict recorded;
        ASSERT_TRUE(recordedVerdict(path, &recorded))
            << path << ": the name must end in .refused, .accepted or .roundtrip";
        const std::vector<uint8_t> bytes = readFile(path);
        EXPECT_FALSE(bytes.empty()) << path;
        EXPECT_STREQ(hrwfuzz::verdictName(target.entry(bytes.data(), bytes.size())), hrwfuzz::verdictName(recorded))
            << path;
    }
}

// Every reproducer lies in the directory of a target, so that none is silently skipped.
TEST(FuzzReplayLayout, EveryReproducerDirectoryNamesATarget)
{
    for (const std::string &dir : filesIn(std::string(HRW_FUZZ_DIR) + "/crashes")) {
        const std::string name = dir.substr(dir.rfind('/') + 1);
        if (name == "README")
            continue;
        EXPECT_NE(hrwfuzz::findTarget(name.c_str()), nullptr) << dir;
    }
}

std::vector<hrwfuzz::Target> allTargets()
{
    std::vector<hrwfuzz::Target> targets;
    // The table ends with an entry whose name is null, so that entry must stay last.
    for (const hrwfuzz::Target *t = hrwfuzz::kTargets; t->name; ++t)
        targets.push_back(*t);
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(allTargets()),
                         [](const ::testing::TestParamInfo<hrwfuzz::Target> &info) {
                             std::string name = info.param.name;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "blockdiff-roundtrip" becomes "blockdiff_roundtrip".
                             // Names must also stay unique after the change.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
