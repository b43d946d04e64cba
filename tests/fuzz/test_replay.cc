// Feeds every committed seed and crash reproducer of the fuzz targets through their entry
// points: seeds are valid inputs that must be accepted, reproducers past findings that must
// now be handled without a crash or a sanitizer report.

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/targets.h"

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

class FuzzReplay : public ::testing::TestWithParam<hrwfuzz::Target>
{
};

TEST_P(FuzzReplay, AcceptsEverySeed)
{
    const hrwfuzz::Target target = GetParam();
    const std::vector<std::string> seeds = filesIn(std::string(HRW_FUZZ_DIR) + "/corpus/" + target.name);
    // Without this a target with a missing or empty corpus directory would pass, since the loop
    // would have nothing to check.
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << target.name;
    for (const std::string &path : seeds) {
        const std::vector<uint8_t> bytes = readFile(path);
        EXPECT_TRUE(target.entry(bytes.data(), bytes.size())) << path;
    }
}

TEST_P(FuzzReplay, SurvivesEveryReproducer)
{
    const hrwfuzz::Target target = GetParam();
    for (const std::string &path : filesIn(std::string(HRW_FUZZ_DIR) + "/crashes/" + target.name)) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = readFile(path);
        // The result is dropped on purpose: a reproducer may be rejected as invalid, and only has
        // to come back from the call. A target without a crashes directory passes.
        target.entry(bytes.data(), bytes.size());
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
