#include "fuzz/targets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <QtGlobal>

#include "delta/apply/blockdiff.h"
#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"
#include "installation/installjournal.h"
#include "productini/inifile.h"
#include "productini/releasesection.h"
#include "productini/updateplan.h"
#include "settings/updateinidata.h"
#include "versioncheck/versiondecoder.h"

namespace hrwfuzz {

namespace {

Verdict acceptedIf(bool accepted)
{
    return accepted ? Verdict::Accepted : Verdict::Refused;
}

bool sameBytes(const delta::ByteSink &sink, const uint8_t *data, size_t size)
{
    return sink.length() == size && (size == 0 || std::memcmp(sink.data(), data, size) == 0);
}

Verdict packed(const uint8_t *data, size_t size)
{
    delta::ByteSink output;
    return acceptedIf(delta::UnpackPackedBytes(data, size, &output));
}

// The whole input is a patch file for the fixed base.
Verdict ensemblePatch(const uint8_t *data, size_t size)
{
    static const std::vector<uint8_t> base = [] {
        std::ifstream in(ensembleBasePath(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty())
            std::abort(); // a fuzz run without its base would test nothing
        return bytes;
    }();
    delta::ByteSource baseSource(base.data(), base.size());
    delta::ByteSource patch(data, size);
    delta::ByteSink output;
    return acceptedIf(delta::ApplyEnsemblePatchStreams(&baseSource, &patch, &output) == delta::STATUS_OK);
}

// The first byte says how many of the following bytes are the base; the rest is the body's
// stream set, which is compressed behind a header of the given format that matches the base,
// so that the fuzzer gets past the checksum and the decompression to the streams themselves.
Verdict ensembleStreamsOf(const uint8_t *data, size_t size, delta::PatchFormat format)
{
    if (size < 1)
        return Verdict::Refused;
    size_t baseLength = data[0];
    if (baseLength > size - 1)
        baseLength = size - 1;
    const uint8_t *base = data + 1;
    const uint8_t *body = base + baseLength;
    const size_t bodyLength = size - 1 - baseLength;

    delta::ByteSink patch;
    if (!patch.WriteVarint(delta::kEnsemblePatchMagic) || !patch.WriteVarint(delta::EnsemblePatchVersion(format)) ||
        !patch.WriteVarint(delta::Checksum(base, baseLength)) || !patch.WriteVarint(0) ||
        !patch.WriteVarint(uint32_t(baseLength)) || !delta::WriteLzma2Block(body, bodyLength, &patch))
        return Verdict::Refused;
    delta::ByteSource baseSource(base, baseLength);
    delta::ByteSource patchSource(patch);
    delta::ByteSink output;
    // The header's target checksum (0) cannot be known in advance: a body that was read
    // and applied to the end fails only that last check.
    const int status = delta::ApplyEnsemblePatchStreams(&baseSource, &patchSource, &output);
    return acceptedIf(status == delta::STATUS_OK || status == delta::STATUS_BAD_CHECKSUM);
}

Verdict ensembleStreams(const uint8_t *data, size_t size)
{
    return ensembleStreamsOf(data, size, delta::PATCH_FORMAT_1);
}

Verdict ensembleStreams2(const uint8_t *data, size_t size)
{
    return ensembleStreamsOf(data, size, delta::PATCH_FORMAT_2);
}

// The first byte: the header option (top bit) and how many of the following bytes are the
// old bytes; the rest is the patch.
Verdict blockDiff(const uint8_t *data, size_t size)
{
    if (size < 1)
        return Verdict::Refused;
    const bool header = (data[0] & 0x80) != 0;
    size_t oldLength = data[0] & 0x7F;
    if (oldLength > size - 1)
        oldLength = size - 1;
    delta::ByteSource old(data + 1, oldLength);
    delta::ByteSource patch(data + 1 + oldLength, size - 1 - oldLength);
    delta::ByteSink output;
    return acceptedIf(delta::ApplyBlockDiff(&old, &patch, &output, header));
}

// A block diff between the two halves of the input must rebuild the second half exactly.
Verdict blockDiffRoundTrip(const uint8_t *data, size_t size)
{
    if (size < 2)
        return Verdict::Refused;
    const int method = data[0] % 3;
    const size_t split = (size - 1) / 2;
    const uint8_t *old = data + 1;
    const uint8_t *now = data + 1 + split;
    const size_t newLength = size - 1 - split;

    delta::ByteSource oldSource(old, split), newSource(now, newLength);
    delta::ByteSink patch;
    if (!delta::GenerateBlockDiff(&oldSource, &newSource, &patch, true, method))
        std::abort();
    delta::ByteSource oldAgain(old, split), patchSource(patch);
    delta::ByteSink output;
    if (!delta::ApplyBlockDiff(&oldAgain, &patchSource, &output, true) || !sameBytes(output, now, newLength))
        std::abort();
    return Verdict::RoundTrip;
}

// A set's streams written again as a set: the same bytes where the input was written so.
bool streamsWrittenBack(delta::ByteSourceSet set, const uint8_t *data, size_t size)
{
    delta::ByteSinkSet copy;
    copy.set_count(set.count());
    for (uint32_t i = 0; i < set.count(); ++i) {
        delta::ByteSource *stream = set.stream(i);
        if (!copy.stream(i)->Write(stream->position(), stream->Remaining()))
            return false;
    }
    delta::ByteSink bytes;
    return copy.Serialize(&bytes) && sameBytes(bytes, data, size);
}

// A stream set, its nested set, then the same bytes as LZMA2 blocks and as varints.
Verdict streams(const uint8_t *data, size_t size)
{
    delta::ByteSourceSet set;
    const bool parsed = set.Parse(data, size);
    const bool writtenBack = parsed && streamsWrittenBack(set, data, size);
    if (parsed) {
        delta::ByteSourceSet nested;
        if (set.ReadNestedSet(&nested))
            nested.AllConsumed();
        set.AllConsumed();
    }

    // The first block decoded whole and in pieces: the same verdict, bytes and end.
    delta::ByteSource whole(data, size), inPieces(data, size);
    delta::ByteSink wholeBytes;
    std::vector<uint8_t> pieces;
    const bool wholeOk = delta::DecodeLzma2Block(&whole, &wholeBytes);
    const bool piecesOk = delta::DecodeLzma2BlockInPieces(&inPieces, 4093, [&pieces](const uint8_t *b, size_t n) {
        if (n == 0 || n > 4093)
            std::abort();
        pieces.insert(pieces.end(), b, b + n);
        return true;
    });
    if (wholeOk != piecesOk || whole.Consumed() != inPieces.Consumed() ||
        (wholeOk && (pieces.size() != wholeBytes.length() ||
                     (!pieces.empty() && std::memcmp(pieces.data(), wholeBytes.data(), pieces.size()) != 0))))
        std::abort();

    delta::ByteSource source(data, size);
    delta::ByteSink sink;
    while (delta::DecodeLzma2Block(&source, &sink)) {
    }
    delta::ByteSource varints(data, size);
    uint32_t u;
    int32_t s;
    while (varints.ReadVarint(&u) && varints.ReadSignedVarint(&s)) {
    }
    return writtenBack ? Verdict::RoundTrip : acceptedIf(parsed);
}

// The stream set of an encoded program of the revision, loaded, stored again and assembled.
Verdict encodedProgramOf(const uint8_t *data, size_t size, int revision)
{
    delta::ByteSourceSet set;
    if (!set.Parse(data, size))
        return Verdict::Refused;
    std::unique_ptr<delta::EncodedProgram> program;
    if (delta::LoadEncodedProgram(&set, &program, false, revision) != delta::STATUS_OK)
        return Verdict::Refused;
    delta::ByteSinkSet stored;
    delta::ByteSink storedBytes;
    const bool writtenBack = delta::StoreEncodedProgram(*program, &stored) && stored.Serialize(&storedBytes) &&
                             sameBytes(storedBytes, data, size);
    delta::ByteSink image;
    if (delta::AssembleImage(program.get(), &image) != delta::STATUS_OK)
        return Verdict::Refused;
    return writtenBack ? Verdict::RoundTrip : Verdict::Accepted;
}

Verdict encodedProgram(const uint8_t *data, size_t size)
{
    return encodedProgramOf(data, size, 1);
}

// The second revision's programs take addresses held as data besides.
Verdict encodedProgram2(const uint8_t *data, size_t size)
{
    return encodedProgramOf(data, size, 2);
}

// Disassembles an image of one of the given kinds (others are rejected before disassembly,
// so that each target stays on its format), then encodes and assembles the program of the
// revision, which gives back the image's bytes where the disassembly understood them.
Verdict disassemble(const uint8_t *data, size_t size, std::initializer_list<delta::ExecutableType> kinds,
                    int revision = 1)
{
    delta::ExecutableType kind = delta::EXE_UNKNOWN;
    size_t detectedLength = 0;
    if (delta::DetectImageType(data, size, &kind, &detectedLength) != delta::STATUS_OK ||
        std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        return Verdict::Refused;
    // The streamed encoding the applier uses stores what the kept program stores, and
    // accepts exactly what it accepts.
    delta::ByteSinkSet streamed;
    const bool streamedOk = delta::EncodeExecutable(data, size, &streamed, nullptr, revision) == delta::STATUS_OK;
    std::unique_ptr<delta::DisassembledProgram> program;
    if (delta::DisassembleTrimmed(data, size, &program, revision) != delta::STATUS_OK) {
        if (streamedOk)
            std::abort();
        return Verdict::Refused;
    }
    delta::ByteSinkSet kept;
    delta::ByteSink keptBytes, streamedBytes;
    if ((delta::StoreProgram(std::move(program), &kept) == delta::STATUS_OK) != streamedOk)
        std::abort();
    if (streamedOk
        && (!kept.Serialize(&keptBytes) || !streamed.Serialize(&streamedBytes)
            || keptBytes.length() != streamedBytes.length()
            || std::memcmp(keptBytes.data(), streamedBytes.data(), keptBytes.length()) != 0))
        std::abort();

    if (delta::DisassembleExecutable(data, size, &program, delta::DisassembledProgram::FULL_PROGRAM, revision) !=
            delta::STATUS_OK ||
        !delta::TrimLabels(program.get()))
        return Verdict::Refused;
    std::unique_ptr<delta::EncodedProgram> encoded = delta::EncodeProgram(*program);
    if (!encoded)
        return Verdict::Refused;
    delta::ByteSink image;
    if (delta::AssembleImage(encoded.get(), &image) != delta::STATUS_OK)
        return Verdict::Refused;
    return sameBytes(image, data, detectedLength) ? Verdict::RoundTrip : Verdict::Accepted;
}

Verdict elf(const uint8_t *data, size_t size)
{
    return disassemble(data, size, {delta::EXE_ELF_32_X86, delta::EXE_ELF_32_ARM, delta::EXE_ELF_64_X64});
}

// The second revision reads more of an ELF file (relocation records with addends, symbol
// tables, every RIP-relative operand).
Verdict elf2(const uint8_t *data, size_t size)
{
    return disassemble(data, size, {delta::EXE_ELF_32_X86, delta::EXE_ELF_32_ARM, delta::EXE_ELF_64_X64}, 2);
}

// PE and Mach-O images are disassembled by both revisions (the second finds every
// RIP-relative operand and Go function tables); the verdict is the first's.
Verdict pe(const uint8_t *data, size_t size)
{
    const Verdict accepted = disassemble(data, size, {delta::EXE_WIN_32_X86, delta::EXE_WIN_32_X64});
    disassemble(data, size, {delta::EXE_WIN_32_X86, delta::EXE_WIN_32_X64}, 2);
    return accepted;
}

Verdict macho(const uint8_t *data, size_t size)
{
    const Verdict accepted = disassemble(data, size, {delta::EXE_MACHO_X86, delta::EXE_MACHO_X64});
    disassemble(data, size, {delta::EXE_MACHO_X86, delta::EXE_MACHO_X64}, 2);
    return accepted;
}

// An installation in memory: a file that is current for some inputs and a directory.
class FuzzInstallation : public productini::InstalledTree
{
public:
    bool exists(const QString &path) const override { return path == QLatin1String("lib.so") || isDirectory(path); }
    bool isDirectory(const QString &path) const override { return path == QLatin1String("data"); }
    QStringList entries(const QString &dir) const override
    {
        return isDirectory(dir) ? QStringList{QStringLiteral("readme.txt")} : QStringList();
    }
    QString digest(const QString &path) const override
    {
        return path == QLatin1String("lib.so") ? QStringLiteral("00") : QString();
    }
};

// The input is the client's product ini; parsed and planned in memory, no file touched.
// Accepted when it parses: the plan of a parsed ini refuses nothing.
Verdict productIni(const uint8_t *data, size_t size)
{
    productini::ProductIni ini;
    QString error;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 30)));
    if (!productini::parse(bytes, &ini, &error))
        return Verdict::Refused;
    // The release section is read before any file line is planned.
    productini::ReleaseSection release;
    if (productini::readReleaseSection(IniFile::read(bytes), &release, &error))
        productini::releaseRefusal(release, QStringLiteral("client_linux_x86"), 7, 8);
    const FuzzInstallation installation;
    productini::filesToHash(ini, installation);
    productini::plan(ini, installation, true, QStringLiteral("/install"), QStringLiteral("/session"));
    return Verdict::Accepted;
}

Verdict versionReply(const uint8_t *data, size_t size)
{
    VersionInfo info;
    if (decodeVersions(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 30)), info) != 0)
        return Verdict::Refused;
    // What only the signature would let through is decoded too, as if it held.
    VersionInfo signedInfo;
    if (info.hasSignature)
        decodeSignedVersions(info.signedVersions, signedInfo);
    return Verdict::Accepted;
}

QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 30)));
}

// The input is the installation journal's text, read as the recovery reads it; nothing it
// names is touched.
Verdict installJournal(const uint8_t *data, size_t size)
{
    RollbackDataList entries;
    bool committed = false;
    QString error;
    return acceptedIf(InstallJournal::parse(bytesOf(data, size), QStringLiteral("/install"), &entries, &committed,
                                            &error));
}

// The input is an update.ini, read as the updater reads its own. Accepted when every value
// the updater uses was taken.
Verdict updateIni(const uint8_t *data, size_t size)
{
    return acceptedIf(UpdateIniData::parse(bytesOf(data, size)).problems.isEmpty());
}

} // namespace

const Target kTargets[] = {
    {"packed", packed, false},
    {"ensemblepatch", ensemblePatch, false},
    {"ensemblestreams", ensembleStreams, false},
    {"ensemblestreams2", ensembleStreams2, false},
    {"blockdiff", blockDiff, false},
    {"blockdiff-roundtrip", blockDiffRoundTrip, true},
    {"streams", streams, true},
    {"encodedprogram", encodedProgram, true},
    {"encodedprogram2", encodedProgram2, true},
    {"elf", elf, true},
    {"elf2", elf2, true},
    {"pe", pe, true},
    {"macho", macho, true},
    {"productini", productIni, false},
    {"versionreply", versionReply, false},
    {"journal", installJournal, false},
    {"updateini", updateIni, false},
    {nullptr, nullptr, false},
};

const char *verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Refused:
        return "refused";
    case Verdict::Accepted:
        return "accepted";
    case Verdict::RoundTrip:
        return "roundtrip";
    }
    return "?";
}

const Target *findTarget(const char *name)
{
    for (const Target *t = kTargets; t->name; ++t) {
        if (std::strcmp(t->name, name) == 0)
            return t;
    }
    return nullptr;
}

const char *ensembleBasePath()
{
    return HRW_FUZZ_ENSEMBLE_BASE;
}

} // namespace hrwfuzz
