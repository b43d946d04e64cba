// Benchmark of executable-aware patches ("hrw-tool make-patch/apply-patch", format 2 and
// format 1) against general-purpose binary diffs measured in the same run on the same release
// pairs: bsdiff/bspatch, bsdiff with its three streams recompressed by "xz -9e" (computed
// here from bsdiff's patch), "xdelta3 -9 -S lzma" and "zstd -19 --long=27 --patch-from". It
// prints, for each pair, whether both releases disassemble, every tool's patch size, the
// ratio of format 2 to the better bsdiff peer, generation time and peak memory, and the
// apply time against bspatch, then the totals, the geometric mean of the ratios over the
// changed pairs and the goals.
//
// Usage: bench-ensemble [DIR] [NAME-SUBSTRING...]
// DIR holds pairs NAME.old and NAME.new; without it (or with "-") the cache that
// scripts/fetch-bench-releases.sh and scripts/fetch-bench-debian.sh fill ($HRW_BENCH_CACHE or
// ~/.cache/hrw-bench, folder "pairs"). With substrings, only the pairs whose names hold one.
// HRW_BENCH_TOOL names another hrw-tool to measure (a copy, so that the build may go on).
// Run by hand; not part of the tests.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The hrw-tool measured.
const char *hrwTool()
{
    const char *tool = std::getenv("HRW_BENCH_TOOL");
    return tool && *tool ? tool : HRW_TOOL_PATH;
}

struct Tool
{
    const char *name;
    std::vector<std::string> (*make)(const Pair &pair, const std::string &patch);
};

const Tool kTools[] = {
    {"hrw", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{hrwTool(), "make-patch", "--format", "2", p.oldPath, p.newPath, out};
     }},
    {"hrw1", [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{hrwTool(), "make-patch", "--format", "1", p.oldPath, p.newPath, out};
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

// The offset field of bsdiff's header: 8 bytes, little-endian magnitude, sign in the top bit.
int64_t bsdiffOffset(const uint8_t *p)
{
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | (i == 7 ? p[i] & 0x7F : p[i]);
    return (p[7] & 0x80) ? -int64_t(magnitude) : int64_t(magnitude);
}

// The size of bsdiff's patch with its three bzip2 streams (control, diff, extra, after the
// 32-byte header "BSDIFF40" and the first two streams' lengths and the new size) decoded and
// each compressed by "xz -9e" instead; 0 when the patch is not of that layout.
double xzPeerSize(const std::string &bsdiffPatch, const bench::ScratchDir &scratch)
{
    std::vector<uint8_t> bytes;
    if (!bench::readWholeFile(bsdiffPatch, &bytes) || bytes.size() < 32 || std::memcmp(bytes.data(), "BSDIFF40", 8))
        return 0;
    const int64_t control = bsdiffOffset(&bytes[8]), diff = bsdiffOffset(&bytes[16]);
    if (control < 0 || diff < 0 || uint64_t(control) + uint64_t(diff) > bytes.size() - 32)
        return 0;
    const size_t starts[4] = {32, size_t(32 + control), size_t(32 + control + diff), bytes.size()};
    double total = 32;
    for (int i = 0; i < 3; ++i) {
        const std::string part = scratch.path("bspart"), xz = scratch.path("bspart.xz");
        if (!bench::writeWholeFile(part, bytes.data() + starts[i], starts[i + 1] - starts[i]))
            return 0;
        const bench::ProcessRun run =
            bench::runProcess({"sh", "-c", "bunzip2 -c < \"$0\" | xz -9e -c", part}, xz);
        if (run.status != 0)
            return 0;
        total += double(bench::fileSize(xz));
    }
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    if (argc > 1 && std::strcmp(argv[1], "-") != 0) {
        dir = argv[1];
    } else {
        const char *cache = std::getenv("HRW_BENCH_CACHE");
        const char *home = std::getenv("HOME");
        dir = cache ? cache : std::string(home ? home : ".") + "/.cache/hrw-bench";
        dir += "/pairs";
    }
    std::vector<Pair> pairs = findPairs(dir);
    if (argc > 2) {
        std::vector<Pair> chosen;
        for (const Pair &pair : pairs) {
            for (int i = 2; i < argc; ++i) {
                if (pair.name.find(argv[i]) != std::string::npos) {
                    chosen.push_back(pair);
                    break;
                }
            }
        }
        pairs.swap(chosen);
    }
    if (pairs.empty()) {
        std::fprintf(stderr, "bench-ensemble: no NAME.old/NAME.new pairs in %s (see scripts/fetch-bench-releases.sh)\n",
                     dir.c_str());
        return 1;
    }
    bench::ScratchDir scratch;
    if (!scratch.valid())
        return 1;

    std::printf("%-22s %4s | %9s %9s %9s %9s %9s %9s %6s %6s | %7s %7s %6s | %7s %7s %6s | %7s %7s %6s\n", "pair",
                "exe", "hrw2 B", "hrw1 B", "bsdiff B", "bs+xz B", "xdelta3 B", "zstd B", "/peer", "1/peer", "gen s",
                "bsdiff", "ratio", "gen MiB", "bsdiff", "ratio", "apply s", "bspatch", "ratio");
    Figures totals[kToolCount], exeTotals[kToolCount];
    double applyTotal = 0, bspatchTotal = 0;
    int failures = 0;
    // The goals' figures over the changed pairs: ours (format 2, and format 1 for comparison)
    // against the better of bsdiff and bsdiff with xz.
    double logSum = 0, logSum1 = 0, worst = 0, worstNear = -1e9, peerTotal = 0;
    int changed = 0, overPeer = 0, over065 = 0, nearOver = 0;
    std::string worstName;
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
        const double xzPeer = xzPeerSize(scratch.path("bsdiff.patch"), scratch);
        const double peer = xzPeer > 0 ? std::min(figures[2].size, xzPeer) : figures[2].size;
        const bool same = bench::sameFiles(pair.oldPath, pair.newPath);
        if (!same && peer > 0) {
            const double r = figures[0].size / peer;
            logSum += std::log(r);
            logSum1 += std::log(figures[1].size / peer);
            ++changed;
            peerTotal += peer;
            overPeer += figures[0].size > peer;
            over065 += r > 0.65;
            if (r > worst) {
                worst = r;
                worstName = pair.name;
            }
            if (peer < 2048) {
                worstNear = std::max(worstNear, figures[0].size - peer);
                nearOver += figures[0].size > peer + 128;
            }
        }
        const std::string rebuilt = scratch.path("rebuilt"), bspatched = scratch.path("bspatched");
        std::vector<double> ours, theirs, turns;
        double applyPeakMiB = 0, bspatchPeakMiB = 0;
        for (int turn = 0; turn < kApplyTurns; ++turn) {
            const bench::ProcessRun apply =
                bench::runProcess({hrwTool(), "apply-patch", pair.oldPath, scratch.path("hrw.patch"), rebuilt});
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
        std::printf("%-22s %4s | %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %6.3f %6.3f | %7.2f %7.2f %6.2f | %7.0f %7.0f "
                    "%6.2f | %7.3f %7.3f %6.2f\n",
                    pair.name.c_str(), exe ? "yes" : "no", figures[0].size, figures[1].size, figures[2].size, xzPeer,
                    figures[3].size, figures[4].size, ratio(figures[0].size, peer), ratio(figures[1].size, peer),
                    figures[0].seconds, figures[2].seconds, ratio(figures[0].seconds, figures[2].seconds),
                    figures[0].peakMiB, figures[2].peakMiB, ratio(figures[0].peakMiB, figures[2].peakMiB),
                    applySeconds, bspatchSeconds, bench::medianOf(turns));
        // Apply memory against bspatch's and against the goal's bound: old + new + 64 MiB.
        const double boundMiB =
            (bench::fileSize(pair.oldPath) + bench::fileSize(pair.newPath)) / (1024.0 * 1024.0) + 64;
        std::printf("%-22s %4s   apply peak %5.0f MiB, bspatch %5.0f MiB (ratio %.2f); old + new + 64 MiB = %.1f MiB\n",
                    "", "", applyPeakMiB, bspatchPeakMiB, ratio(applyPeakMiB, bspatchPeakMiB), boundMiB);
        std::fflush(stdout);
    }
    std::printf("%-22s %4s | %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %6.3f %6.3f | %7.2f %7.2f %6.2f | %23s | %7.3f %7.3f "
                "%6.2f\n",
                "total", "", totals[0].size, totals[1].size, totals[2].size, peerTotal, totals[3].size, totals[4].size,
                ratio(totals[0].size, peerTotal), ratio(totals[1].size, peerTotal), totals[0].seconds,
                totals[2].seconds, ratio(totals[0].seconds, totals[2].seconds), "", applyTotal, bspatchTotal,
                ratio(applyTotal, bspatchTotal));
    std::printf("%-22s %4s | %9.0f %9.0f %9.0f %9s %9.0f %9.0f |\n", "total (both exe)", "", exeTotals[0].size,
                exeTotals[1].size, exeTotals[2].size, "", exeTotals[3].size, exeTotals[4].size);
    if (changed > 0) {
        std::printf("changed pairs: %d; geometric mean of format 2 / min(bsdiff, bsdiff+xz) %.3f (format 1: %.3f); "
                    "worst %.3f (%s); above 0.65: %d; larger than the peer: %d\n",
                    changed, std::exp(logSum / changed), std::exp(logSum1 / changed), worst, worstName.c_str(), over065,
                    overPeer);
        if (worstNear > -1e9)
            std::printf("near-identical pairs (peer under 2 KiB): worst format 2 - peer %+.0f bytes, %d over 128\n",
                        worstNear, nearOver);
    }
    std::printf("apply: medians of %d turns taken back to back; ratio: the median of the turns' ratios (total: of the "
                "medians)\n",
                kApplyTurns);
    std::printf("goals: geometric mean <= 0.42 of min(bsdiff, bsdiff+xz), no pair above 0.65 nor above the peer, a "
                "peer under 2 KiB + 128 bytes at most; generation <= 2x bsdiff's time + 1 s and its peak memory + 64 "
                "MiB; apply <= 1.5x bspatch's time + 0.5 s, peak memory <= old + new + 64 MiB\n");
    return failures == 0 ? 0 : 1;
}
