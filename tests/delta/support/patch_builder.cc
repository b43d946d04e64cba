/*
 * Builds ensemble patches from their parts, applies them in memory and splits them into parts
 * again. A patch is a run of varint header fields followed by one LZMA2 block that holds a
 * serialised stream set. PlainPatchParts prepares the fields for a pair of files,
 * BuildEnsemblePatch writes them, and DecodeEnsemblePatch reads them in the same order.
 */
#include "support/patch_builder.h"

#include <random>
#include <string>

#include "delta/apply/blockdiff.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/streams.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"

namespace delta {
namespace testing {

namespace {

Bytes bytesOf(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

} // namespace

Bytes SampleText(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so the text is the same on every
    // platform; the distribution classes give no such promise.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += "entry " + std::to_string(rng() % 997) + " of the file\n";
    return Bytes(s.begin(), s.begin() + n);
}

Bytes Varints(std::initializer_list<uint32_t> values)
{
    ByteSink sink;
    for (uint32_t v : values)
        sink.WriteVarint(v);
    return bytesOf(sink);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint32_t ChecksumOf(const Bytes &bytes)
{
    return Checksum(bytes.data(), bytes.size());
}

Bytes SerializeStreams(const std::vector<Bytes> &streams)
{
    ByteSinkSet set;
    set.set_count(uint32_t(streams.size()));
    // The second bound keeps stream(i) inside the set; streams past kMaxStreams are not written.
    for (size_t i = 0; i < streams.size() && i < ByteSinkSet::kMaxStreams; ++i)
        set.stream(i)->Write(streams[i].data(), streams[i].size());
    ByteSink sink;
    set.Serialize(&sink);
    return bytesOf(sink);
}

Bytes EmptySet()
{
    return SerializeStreams(std::vector<Bytes>(ByteSinkSet::kMaxStreams));
}

Bytes BlockDiff(const Bytes &old, const Bytes &now, int method, Lzma2Effort effort)
{
    ByteSource oldSource(old.data(), old.size());
    ByteSource newSource(now.data(), now.size());
    ByteSink patch;
    // An empty result tells the caller that no diff could be generated.
    if (!GenerateBlockDiff(&oldSource, &newSource, &patch, false, method, effort))
        return Bytes();
    return bytesOf(patch);
}

Bytes Lzma2Block(const Bytes &bytes, Lzma2Effort effort)
{
    ByteSink sink;
    WriteLzma2Block(bytes.data(), bytes.size(), &sink, 0, effort);
    return bytesOf(sink);
}

Bytes BuildEnsemblePatch(const EnsemblePatchParts &parts)
{
    // A given body is written as it is, so a test can put a damaged block behind a valid header.
    // An empty body selects the streams.
    return Concat({Varints({parts.magic, parts.version, parts.sourceChecksum, parts.targetChecksum,
                            parts.sizePrediction}),
                   parts.body.empty() ? Lzma2Block(SerializeStreams(parts.streams)) : parts.body});
}

EnsemblePatchParts PlainPatchParts(const Bytes &base, const Bytes &target)
{
    EnsemblePatchParts parts;
    parts.sourceChecksum = ChecksumOf(base);
    parts.targetChecksum = ChecksumOf(target);
    parts.sizePrediction = uint32_t(base.size());
    // The first stream is the single varint 0. The next two are diffs between identical empty
    // sets, and only the last one carries the change from base to target.
    parts.streams = {Varints({0}), BlockDiff(EmptySet(), EmptySet()), BlockDiff(EmptySet(), EmptySet()),
                     BlockDiff(base, target)};
    return parts;
}

int ApplyPatchBytes(const Bytes &base, const Bytes &patch, Bytes *output)
{
    ByteSource baseSource(base.data(), base.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink sink;
    const int status = ApplyEnsemblePatchStreams(&baseSource, &patchSource, &sink);
    // Assigned whatever the status is, so earlier contents of output do not survive a failed call.
    if (output)
        output->assign(sink.data(), sink.data() + sink.length());
    return status;
}

bool DecodeEnsemblePatch(const Bytes &patch, EnsemblePatchParts *parts)
{
    ByteSource source(patch.data(), patch.size());
    ByteSink body;
    // The chain stops at the first field that cannot be read, so parts may be partly overwritten
    // when the result is false.
    if (!source.ReadVarint(&parts->magic) || !source.ReadVarint(&parts->version) ||
        !source.ReadVarint(&parts->sourceChecksum) || !source.ReadVarint(&parts->targetChecksum) ||
        !source.ReadVarint(&parts->sizePrediction) || !DecodeLzma2Block(&source, &body))
        return false;
    ByteSourceSet set;
    if (!set.Parse(body.data(), body.length()))
        return false;
    parts->streams.clear();
    for (uint32_t i = 0; i < set.count(); ++i)
        parts->streams.emplace_back(set.stream(i)->position(), set.stream(i)->end());
    // A body left over from earlier use would take precedence over the streams in
    // BuildEnsemblePatch.
    parts->body.clear();
    return true;
}

} // namespace testing
} // namespace delta
