#include "delta/make/packfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "delta/apply/blockdiff.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"
#include "delta/common/jobs.h"
#include "delta/common/mappedfile.h"
#include "delta/common/outputfile.h"
#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/lzma2encoder.h"
#include "log/log.h"

namespace delta {

namespace {

bool fail(const char *text, LogLevel level = LogLevel_ERROR)
{
    logMessage(text, level, std::string(), 0);
    return false;
}

uint32_t LoadU32BigEndian(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The recognised slices of a universal Mach-O file; false (and no elements) when the file
// is not one, its table is out of shape, or no slice is recognised.
bool findUniversalSlices(const uint8_t *bytes, size_t length, PackedElements *elements)
{
    static const uint8_t kUniversalMagic[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    constexpr uint32_t kMaxArchitectures = 8;
    constexpr size_t kHeaderSize = 8, kEntrySize = 20;
    // Longer than 4095 bytes, so the largest table (8 + 8 * 20 bytes) is inside the file.
    if (length <= 4095 || std::memcmp(bytes, kUniversalMagic, 4) != 0)
        return false;
    const uint32_t architectures = LoadU32BigEndian(bytes + 4);
    if (architectures > kMaxArchitectures)
        return false;

    elements->m_Count = 0;
    bool complete = true;
    for (uint32_t i = 0; i < architectures; ++i) {
        const uint8_t *entry = bytes + kHeaderSize + kEntrySize * i;
        const uint64_t offset = LoadU32BigEndian(entry + 8);
        const uint64_t size = LoadU32BigEndian(entry + 12);
        if (offset + size > UINT32_MAX || offset + size > length) {
            complete = false;
            break;
        }
        bool overlaps = false;
        for (uint32_t j = 0; j < elements->m_Count; ++j) {
            const PackedElement &e = elements->m_Items[j];
            overlaps = overlaps ||
                       (size != 0 && offset < uint64_t(e.m_Offset) + e.m_Length && e.m_Offset < offset + size);
        }
        if (overlaps) {
            complete = false;
            break;
        }
        ExecutableType kind;
        size_t detected;
        if (DetectImageType(bytes + offset, size, &kind, &detected) != STATUS_OK)
            continue;
        if (detected > size) {
            complete = false;
            break;
        }
        elements->m_Items[elements->m_Count++] = PackedElement{uint32_t(offset), uint32_t(size), kind};
    }
    // Stopped early or found nothing: the file is then looked at as a whole.
    if (!complete)
        elements->m_Count = 0;
    return elements->m_Count > 0;
}

bool writeHeader(ByteSink *output, uint32_t checksum, uint32_t directive)
{
    return output->WriteVarint(kPackedFileMagic) && output->WriteVarint(checksum) && output->WriteVarint(directive);
}

bool writePlainContainer(const uint8_t *bytes, size_t length, uint32_t checksum, ByteSink *output)
{
    if (!writeHeader(output, checksum, PACKED_PLAIN))
        return fail("could not write preprocess directive");
    if (!WriteLzma2Block(bytes, length, output))
        return fail("could not compress file");
    return true;
}

// One element: its encoded program serialised as a set into stream, its re-assembled image
// appended to images.
bool storeElement(const uint8_t *bytes, const PackedElement &element, ByteSink *stream, ByteSink *images)
{
    std::unique_ptr<DisassembledProgram> program;
    if (DisassembleExecutable(bytes + element.m_Offset, element.m_Length, &program) != STATUS_OK)
        return fail("could not parse file", LogLevel_WARNING);
    if (!TrimLabels(program.get()))
        return fail("could not trim labels");
    std::unique_ptr<EncodedProgram> encoded = EncodeProgram(*program);
    if (!encoded)
        return fail("could not encode program");
    program.reset();
    ByteSinkSet programSet;
    if (!StoreEncodedProgram(*encoded, &programSet))
        return fail("could not write encode program");
    if (!programSet.Serialize(stream))
        return fail("could not combine streams");
    if (AssembleImage(encoded.get(), images) != STATUS_OK)
        return fail("could not assemble program");
    return true;
}

// Bodies from this size on are compressed in two runs, the second starting with a dictionary
// reset, so that the reader decodes the halves on two cores; the container grows by 0.05 to
// 1.5 percent.
constexpr uint64_t kSplitBodyMinimum = uint64_t(1) << 20;

// Compresses the serialised set: the header, the programs and the final diff, in this order.
// The cut aims at equal decoding time, which grows about six times as fast with the
// compressed bytes as with the unpacked ones: a program compresses to a quarter or so, so
// each of its bytes costs some 2.5 units, while the diff is almost all zeros that cost one.
bool compressBody(const ByteSink &body, uint64_t header, uint64_t programs, uint64_t diff, ByteSink *output)
{
    if (body.length() < kSplitBodyMinimum)
        return WriteLzma2Block(body.data(), body.length(), output);
    const uint64_t cut = std::min<uint64_t>(header + programs / 2 + diff / 5, body.length() - 1);
    Lzma2Run first, second;
    const bool ok = RunJobs({
        [&] { return CompressLzma2Run(body.data(), static_cast<size_t>(cut), 0, &first); },
        [&] { return CompressLzma2Run(body.data() + cut, static_cast<size_t>(body.length() - cut), 0, &second); },
    });
    const Lzma2Run *const runs[] = {&first, &second};
    return ok && WriteLzma2Runs(runs, 2, output);
}

bool writeExecutableContainer(const uint8_t *bytes, size_t length, uint32_t checksum, const PackedElements &elements,
                              ByteSink *output)
{
    if (!output->WriteVarint(kPackedFileMagic))
        return fail("could not write magic");
    if (!output->WriteVarint(checksum))
        return fail("could not write crc");
    if (!output->WriteVarint(PACKED_EXECUTABLES))
        return fail("could not write preprocess directive");

    ByteSinkSet container;
    ByteSink images;
    for (uint32_t j = 0; j < elements.m_Count; ++j) {
        if (!storeElement(bytes, elements.m_Items[j], container.stream(j), &images))
            return false;
    }
    ByteSource old(images);
    ByteSource stored(bytes, length);
    if (!GenerateBlockDiff(&old, &stored, container.stream(elements.m_Count), false, BlockDiffUncompressed))
        return fail("could not generate diff");
    images.Release();
    container.set_count(elements.m_Count + 1);
    uint64_t programs = 0;
    for (uint32_t j = 0; j < elements.m_Count; ++j)
        programs += container.stream(j)->length();
    const uint64_t diff = container.stream(elements.m_Count)->length();
    ByteSink serialised;
    if (!container.Serialize(&serialised))
        return fail("could not combine dis and dif");
    if (!compressBody(serialised, serialised.length() - programs - diff, programs, diff, output))
        return fail("could not compress file");
    return true;
}

// The updater reads the container with the loaded, not the packer's own, programs; a
// container that does not give the input back must never be shipped.
bool unpacksTo(const ByteSink &container, const uint8_t *bytes, size_t length)
{
    ByteSink unpacked;
    return UnpackPackedBytes(container.data(), container.length(), &unpacked) && unpacked.length() == length &&
           (length == 0 || std::memcmp(unpacked.data(), bytes, length) == 0);
}

} // namespace

bool FindPackedElements(const uint8_t *bytes, size_t length, PackedElements *elements)
{
    elements->m_Count = 0;
    // Element offsets and lengths are 32-bit, as is every length of the container.
    if (length > UINT32_MAX)
        return false;
    if (!findUniversalSlices(bytes, length, elements)) {
        ExecutableType kind;
        size_t detected;
        if (DetectImageType(bytes, length, &kind, &detected) != STATUS_OK)
            return false;
        elements->m_Items[0] = PackedElement{0, uint32_t(detected), kind};
        elements->m_Count = 1;
    }
    for (uint32_t i = 0; i < elements->m_Count; ++i)
        logMessage(std::string("detected ") + ExecutableTypeName(elements->m_Items[i].m_Kind), LogLevel_DEBUG,
                   std::string(), 0);
    return true;
}

bool PackBytes(const uint8_t *bytes, size_t length, bool preprocess, ByteSink *output)
{
    const uint32_t checksum = Checksum(bytes, length);
    PackedElements elements;
    if (preprocess && FindPackedElements(bytes, length, &elements)) {
        ByteSink container;
        if (writeExecutableContainer(bytes, length, checksum, elements, &container)) {
            if (unpacksTo(container, bytes, length))
                return output->Append(&container);
            fail("packed executables do not unpack to the input");
        }
        fail("falling back to default compression", LogLevel_WARNING);
    }
    return writePlainContainer(bytes, length, checksum, output);
}

bool PackSmallest(const uint8_t *bytes, size_t length, ByteSink *output)
{
    ByteSink preprocessed;
    if (!PackBytes(bytes, length, true, &preprocessed))
        return false;
    ByteSource header(preprocessed);
    uint32_t magic, checksum, directive;
    if (header.ReadVarint(&magic) && header.ReadVarint(&checksum) && header.ReadVarint(&directive) &&
        directive == PACKED_EXECUTABLES) {
        ByteSink plain;
        if (!PackBytes(bytes, length, false, &plain))
            return false;
        if (plain.length() <= preprocessed.length())
            return output->Append(&plain);
    }
    return output->Append(&preprocessed);
}

bool PackFile(const char *inputPath, const char *outputPath, bool preprocess)
{
    MappedFile input;
    // An empty file cannot be mapped, but its container is well defined.
    if (!inputPath || (!input.Open(inputPath) && !MappedFile::IsReadableEmptyFile(inputPath)))
        return fail("could not open file");
    ByteSink output;
    if (!PackBytes(input.data(), input.length(), preprocess, &output))
        return false;
    input.Close();
    if (!outputPath || !WriteFileReplacing(outputPath, output.data(), output.length()))
        return fail("could not write output file");
    return true;
}

} // namespace delta
