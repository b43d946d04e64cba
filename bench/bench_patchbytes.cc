// Where the bytes of a patch go: for an ELF pair, the element correction stream by stream of
// the encoded programs (each stream's block diff compressed on its own), the literal bytes
// that differ after the references are taken out, by the section of the new file they come
// from (the literal stream's compressed diff shared out by those bytes), and the patch's own
// four streams. Run by hand on pairs of the bench cache; not part of the tests.
//
// Usage: bench-patchbytes [--format 1|2] OLD NEW

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchutil.h"
#include "delta/apply/ensemblepatch.h"
#include "delta/apply/blockdiff.h"
#include "delta/common/lzma2.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/ensemblegenerator.h"
#include "delta/make/ensemblewriter.h"
#include "delta/make/lzma2encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct Section
{
    std::string name;
    uint64_t offset = 0, size = 0;
};

// The sections with file bytes of an ELF image, by name.
std::vector<Section> Sections(const Bytes &f)
{
    std::vector<Section> out;
    if (f.size() < 64 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0)
        return out;
    const bool is64 = f[4] == 2;
    const uint64_t shoff = is64 ? Le(&f[40], 8) : Le(&f[32], 4);
    const uint64_t shentsize = Le(&f[is64 ? 58 : 46], 2), shnum = Le(&f[is64 ? 60 : 48], 2),
                   shstrndx = Le(&f[is64 ? 62 : 50], 2);
    if (shoff + shnum * shentsize > f.size() || shstrndx >= shnum)
        return out;
    const auto field = [&](uint64_t i, int at32, int at64) {
        const uint8_t *h = &f[shoff + i * shentsize];
        return is64 ? Le(h + at64, 8) : Le(h + at32, 4);
    };
    const uint64_t strings = field(shstrndx, 16, 24);
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint8_t *h = &f[shoff + i * shentsize];
        if (Le(h + 4, 4) == 8) // no bits
            continue;
        Section s;
        const uint64_t name = strings + Le(h, 4);
        for (uint64_t c = name; c < f.size() && f[c]; ++c)
            s.name += char(f[c]);
        s.offset = field(i, 16, 24);
        s.size = field(i, 20, 32);
        if (s.size)
            out.push_back(s);
    }
    return out;
}

std::string SectionAt(const std::vector<Section> &sections, uint64_t offset)
{
    for (const Section &s : sections) {
        if (offset >= s.offset && offset - s.offset < s.size)
            return s.name;
    }
    return "(between sections)";
}

size_t Compressed(const uint8_t *bytes, size_t length)
{
    delta::ByteSink out;
    return delta::WriteLzma2Block(bytes, length, &out) ? out.length() : 0;
}

size_t DiffSize(const delta::ByteSink &old, const delta::ByteSink &now, int method, delta::ByteSink *diff)
{
    delta::ByteSource o(old.data(), old.length()), n(now.data(), now.length());
    delta::ByteSink local;
    delta::ByteSink *out = diff ? diff : &local;
    if (!delta::GenerateBlockDiff(&o, &n, out, false, method))
        return 0;
    return out->length();
}

} // namespace

int main(int argc, char **argv)
{
    delta::PatchFormat format = delta::PATCH_FORMAT_NEWEST;
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--format") == 0) {
        format = std::strcmp(argv[2], "1") == 0 ? delta::PATCH_FORMAT_1 : delta::PATCH_FORMAT_2;
        arg = 3;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: bench-patchbytes [--format 1|2] OLD NEW\n");
        return 2;
    }
    Bytes old, now;
    if (!bench::readWholeFile(argv[arg], &old) || !bench::readWholeFile(argv[arg + 1], &now))
        return 1;
    const int revision = delta::TransformRevision(format);

    // The whole patch and its four streams, each compressed on its own.
    delta::ByteSink patch;
    if (delta::GenerateEnsemblePatch(delta::ByteSource(old.data(), old.size()), delta::ByteSource(now.data(), now.size()),
                                     &patch, format) != delta::STATUS_OK)
        return 1;
    std::printf("patch (format %d): %u bytes\n", int(format), patch.length());
    {
        delta::ByteSource source(patch.data(), patch.length());
        uint32_t field;
        for (int i = 0; i < 5; ++i)
            source.ReadVarint(&field);
        delta::ByteSink body;
        delta::ByteSourceSet streams;
        if (delta::DecodeLzma2Block(&source, &body) && streams.Parse(body.data(), body.length())) {
            const char *names[] = {"descriptions", "parameter correction", "element correction",
                                   "ensemble correction"};
            for (uint32_t i = 0; i < 4 && i < streams.count(); ++i) {
                delta::ByteSource *s = streams.stream(i);
                std::printf("  stream %-22s %9zu bytes, alone compressed %8zu\n", names[i], s->Remaining(),
                            Compressed(s->position(), s->Remaining()));
            }
        }
    }

    const std::vector<delta::EnsembleElement> pairs =
        delta::PairEnsembleElements(delta::FindEnsembleElements(old.data(), old.size()),
                                    delta::FindEnsembleElements(now.data(), now.size()));
    if (pairs.empty()) {
        std::printf("no element pair\n");
        return 0;
    }
    const delta::EnsembleElement &pair = pairs[0];
    std::unique_ptr<delta::DisassembledProgram> baseProgram, newProgram;
    if (delta::DisassembleTrimmed(old.data() + pair.baseOffset, pair.baseLength, &baseProgram, revision) != 1 ||
        delta::DisassembleTrimmed(now.data() + pair.newOffset, pair.newLength, &newProgram, revision) != 1)
        return 1;
    delta::ApplyLabelNumbering(newProgram.get(), delta::AlignLabels(*baseProgram, *newProgram));
    std::unique_ptr<delta::EncodedProgram> baseEncoded = delta::EncodeProgram(*baseProgram);
    std::unique_ptr<delta::EncodedProgram> newEncoded = delta::EncodeProgram(*newProgram);
    delta::ByteSinkSet baseSet, newSet;
    if (!baseEncoded || !newEncoded || !delta::StoreEncodedProgram(*baseEncoded, &baseSet) ||
        !delta::StoreEncodedProgram(*newEncoded, &newSet))
        return 1;

    std::printf("element correction by encoded-program stream (each diff compressed alone):\n");
    const char *streamNames[] = {"origins",       "ops",          "literal bytes", "abs32 indexes",
                                 "rel32 indexes", "abs32 labels", "rel32 labels",  "copy counts"};
    size_t literalCost = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t size = DiffSize(*baseSet.stream(i), *newSet.stream(i), delta::BlockDiffOneLzma2Block, nullptr);
        if (i == 2)
            literalCost = size;
        std::printf("  %-14s old %9u new %9u -> %8zu bytes\n", streamNames[i], baseSet.stream(i)->length(),
                    newSet.stream(i)->length(), size);
    }

    // The literal bytes that differ: diff bytes that are not zero and extra bytes, by the new
    // stream's position (after its count's varint).
    delta::ByteSink plain;
    DiffSize(*baseSet.stream(2), *newSet.stream(2), 0, &plain);
    delta::ByteSource d(plain.data(), plain.length());
    uint8_t method;
    uint32_t newSize, controlLength, diffLength, extraLength;
    std::vector<uint8_t> differs(newSet.stream(2)->length(), 0);
    if (d.ReadByte(&method) && d.ReadVarint(&newSize) && d.ReadVarint(&controlLength) && d.ReadVarint(&diffLength) &&
        d.ReadVarint(&extraLength)) {
        const uint8_t *control = d.position(), *diff = control + controlLength, *extra = diff + diffLength;
        delta::ByteSource c(control, controlLength);
        size_t at = 0;
        int32_t x, y, z;
        while (at < newSize && c.ReadSignedVarint(&x) && c.ReadSignedVarint(&y) && c.ReadSignedVarint(&z)) {
            for (int32_t i = 0; i < x && at < differs.size(); ++i, ++at)
                differs[at] = *diff++ != 0;
            for (int32_t i = 0; i < y && at < differs.size(); ++i, ++at)
                differs[at] = 1;
            extra += y;
        }
    }
    // Each literal byte's file offset in the new element: the ops in order.
    size_t prefix = 0;
    {
        delta::ByteSource s(newSet.stream(2)->data(), newSet.stream(2)->length());
        uint32_t count;
        s.ReadVarint(&count);
        prefix = s.Consumed();
    }
    const std::vector<Section> sections = Sections(Bytes(now.begin() + pair.newOffset,
                                                         now.begin() + pair.newOffset + pair.newLength));
    std::map<std::string, std::pair<size_t, size_t>> bySection; // differing, literal bytes
    uint64_t file = 0;
    size_t literal = 0, count = 0, abs32 = 0;
    for (uint32_t op : newEncoded->m_Ops)
        abs32 += op == delta::OP_ABS32;
    for (uint32_t op : newEncoded->m_Ops) {
        uint32_t n = 0;
        if (op == delta::OP_COPY)
            n = newEncoded->m_CopyCounts[count++];
        else if (op == delta::OP_BYTE)
            n = 1;
        if (n) {
            for (uint32_t i = 0; i < n; ++i) {
                auto &entry = bySection[SectionAt(sections, file + i)];
                entry.first += prefix + literal + i < differs.size() && differs[prefix + literal + i];
                entry.second += 1;
            }
            literal += n;
            file += n;
        } else if (op == delta::OP_ELF_RELOCS || op == delta::OP_ELF_ARM_RELOCS) {
            file += 8 * abs32;
        } else if (op != delta::OP_ORIGIN && op != delta::OP_PE_RELOCS && op != delta::OP_PE64_RELOCS) {
            file += op >= delta::OP_REL32_ARM_FIRST && ((op >> 12) == 1 || (op >> 12) == 2) ? 2 : 4;
        }
    }
    size_t differing = 0;
    for (const auto &entry : bySection)
        differing += entry.second.first;
    std::printf("literal bytes that differ, by section of the new file (the literal diff's %zu bytes shared out):\n",
                literalCost);
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto &entry : bySection)
        order.push_back({entry.second.first, entry.first});
    std::sort(order.rbegin(), order.rend());
    for (const auto &o : order) {
        if (o.first == 0)
            continue;
        const auto &entry = bySection[o.second];
        std::printf("  %-22s %8zu of %9zu literal bytes differ -> about %8.0f bytes\n", o.second.c_str(), entry.first,
                    entry.second, differing ? double(literalCost) * entry.first / differing : 0.0);
    }
    return 0;
}
