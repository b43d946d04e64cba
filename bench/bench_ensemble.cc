// Benchmark of executable-aware patches ("hrw-tool make-patch/apply-patch") against
// general-purpose binary diffs measured in the same run on the same release pairs:
// bsdiff/bspatch, "xdelta3 -9 -S lzma" and "zstd -19 --long=27 --patch-from". It prints,
// for each pair, whether both releases disassemble, every tool's patch size, generation
// time and peak memory, and the apply time against bspatch, then the totals and the ratios
// to bsdiff.
//
// Usage: bench-ensemble [DIR]
// DIR holds pairs NAME.old and NAME.new; without it the cache that
// scripts/fetch-bench-releases.sh fills ($HRW_BENCH_CACHE or ~/.cache/hrw-bench, folder
// "pairs"). Run by hand; not part of the tests.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <malloc.h>

#include "benchutil.h"
#include "delta/executable/disassembler.h"
#include "delta/make/ensemblegenerator.h"

namespace {

struct Pair
{
    std::string name;
    std::string oldPath;
    std::string newPath;
};

std::vector<Pair> findPairs(const std::string &dir)
{
    std::map<std::string, Pair> pairs;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return {};
    while (dirent *entry = readdir(d)) {
        const std::string n = entry->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".old") == 0)
            pairs[n.substr(0, n.size() - 4)].oldPath = dir + "/" + n;
        else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0)
            pairs[n.substr(0, n.size() - 4)].newPath = dir + "/" + n;
    }
    closedir(d);
    std::vector<Pair> result;
    for (auto &entry : pairs) {
        if (!entry.second.oldPath.empty() && !entry.second.newPath.empty()) {
            entry.second.name = entry.first;
            result.push_back(entry.second);
        }
    }
    return result;
}

constexpr int kApplyTurns = 9;

// Whether every image found in the file disassembles (and there is one).
bool disassembles(const std::string &path)
{
    std::vector<uint8_t> bytes;
    if (!bench::readWholeFile(path, &bytes))
        return false;
    const std::vector<delta::FoundElement> found = delta::FindEnsembleElements(bytes.data(), bytes.size());
    for (const delta::FoundElement &element : found) {
        std::unique_ptr<delta::DisassembledProgram> program;
        if (delta::DisassembleExecutable(bytes.data() + element.offset, element.length, &program) != 1)
            return false;
    }
    return !found.empty();
}

struct Tool
{
    const char *name;
    std::vector<std::string> (*make)(const Pair &pair, const std::string &patch);
};

const Tool kTools[] = {
    {"hrw", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{HRW_TOOL_PATH, "make-patch", p.oldPath, p.newPath, out};
     }},
    {"bsdiff", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{"bsdiff", p.oldPath, p.newPath, out};
     }},
    {"xdelta3", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{"xdelta3", "-f", "-9", "-S", "lzma", "-e", "-s", p.oldPath, p.newPath, out};
     }},
    {"zstd", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{"zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + p.oldPath,
                                         p.newPath, "-o", out};
     }},
};
constexpr size_t kToolCount = sizeof(kTools) / sizeof(kTools[0]);

struct Figures
{
    double size = 0, seconds = 0, peakMiB = 0;
};

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        const char *cache = std::getenv("HRW_BENCH_CACHE");
        const char *home = std::getenv("HOME");
        dir = cache ? cache : std::string(home ? home : ".") + "/.cache/hrw-bench";
        dir += "/pairs";
    }
    const std::vector<Pair> pairs = findPairs(dir);
    if (pairs.empty()) {
        std::fprintf(stderr, "bench-ensemble: no NAME.old/NAME.new pairs in %s (see scripts/fetch-bench-releases.sh)\n",
                     dir.c_str());
        return 1;
    }
    bench::ScratchDir scratch;
    if (!scratch.valid())
        return 1;

    std::printf("%-20s %4s | %9s %9s %9s %9s %6s | %7s %7s %6s | %7s %7s %6s | %7s %7s %6s\n", "pair", "exe",
                "hrw B", "bsdiff B", "xdelta3 B", "zstd B", "size", "gen s", "bsdiff", "ratio", "gen MiB", "bsdiff",
                "ratio", "apply s", "bspatch", "ratio");
    Figures totals[kToolCount], exeTotals[kToolCount];
    double applyTotal = 0, bspatchTotal = 0;
    int failures = 0;
    for (const Pair &pair : pairs) {
        const bool exe = disassembles(pair.oldPath) && disassembles(pair.newPath);
        // A child's peak memory counts what it shared of ours when it was forked: hand the
        // disassemblies' memory back first, or every peak below ours reads as ours.
        malloc_trim(0);
        Figures figures[kToolCount];
        for (size_t t = 0; t < kToolCount; ++t) {
            const std::string patch = scratch.path(std::string(kTools[t].name) + ".patch");
            const bench::ProcessRun run = bench::runProcess(kTools[t].make(pair, patch));
            if (run.status != 0) {
                std::fprintf(stderr, "%s: %s failed (status %d)\n", pair.name.c_str(), kTools[t].name, run.status);
                ++failures;
            }
            figures[t] = Figures{double(bench::fileSize(patch)), run.seconds, run.peakKilobytes / 1024.0};
            totals[t].size += figures[t].size;
            totals[t].seconds += figures[t].seconds;
            if (exe)
                exeTotals[t].size += figures[t].size;
        }
        // Apply: turns of ours and bspatch back to back, so that a slow spell of the machine
        // hits both alike; the medians of each and of the turns' ratios. Every run of ours is
        // checked against the new file.
        const std::string rebuilt = scratch.path("rebuilt"), bspatched = scratch.path("bspatched");
        std::vector<double> ours, theirs, turns;
        double applyPeakMiB = 0, bspatchPeakMiB = 0;
        for (int turn = 0; turn < kApplyTurns; ++turn) {
            const bench::ProcessRun apply =
                bench::runProcess({HRW_TOOL_PATH, "apply-patch", pair.oldPath, scratch.path("hrw.patch"), rebuilt});
            if (apply.status != 0 || !bench::sameFiles(rebuilt, pair.newPath)) {
                std::fprintf(stderr, "%s: the patch does not rebuild the new file\n", pair.name.c_str());
                ++failures;
                break;
            }
            const bench::ProcessRun bspatch =
                bench::runProcess({"bspatch", pair.oldPath, bspatched, scratch.path("bsdiff.patch")});
            applyPeakMiB = std::max(applyPeakMiB, apply.peakKilobytes / 1024.0);
            bspatchPeakMiB = std::max(bspatchPeakMiB, bspatch.peakKilobytes / 1024.0);
            ours.push_back(apply.seconds);
            theirs.push_back(bspatch.seconds);
            turns.push_back(ratio(apply.seconds, bspatch.seconds));
        }
        const double applySeconds = bench::medianOf(ours), bspatchSeconds = bench::medianOf(theirs);
        applyTotal += applySeconds;
        bspatchTotal += bspatchSeconds;
        std::printf("%-20s %4s | %9.0f %9.0f %9.0f %9.0f %6.3f | %7.2f %7.2f %6.2f | %7.0f %7.0f %6.2f | %7.3f %7.3f "
                    "%6.2f\n",
                    pair.name.c_str(), exe ? "yes" : "no", figures[0].size, figures[1].size, figures[2].size,
                    figures[3].size, ratio(figures[0].size, figures[1].size), figures[0].seconds, figures[1].seconds,
                    ratio(figures[0].seconds, figures[1].seconds), figures[0].peakMiB, figures[1].peakMiB,
                    ratio(figures[0].peakMiB, figures[1].peakMiB), applySeconds, bspatchSeconds, bench::medianOf(turns));
        // Apply memory against bspatch's and against the larger of the two files, which the
        // updater's peak is held to (about 3.5 times).
        const double largestMiB =
            std::max(bench::fileSize(pair.oldPath), bench::fileSize(pair.newPath)) / (1024.0 * 1024.0);
        std::printf("%-20s %4s   apply peak %5.0f MiB, bspatch %5.0f MiB (ratio %.2f), %.2f x the larger file (%.1f MiB)\n",
                    "", "", applyPeakMiB, bspatchPeakMiB, ratio(applyPeakMiB, bspatchPeakMiB),
                    ratio(applyPeakMiB, largestMiB), largestMiB);
        std::fflush(stdout);
    }
    std::printf("%-20s %4s | %9.0f %9.0f %9.0f %9.0f %6.3f | %7.2f %7.2f %6.2f | %23s | %7.3f %7.3f %6.2f\n", "total",
                "", totals[0].size, totals[1].size, totals[2].size, totals[3].size, ratio(totals[0].size, totals[1].size),
                totals[0].seconds, totals[1].seconds, ratio(totals[0].seconds, totals[1].seconds), "", applyTotal,
                bspatchTotal, ratio(applyTotal, bspatchTotal));
    std::printf("%-20s %4s | %9.0f %9.0f %9.0f %9.0f %6.3f |\n", "total (both exe)", "", exeTotals[0].size,
                exeTotals[1].size, exeTotals[2].size, exeTotals[3].size, ratio(exeTotals[0].size, exeTotals[1].size));
    std::printf("apply: medians of %d turns taken back to back; ratio: the median of the turns' ratios (total: of the "
                "medians)\n",
                kApplyTurns);
    std::printf("goals: size <= 0.5x bsdiff where both disassemble, else <= 1x; generation <= 2x bsdiff's time and "
                "peak memory; apply <= 1x bspatch's time, peak memory <= about 3.5x the larger file\n");
    return failures == 0 ? 0 : 1;
}
