// Benchmark of the packed file container against xz, measured in the same run:
//   1. unpack time: "hrw-tool unpack" of a plain container (and the reader in memory) against
//      "xz --format=raw --lzma2=preset=9 -d" of the container's own raw LZMA2 stream, so both
//      decode the same bytes; and "hrw-tool unpack" of a preprocessed container against
//      "xz -d" of "xz -9" of the same file. Processes include their start, reading and
//      writing the output file; hrw-tool also flushes the output to disk (fsync) before it
//      renames it into place, which xz does not. Wall and CPU time are both shown: on a
//      shared machine the CPU time is the steadier figure. A preprocessed container's body
//      of a megabyte or more decodes in two parts on two threads, so its CPU time exceeds
//      its wall time; xz decodes on one.
//   2. size: the container with preprocessing (directive 2 wherever an image is found), the
//      plain one and what "hrw-tool pack --preprocess" keeps (the smaller of the two) against
//      "xz -9" (the .xz format, one thread) on real executables: the test fixtures, the
//      machine's own libraries and the ARM and PE libraries that "scripts/setup.sh --bench"
//      installs, plus any FILE given (for example Mach-O files).
//   3. --dir DIR: the same over every ELF file of DIR: for how many directive 2 was
//      possible and chosen, and how much smaller they were than "xz -9".
//
// Usage: bench-packedfile [FILE...]
//        bench-packedfile --only FILE...     (the size table of these files alone)
//        bench-packedfile --unpack           (the unpack times alone)
//        bench-packedfile --dir DIR [--max-size BYTES]
// Run by hand; not part of the tests.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "benchutil.h"
#include "delta/apply/packedfile.h"
#include "delta/common/mappedfile.h"
#include "delta/common/streams.h"
#include "delta/make/packfile.h"

namespace {

const char *const kUnpackInputs[] = {
    "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5",
    "/usr/lib/x86_64-linux-gnu/libQt5Gui.so.5",
    "/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5",
};

const char *const kFixtures[] = {
    "elf/x64_pie", "elf/x64_lib", "elf/x86_exe", "elf/x86_lib", "elf/x86_pie",
    "elf/arm_lib", "elf/arm_thumb_pie", "pe/pe32.exe", "pe/pe64.exe",
};

const char *const kMachineExecutables[] = {
    "/bin/ls",
    "/usr/lib/x86_64-linux-gnu/libz.so.1",
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/lib32/libc.so.6",
    "/usr/lib32/libstdc++.so.6",
    "/usr/arm-linux-gnueabihf/lib/libc.so.6",
    "/usr/arm-linux-gnueabihf/lib/libstdc++.so.6",
    "/usr/lib/gcc/i686-w64-mingw32/12-posix/libgcc_s_dw2-1.dll",
    "/usr/lib/gcc/i686-w64-mingw32/12-posix/libstdc++-6.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll",
};

std::string kindsOf(const uint8_t *data, size_t size)
{
    delta::PackedElements elements;
    if (!delta::FindPackedElements(data, size, &elements))
        return "-";
    std::string kinds;
    for (uint32_t i = 0; i < elements.m_Count; ++i)
        kinds += (i ? "+" : "") + std::string(delta::ExecutableTypeName(elements.m_Items[i].m_Kind));
    return kinds;
}

uint32_t directiveOf(const delta::ByteSink &container)
{
    delta::ByteSource source(container);
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i)
        source.ReadVarint(&value);
    return value;
}

bool pack(const uint8_t *data, size_t size, bool preprocess, delta::ByteSink *out)
{
    return delta::PackBytes(data, size, preprocess, out);
}

// The size of "xz -9" of the file, 0 when xz failed.
uint64_t xzSize(const std::string &path, const bench::ScratchDir &dir)
{
    const std::string out = dir.path("xz9.xz");
    if (bench::runProcess({"xz", "-9", "-T1", "-c", path}, out).status != 0)
        return 0;
    return bench::fileSize(out);
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr int kUnpackRuns = 21;

// The medians of a figure over the runs, and of its ratios in turns run back to back: a
// slow spell of the machine, which moves both times of a turn alike, cancels out there.
struct Medians
{
    double ours, peer, ratio;
};

Medians mediansOf(const std::vector<bench::ProcessRun> &ours, const std::vector<bench::ProcessRun> &peer,
                  double bench::ProcessRun::*figure)
{
    std::vector<double> mine, theirs, ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        mine.push_back(ours[i].*figure);
        theirs.push_back(peer[i].*figure);
        if (peer[i].*figure > 0)
            ratios.push_back(ours[i].*figure / peer[i].*figure);
    }
    return {bench::medianOf(mine), bench::medianOf(theirs), bench::medianOf(ratios)};
}

// Both programs, taking turns so that a slow spell of the machine hits both alike, writing
// their output into dir; the medians of their wall and CPU times. False when either failed
// or their outputs differ from data.
bool timeUnpack(const std::string &packed, const std::vector<std::string> &xz, const std::vector<uint8_t> &data,
                const bench::ScratchDir &dir, Medians *wall, Medians *cpu)
{
    const std::string xzOut = dir.path("xz.out"), ourOut = dir.path("ours.out");
    std::vector<bench::ProcessRun> peerRuns, ourRuns;
    for (int i = 0; i < kUnpackRuns; ++i) {
        peerRuns.push_back(bench::runProcess(xz, xzOut));
        ourRuns.push_back(bench::runProcess({HRW_TOOL_PATH, "unpack", packed, ourOut}));
        if (peerRuns.back().status != 0 || ourRuns.back().status != 0)
            return false;
    }
    *wall = mediansOf(ourRuns, peerRuns, &bench::ProcessRun::seconds);
    *cpu = mediansOf(ourRuns, peerRuns, &bench::ProcessRun::cpuSeconds);
    std::vector<uint8_t> check;
    return bench::sameFiles(xzOut, ourOut) && bench::readWholeFile(ourOut, &check) && check == data;
}

int unpackTimes(const bench::ScratchDir &dir)
{
    std::printf("1. Unpack time, median of %d runs taking turns (peer: xz -d of the same content, see below);\n"
                "   ratio: the median of the turns' ratios\n",
                kUnpackRuns);
    std::printf("%-20s %5s %-13s %8s %8s %6s | %8s %8s %6s | %8s %6s\n", "file", "MiB", "container", "ours", "xz -d",
                "ratio", "ours", "xz -d", "ratio", "reader", "ratio");
    std::printf("%-40s %-24s | %-24s | %s\n", "", "wall time", "CPU time (user + system)", "in memory, wall");
    for (const char *input : kUnpackInputs) {
        std::vector<uint8_t> data;
        if (!bench::readWholeFile(input, &data) || data.empty()) {
            std::printf("%-20s (not present)\n", baseName(input).c_str());
            continue;
        }
        const std::string name = baseName(input);
        for (bool preprocess : {false, true}) {
            delta::ByteSink container;
            if (!pack(data.data(), data.size(), preprocess, &container)) {
                std::fprintf(stderr, "bench-packedfile: packing %s failed\n", input);
                return 1;
            }
            const std::string packed = dir.path(name + ".packed");
            bench::writeWholeFile(packed, container.data(), container.length());

            // The peer's input: for the plain container its own raw LZMA2 stream (after the
            // three header varints, the properties byte and the size varint); otherwise
            // "xz -9" of the file.
            std::vector<std::string> xz;
            if (!preprocess) {
                delta::ByteSource body(container);
                uint32_t v;
                uint8_t properties;
                for (int i = 0; i < 3; ++i)
                    body.ReadVarint(&v);
                body.ReadByte(&properties);
                body.ReadVarint(&v);
                const std::string raw = dir.path(name + ".lzma2");
                bench::writeWholeFile(raw, body.position(), body.Remaining());
                xz = {"xz", "--format=raw", "--lzma2=preset=9", "-d", "-c", raw};
            } else {
                const std::string xzFile = dir.path(name + ".xz");
                bench::runProcess({"xz", "-9", "-T1", "-c", input}, xzFile);
                xz = {"xz", "-d", "-T1", "-c", xzFile};
            }
            Medians wall{}, cpu{};
            if (!timeUnpack(packed, xz, data, dir, &wall, &cpu)) {
                std::fprintf(stderr, "bench-packedfile: %s did not unpack right\n", input);
                return 1;
            }
            bool right = true;
            const double memory = bench::bestSeconds(5, [&] {
                delta::ByteSink out;
                right = right && delta::UnpackPackedBytes(container.data(), container.length(), &out) &&
                        out.length() == data.size();
            });
            if (!right) {
                std::fprintf(stderr, "bench-packedfile: UnpackPackedBytes failed on %s\n", input);
                return 1;
            }
            std::printf("%-20s %5.1f %-13s %7.3fs %7.3fs %6.3f | %7.3fs %7.3fs %6.3f | %7.3fs %6.3f\n", name.c_str(),
                        data.size() / 1048576.0, preprocess ? "preprocessed" : "plain", wall.ours, wall.peer,
                        wall.ratio, cpu.ours, cpu.peer, cpu.ratio, memory, memory / wall.peer);
        }
    }
    std::printf("plain: xz decodes the container's own raw LZMA2 stream (xz --format=raw --lzma2=preset=9 -d);\n"
                "preprocessed: xz -d of xz -9 of the same file. Both write their output to a file. ours: hrw-tool\n"
                "unpack (maps the input; a plain body is decoded, checksummed and written to a temporary file\n"
                "in 128 KiB pieces, a preprocessed one decoded whole, in two parts on two threads when it is\n"
                "1 MiB or more; then fsync and rename); reader: UnpackPackedBytes alone, against xz's wall time.\n");
    return 0;
}

int sizes(const std::vector<std::string> &inputs, const bench::ScratchDir &dir)
{
    std::printf("\n2. Size (peer: xz -9, .xz format, one thread)\n");
    std::printf("   preprocessed: PackFile with preprocessing (directive 2 where an image is found);\n"
                "   --preprocess: what hrw-tool pack --preprocess writes, the smaller of that and plain\n");
    std::printf("%-34s %-22s %9s %9s %9s %12s %12s %7s %7s\n", "file", "kind", "bytes", "xz -9", "plain",
                "preprocessed", "--preprocess", "pre/xz", "tool/xz");
    uint64_t xz86 = 0, pre86 = 0, tool86 = 0;
    for (const std::string &input : inputs) {
        delta::MappedFile file;
        if (!file.Open(input)) {
            std::printf("%-34s (not present)\n", baseName(input).c_str());
            continue;
        }
        delta::ByteSink plain, preprocessed;
        if (!pack(file.data(), file.length(), false, &plain) ||
            !pack(file.data(), file.length(), true, &preprocessed)) {
            std::fprintf(stderr, "bench-packedfile: packing %s failed\n", input.c_str());
            return 1;
        }
        const uint64_t xz = xzSize(input, dir);
        const uint32_t tool = std::min(plain.length(), preprocessed.length());
        const std::string kinds = kindsOf(file.data(), file.length());
        const std::string pre = std::to_string(preprocessed.length()) + " (" +
                                std::to_string(directiveOf(preprocessed)) + ")";
        std::printf("%-34s %-22s %9zu %9llu %9u %12s %12u %7.3f %7.3f\n", baseName(input).c_str(), kinds.c_str(),
                    file.length(), static_cast<unsigned long long>(xz), plain.length(), pre.c_str(), tool,
                    xz ? double(preprocessed.length()) / double(xz) : 0.0, xz ? double(tool) / double(xz) : 0.0);
        if (kinds.find("X86") != std::string::npos || kinds.find("X64") != std::string::npos) {
            xz86 += xz;
            pre86 += preprocessed.length();
            tool86 += tool;
        }
    }
    if (xz86)
        std::printf("x86 and x86-64 executables together: xz -9 %llu bytes, preprocessed %llu (%.3f), "
                    "--preprocess %llu (%.3f)\n",
                    static_cast<unsigned long long>(xz86), static_cast<unsigned long long>(pre86),
                    double(pre86) / double(xz86), static_cast<unsigned long long>(tool86),
                    double(tool86) / double(xz86));
    return 0;
}

bool isElf(const delta::MappedFile &file)
{
    return file.length() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0;
}

int directorySurvey(const std::string &path, uint64_t maxSize, const bench::ScratchDir &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::set<std::string> seen;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(path, error)) {
        std::error_code e;
        if (!entry.is_regular_file(e))
            continue;
        const std::string real = fs::canonical(entry.path(), e).string();
        if (!e && seen.insert(real).second)
            files.push_back(real);
    }
    std::sort(files.begin(), files.end());

    std::printf("3. Every ELF file of %s%s (peer: xz -9, .xz format, one thread)\n", path.c_str(),
                maxSize ? (" up to " + std::to_string(maxSize) + " bytes").c_str() : "");
    std::printf("%-40s %-14s %11s %11s %11s %11s %4s %8s\n", "file", "kind", "bytes", "xz -9", "pack", "--preproc",
                "dir", "pre/xz");
    struct Totals
    {
        size_t files = 0, smaller = 0;
        uint64_t input = 0, xz = 0, packed = 0;
        void add(uint64_t in, uint64_t x, uint64_t p)
        {
            ++files;
            input += in;
            xz += x;
            packed += p;
            smaller += p < x;
        }
    } all, directive2, chosen2;
    size_t skipped = 0;
    const double start = bench::now();
    for (const std::string &name : files) {
        delta::MappedFile file;
        if (!file.Open(name) || !isElf(file))
            continue;
        if (maxSize && file.length() > maxSize) {
            ++skipped;
            continue;
        }
        delta::ByteSink preprocessed, plain;
        if (!pack(file.data(), file.length(), true, &preprocessed) ||
            !pack(file.data(), file.length(), false, &plain)) {
            std::fprintf(stderr, "bench-packedfile: packing %s failed\n", name.c_str());
            return 1;
        }
        delta::ByteSink check;
        if (!delta::UnpackPackedBytes(preprocessed.data(), preprocessed.length(), &check) ||
            check.length() != file.length() || std::memcmp(check.data(), file.data(), file.length()) != 0) {
            std::fprintf(stderr, "bench-packedfile: %s did not unpack to itself\n", name.c_str());
            return 1;
        }
        const uint64_t xz = xzSize(name, dir);
        const uint32_t directive = directiveOf(preprocessed);
        all.add(file.length(), xz, std::min(preprocessed.length(), plain.length()));
        if (directive == delta::PACKED_EXECUTABLES) {
            directive2.add(file.length(), xz, preprocessed.length());
            if (preprocessed.length() < plain.length())
                chosen2.add(file.length(), xz, preprocessed.length());
        }
        std::printf("%-40s %-14s %11zu %11llu %11u %11u %4u %8.3f\n", baseName(name).c_str(),
                    kindsOf(file.data(), file.length()).c_str(), file.length(), static_cast<unsigned long long>(xz),
                    plain.length(), preprocessed.length(), directive,
                    xz ? double(preprocessed.length()) / double(xz) : 0.0);
        std::fflush(stdout);
    }
    auto report = [](const char *what, const Totals &t) {
        std::printf("%s: %zu files, %.1f MiB; %llu bytes against xz -9 %llu bytes: %.2f%% smaller (ratio %.4f); "
                    "smaller than xz -9 for %zu of them\n",
                    what, t.files, t.input / 1048576.0, static_cast<unsigned long long>(t.packed),
                    static_cast<unsigned long long>(t.xz), t.xz ? 100.0 * (1.0 - double(t.packed) / double(t.xz)) : 0.0,
                    t.xz ? double(t.packed) / double(t.xz) : 0.0, t.smaller);
    };
    std::printf("\nELF files: %zu (%zu larger ones skipped), %.0f s\n", all.files, skipped, bench::now() - start);
    report("directive 2 possible (PackFile with preprocessing)", directive2);
    report("directive 2 chosen by hrw-tool pack --preprocess (the smaller container)", chosen2);
    report("all ELF files, hrw-tool pack --preprocess", all);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bench::ScratchDir dir;
    if (!args.empty() && args[0] == "--dir") {
        if (args.size() != 2 && !(args.size() == 4 && args[2] == "--max-size")) {
            std::fprintf(stderr, "usage: bench-packedfile --dir DIR [--max-size BYTES]\n");
            return 2;
        }
        return directorySurvey(args[1], args.size() == 4 ? std::strtoull(args[3].c_str(), nullptr, 10) : 0, dir);
    }

    if (!args.empty() && args[0] == "--only")
        return sizes(std::vector<std::string>(args.begin() + 1, args.end()), dir);
    if (args.size() == 1 && args[0] == "--unpack")
        return unpackTimes(dir);

    std::vector<std::string> inputs;
    for (const char *fixture : kFixtures)
        inputs.push_back(std::string(HRW_DELTA_FIXTURES) + "/" + fixture);
    inputs.insert(inputs.end(), std::begin(kMachineExecutables), std::end(kMachineExecutables));
    inputs.insert(inputs.end(), args.begin(), args.end());

    if (const int status = unpackTimes(dir))
        return status;
    return sizes(inputs, dir);
}
