// Benchmark of the block diff against bsdiff/bspatch (Debian's binaries), measured in the
// same run on the same file pairs: generation time and peak memory, patch size (method 2
// against bsdiff's bzip2 patch) and apply time. Both sides run as processes that read and
// write files: "hrw-tool diff/apply-diff" against "bsdiff/bspatch".
//
// Usage: bench-blockdiff [OLD NEW]...
// Without arguments two pairs are made here: concatenated C++ library headers and a
// large shared library, each with a couple of hundred small edits.
// Run by hand; not part of the tests.

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>

#include "benchutil.h"

namespace {

// Collects pairs of an old and a new file, either from the command line or by editing data found
// on the machine, then runs both tools on each pair in turn. For every pair the patches are
// generated first, because the apply runs read them, and a row is printed only when all four
// commands succeed and both rebuilt files match the new one. A failed pair is reported and
// skipped, the rest still run, and the exit status remembers the failure.
struct Pair
{
    std::string name;
    std::string oldPath;
    std::string newPath;
};

// Inserts, overwrites and deletes short ranges, as an edit of a document or a rebuilt
// data file would.
std::vector<uint8_t> smallEdits(std::vector<uint8_t> data, int edits, uint32_t seed)
{
    // The standard fixes the output of mt19937, so the same data and seed give the same edits on
    // every run.
    std::mt19937 rng(seed);
    // Deletions can empty a short input, and the modulo below needs a size above zero.
    for (int i = 0; i < edits && !data.empty(); ++i) {
        const size_t at = rng() % data.size();
        const size_t span = 1 + rng() % 40;
        switch (rng() % 3) {
        case 0:
            // Each byte goes in at the same position, so the run ends up in reverse order of
            // drawing. The iterator is taken anew each time because an insert may reallocate.
            for (size_t k = 0; k < span; ++k)
                data.insert(data.begin() + at, static_cast<uint8_t>('a' + rng() % 26));
            break;
        case 1:
            for (size_t k = at; k < data.size() && k < at + span; ++k)
                data[k] = static_cast<uint8_t>(rng());
            break;
        default:
            // The end is clamped to the data: with 100 bytes, at 95 and span 10, only the last 5
            // go.
            data.erase(data.begin() + at, data.begin() + std::min(data.size(), at + span));
        }
    }
    return data;
}

// Writes base and its edited copy to the scratch directory and adds the pair only once both files
// are written. Empty input is refused, which is how absent source data shows up as a failure.
bool makeEditedPair(const std::string &name, const std::vector<uint8_t> &base, const bench::ScratchDir &dir,
                    std::vector<Pair> *pairs)
{
    if (base.empty())
        return false;
    const std::string oldPath = dir.path(name + ".old");
    const std::string newPath = dir.path(name + ".new");
    const std::vector<uint8_t> edited = smallEdits(base, 200, 42);
    if (!bench::writeWholeFile(oldPath, base.data(), base.size()) ||
        !bench::writeWholeFile(newPath, edited.data(), edited.size()))
        return false;
    pairs->push_back({name, oldPath, newPath});
    return true;
}

std::vector<uint8_t> concatenatedHeaders()
{
    std::vector<uint8_t> all;
    const std::string dirPath = "/usr/include/c++/12/bits";
    DIR *dir = opendir(dirPath.c_str());
    if (!dir)
        return all;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        const std::string n = entry->d_name;
        // The size test keeps the subtraction from wrapping on one-character names and leaves out
        // a file called just ".h".
        if (n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0)
            names.push_back(n);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the joined data the same for the same set of
    // headers.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::vector<uint8_t> part;
        if (bench::readWholeFile(dirPath + "/" + n, &part))
            all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Returns 0 when the peer's figure is 0, so a printed 0.00 can mean no ratio rather than a win.
double ratio(double ours, double peer)
{
    return peer > 0 ? ours / peer : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bench::ScratchDir dir;
    std::vector<Pair> pairs;
    if (argc > 1) {
        if ((argc - 1) % 2 != 0) {
            std::fprintf(stderr, "usage: bench-blockdiff [OLD NEW]...\n");
            return 2;
        }
        // The label is the new file's base name: "/a/b/new.bin" gives "new.bin". Without a slash
        // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole string.
        for (int i = 1; i + 1 < argc; i += 2)
            pairs.push_back({std::string(argv[i + 1]).substr(std::string(argv[i + 1]).find_last_of('/') + 1), argv[i],
                             argv[i + 1]});
    } else {
        std::vector<uint8_t> library;
        bench::readWholeFile("/usr/lib/x86_64-linux-gnu/libQt5Gui.so.5", &library);
        if (!makeEditedPair("headers", concatenatedHeaders(), dir, &pairs) |
            !makeEditedPair("libQt5Gui", library, dir, &pairs)) {
            std::fprintf(stderr, "bench-blockdiff: could not build the default pairs\n");
            return 1;
        }
    }

    const std::string tool = HRW_TOOL_PATH;
    std::printf("%-14s %9s %9s | %8s %8s %6s | %8s %8s %6s | %9s %9s %6s | %7s %7s %6s\n", "pair", "old KiB",
                "new KiB", "gen s", "bsdiff", "ratio", "gen MiB", "bsdiff", "ratio", "patch B", "bsdiff", "ratio",
                "apply s", "bspatch", "ratio");
    bool allRight = true;
    for (const Pair &p : pairs) {
        // These names are reused for every pair, so files of an earlier pair may still be there
        // when a command fails.
        const std::string ourPatch = dir.path("patch.hrw");
        const std::string peerPatch = dir.path("patch.bsdiff");
        const std::string ourOut = dir.path("out.hrw");
        const std::string peerOut = dir.path("out.bspatch");

        const bench::ProcessRun gen =
            bench::bestOf(2, {tool, "diff", "--method", "2", p.oldPath, p.newPath, ourPatch});
        const bench::ProcessRun peerGen = bench::bestOf(2, {"bsdiff", p.oldPath, p.newPath, peerPatch});
        const bench::ProcessRun apply = bench::bestOf(3, {tool, "apply-diff", p.oldPath, ourPatch, ourOut});
        // bspatch takes the output before the patch, the reverse of apply-diff above.
        const bench::ProcessRun peerApply = bench::bestOf(3, {"bspatch", p.oldPath, peerOut, peerPatch});
        // Statuses are tested before any file is compared or measured, since a leftover could
        // otherwise pass for a result.
        if (gen.status != 0 || peerGen.status != 0 || apply.status != 0 || peerApply.status != 0) {
            std::fprintf(stderr, "%s: a run failed (hrw %d/%d, bsdiff %d, bspatch %d)\n", p.name.c_str(), gen.status,
                         apply.status, peerGen.status, peerApply.status);
            allRight = false;
            continue;
        }
        if (!bench::sameFiles(ourOut, p.newPath) || !bench::sameFiles(peerOut, p.newPath)) {
            std::fprintf(stderr, "%s: an applied patch does not rebuild the new file\n", p.name.c_str());
            allRight = false;
            continue;
        }
        const double ourSize = double(bench::fileSize(ourPatch));
        const double peerSize = double(bench::fileSize(peerPatch));
        std::printf("%-14s %9.0f %9.0f | %8.2f %8.2f %6.2f | %8.1f %8.1f %6.2f | %9.0f %9.0f %6.2f | %7.3f %7.3f %6.2f\n",
                    p.name.c_str(), bench::fileSize(p.oldPath) / 1024.0, bench::fileSize(p.newPath) / 1024.0,
                    gen.seconds, peerGen.seconds, ratio(gen.seconds, peerGen.seconds), gen.peakKilobytes / 1024.0,
                    peerGen.peakKilobytes / 1024.0, ratio(gen.peakKilobytes, peerGen.peakKilobytes), ourSize, peerSize,
                    ratio(ourSize, peerSize), apply.seconds, peerApply.seconds, ratio(apply.seconds, peerApply.seconds));
    }
    std::printf("ratios are ours/peer: below 1 means faster, smaller or less memory than bsdiff/bspatch\n");
    return allRight ? 0 : 1;
}
