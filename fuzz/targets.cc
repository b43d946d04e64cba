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
#include "productini/inifile.h"
#include "productini/releasesection.h"
#include "productini/updateplan.h"
#include "versioncheck/versiondecoder.h"

namespace hrwfuzz {

namespace {

bool packed(const uint8_t *data, size_t size)
{
    delta::ByteSink output;
    return delta::UnpackPackedBytes(data, size, &output);
}

// The whole input is a patch file for the fixed base.
bool ensemblePatch(const uint8_t *data, size_t size)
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
    return delta::ApplyEnsemblePatchStreams(&baseSource, &patch, &output) == delta::STATUS_OK;
}

// The first byte says how many of the following bytes are the base; the rest is the body's
// stream set, which is compressed behind a header that matches the base, so that the
// fuzzer gets past the checksum and the decompression to the streams themselves.
bool ensembleStreams(const uint8_t *data, size_t size)
{
    if (size < 1)
        return false;
    size_t baseLength = data[0];
    if (baseLength > size - 1)
        baseLength = size - 1;
    const uint8_t *base = data + 1;
    const uint8_t *body = base + baseLength;
    const size_t bodyLength = size - 1 - baseLength;

    delta::ByteSink patch;
    if (!patch.WriteVarint(delta::kEnsemblePatchMagic) || !patch.WriteVarint(delta::kEnsemblePatchVersion) ||
        !patch.WriteVarint(delta::Checksum(base, baseLength)) || !patch.WriteVarint(0) ||
        !patch.WriteVarint(uint32_t(baseLength)) || !delta::WriteLzma2Block(body, bodyLength, &patch))
        return false;
    delta::ByteSource baseSource(base, baseLength);
    delta::ByteSource patchSource(patch);
    delta::ByteSink output;
    // The header's target checksum (0) cannot be known in advance: a body that was read
    // and applied to the end fails only that last check.
    const int status = delta::ApplyEnsemblePatchStreams(&baseSource, &patchSource, &output);
    return status == delta::STATUS_OK || status == delta::STATUS_BAD_CHECKSUM;
}

// The first byte: the header option (top bit) and how many of the following bytes are the
// old bytes; the rest is the patch.
bool blockDiff(const uint8_t *data, size_t size)
{
    if (size < 1)
        return false;
    const bool header = (data[0] & 0x80) != 0;
    size_t oldLength = data[0] & 0x7F;
    if (oldLength > size - 1)
        oldLength = size - 1;
    delta::ByteSource old(data + 1, oldLength);
    delta::ByteSource patch(data + 1 + oldLength, size - 1 - oldLength);
    delta::ByteSink output;
    return delta::ApplyBlockDiff(&old, &patch, &output, header);
}

// A block diff between the two halves of the input must rebuild the second half exactly.
bool blockDiffRoundTrip(const uint8_t *data, size_t size)
{
    if (size < 2)
        return false;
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
    if (!delta::ApplyBlockDiff(&oldAgain, &patchSource, &output, true) || output.length() != newLength ||
        (newLength != 0 && std::memcmp(output.data(), now, newLength) != 0))
        std::abort();
    return true;
}

// A stream set, its nested set, then the same bytes as LZMA2 blocks and as varints.
bool streams(const uint8_t *data, size_t size)
{
    delta::ByteSourceSet set;
    const bool parsed = set.Parse(data, size);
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
    return parsed;
}

// The stream set of an encoded program, loaded and assembled.
bool encodedProgram(const uint8_t *data, size_t size)
{
    delta::ByteSourceSet set;
    if (!set.Parse(data, size))
        return false;
    std::unique_ptr<delta::EncodedProgram> program;
    if (delta::LoadEncodedProgram(&set, &program) != delta::STATUS_OK)
        return false;
    delta::ByteSink image;
    return delta::AssembleImage(program.get(), &image) == delta::STATUS_OK;
}

// Disassembles an image of one of the given kinds (others are rejected before disassembly,
// so that each target stays on its format), then encodes and assembles the program.
bool disassemble(const uint8_t *data, size_t size, std::initializer_list<delta::ExecutableType> kinds)
{
    delta::ExecutableType kind = delta::EXE_UNKNOWN;
    size_t detectedLength = 0;
    if (delta::DetectImageType(data, size, &kind, &detectedLength) != delta::STATUS_OK ||
        std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        return false;
    // The streamed encoding the applier uses stores what the kept program stores, and
    // accepts exactly what it accepts.
    delta::ByteSinkSet streamed;
    const bool streamedOk = delta::EncodeExecutable(data, size, &streamed) == delta::STATUS_OK;
    std::unique_ptr<delta::DisassembledProgram> program;
    if (delta::DisassembleTrimmed(data, size, &program) != delta::STATUS_OK) {
        if (streamedOk)
            std::abort();
        return false;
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

    if (delta::DisassembleExecutable(data, size, &program) != delta::STATUS_OK || !delta::TrimLabels(program.get()))
        return false;
    std::unique_ptr<delta::EncodedProgram> encoded = delta::EncodeProgram(*program);
    if (!encoded)
        return false;
    delta::ByteSink image;
    return delta::AssembleImage(encoded.get(), &image) == delta::STATUS_OK;
}

bool elf(const uint8_t *data, size_t size)
{
    return disassemble(data, size, {delta::EXE_ELF_32_X86, delta::EXE_ELF_32_ARM, delta::EXE_ELF_64_X64});
}

bool pe(const uint8_t *data, size_t size)
{
    return disassemble(data, size, {delta::EXE_WIN_32_X86, delta::EXE_WIN_32_X64});
}

bool macho(const uint8_t *data, size_t size)
{
    return disassemble(data, size, {delta::EXE_MACHO_X86, delta::EXE_MACHO_X64});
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
bool productIni(const uint8_t *data, size_t size)
{
    productini::ProductIni ini;
    QString error;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 30)));
    if (!productini::parse(bytes, &ini, &error))
        return false;
    // The release section is read before any file line is planned.
    productini::ReleaseSection release;
    if (productini::readReleaseSection(IniFile::read(bytes), &release, &error))
        productini::releaseRefusal(release, QStringLiteral("client_linux_x86"), 7, 8);
    const FuzzInstallation installation;
    productini::filesToHash(ini, installation);
    const DownloadReplaceLists lists = productini::plan(ini, installation, true, QStringLiteral("/install"));
    return !lists.downloads.isEmpty() || !lists.deletes.isEmpty();
}

bool versionReply(const uint8_t *data, size_t size)
{
    VersionInfo info;
    if (decodeVersions(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 30)), info) != 0)
        return false;
    // What only the signature would let through is decoded too, as if it held.
    VersionInfo signedInfo;
    if (info.hasSignature)
        decodeSignedVersions(info.signedVersions, signedInfo);
    return true;
}

} // namespace

const Target kTargets[] = {
    {"packed", packed},
    {"ensemblepatch", ensemblePatch},
    {"ensemblestreams", ensembleStreams},
    {"blockdiff", blockDiff},
    {"blockdiff-roundtrip", blockDiffRoundTrip},
    {"streams", streams},
    {"encodedprogram", encodedProgram},
    {"elf", elf},
    {"pe", pe},
    {"macho", macho},
    {"productini", productIni},
    {"versionreply", versionReply},
    {nullptr, nullptr},
};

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
