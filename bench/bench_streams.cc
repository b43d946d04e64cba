// Benchmark of the byte-stream layer against named peers, measured in the same run:
//   - LZMA2 block decode (DecodeLzma2Block) against "xz --format=raw --lzma2=preset=9 -d"
//     decoding the same raw stream (process start and file reading included for xz);
//   - Checksum against zlib's crc32 over the same bytes.
// Usage: bench-streams [FILE...]; the default input is a few large system libraries.
// Run by hand; not part of the tests.

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "benchutil.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/streams.h"
#include "delta/make/lzma2encoder.h"

namespace {

const char *const kDefaultInputs[] = {
    "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5",
    "/usr/lib/x86_64-linux-gnu/libQt5Gui.so.5",
    "/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5",
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> inputs(argv + 1, argv + argc);
    if (inputs.empty())
        inputs.assign(std::begin(kDefaultInputs), std::end(kDefaultInputs));

    std::vector<uint8_t> data;
    for (const std::string &path : inputs) {
        std::vector<uint8_t> part;
        if (!bench::readWholeFile(path, &part)) {
            std::fprintf(stderr, "bench-streams: cannot read %s\n", path.c_str());
            return 1;
        }
        data.insert(data.end(), part.begin(), part.end());
    }
    std::printf("input: %zu files, %.1f MiB\n", inputs.size(), data.size() / 1048576.0);

    bench::ScratchDir dir;
    delta::ByteSink block;
    const double encodeStart = bench::now();
    if (!delta::WriteLzma2Block(data.data(), data.size(), &block)) {
        std::fprintf(stderr, "bench-streams: encoding failed\n");
        return 1;
    }
    std::printf("encode (preset 9): %.2f s, block %.1f MiB\n", bench::now() - encodeStart,
                block.length() / 1048576.0);

    // The raw stream is the block without its properties byte and size varint.
    delta::ByteSource header(block);
    uint8_t properties;
    uint32_t size;
    header.ReadByte(&properties);
    header.ReadVarint(&size);
    const std::string raw = dir.path("stream.lzma2");
    bench::writeWholeFile(raw, header.position(), header.Remaining());

    const std::vector<std::string> xz = {"xz", "--format=raw", "--lzma2=preset=9", "-d", "-c", raw};
    const bench::ProcessRun check = bench::runProcess(xz, dir.path("xz.out"));
    std::vector<uint8_t> xzOutput;
    if (check.status != 0 || !bench::readWholeFile(dir.path("xz.out"), &xzOutput) || xzOutput != data) {
        std::fprintf(stderr, "bench-streams: xz could not decode the block's stream\n");
        return 1;
    }
    const bench::ProcessRun xzRun = bench::bestOf(5, xz);

    bool decodedRight = true;
    const double ours = bench::bestSeconds(5, [&] {
        delta::ByteSource source(block);
        delta::ByteSink out;
        decodedRight = decodedRight && delta::DecodeLzma2Block(&source, &out) && out.length() == data.size() &&
                       std::equal(data.begin(), data.end(), out.data());
    });
    if (!decodedRight) {
        std::fprintf(stderr, "bench-streams: DecodeLzma2Block failed\n");
        return 1;
    }

    // Checksum: enough passes for a stable figure.
    const int passes = static_cast<int>(1 + (512u << 20) / (data.size() + 1));
    uint32_t sinkValue = 0;
    const double checksum = bench::bestSeconds(3, [&] {
        for (int i = 0; i < passes; ++i)
            sinkValue += delta::Checksum(data.data(), data.size());
    });
    const double zlib = bench::bestSeconds(3, [&] {
        for (int i = 0; i < passes; ++i)
            sinkValue += static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
    });
    const double gib = double(data.size()) * passes / (1u << 30);

    std::printf("\n%-34s %10s %10s %8s\n", "measure", "ours", "peer", "ours/peer");
    std::printf("%-34s %9.3fs %9.3fs %8.2f   (peer: xz -d, best of 5)\n", "LZMA2 decode", ours, xzRun.seconds,
                ours / xzRun.seconds);
    std::printf("%-34s %7.2fGB/s %7.2fGB/s %8.2f   (peer: zlib crc32; time ratio)\n", "Checksum", gib / checksum,
                gib / zlib, checksum / zlib);
    std::printf("(check value %08x)\n", sinkValue);
    return 0;
}
