/*
 * Turns a field-by-field description of a Mach-O image into file bytes. BuildMacho serialises the
 * segments through SegmentCommand, appends the caller's raw commands, puts the header in front
 * once their count and total size are known, and lays the contents over the result last.
 * StandardMacho only fills in a description, which a test may alter before building it. Values are
 * written as given, with no check that they agree with each other.
 */
#include "support/macho_builder.h"

#include <cstring>

namespace hrwtest {
namespace {

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
    // Low byte first, whatever the host's byte order: 0x1000007 becomes 07 00 00 01.
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t> *out, uint64_t v)
{
    Put32(out, uint32_t(v));
    Put32(out, uint32_t(v >> 32));
}
void PutName(std::vector<uint8_t> *out, const std::string &name)
{
    // The field is padded with zeros. A longer name is cut, and one of 16 characters or more
    // leaves no terminator.
    char field[16] = {};
    std::memcpy(field, name.data(), name.size() < 16 ? name.size() : 16);
    out->insert(out->end(), field, field + 16);
}

std::vector<uint8_t> SegmentCommand(const MachoSegment &seg, bool is64)
{
    // An explicit command overrides the width of the image, and only 25 selects the 64-bit layout;
    // any other number is written with the 32-bit layout.
    const uint32_t cmd = seg.command ? seg.command : (is64 ? 25 : 1);
    const bool wide = cmd == 25;
    std::vector<uint8_t> out;
    Put32(&out, cmd);
    // The fixed part plus one record per section: a 64-bit segment with one section takes 72 + 80
    // = 152 bytes. The writes below must add up to this, since a reader finds the next command by
    // cmdsize.
    const uint32_t cmdsize = wide ? 72 + 80 * uint32_t(seg.sections.size()) : 56 + 68 * uint32_t(seg.sections.size());
    Put32(&out, cmdsize);
    PutName(&out, seg.name);
    if (wide) {
        Put64(&out, seg.vmaddr);
        Put64(&out, seg.vmsize);
        Put64(&out, seg.fileoff);
        Put64(&out, seg.filesize);
    } else {
        Put32(&out, uint32_t(seg.vmaddr));
        Put32(&out, uint32_t(seg.vmsize));
        Put32(&out, uint32_t(seg.fileoff));
        Put32(&out, uint32_t(seg.filesize));
    }
    Put32(&out, 7); // maxprot
    Put32(&out, 5); // initprot
    Put32(&out, uint32_t(seg.sections.size()));
    Put32(&out, 0); // flags
    for (const MachoSection &sec : seg.sections) {
        PutName(&out, sec.name);
        PutName(&out, seg.name);
        if (wide) {
            Put64(&out, sec.addr);
            Put64(&out, sec.size);
        } else {
            Put32(&out, uint32_t(sec.addr));
            Put32(&out, uint32_t(sec.size));
        }
        Put32(&out, sec.offset);
        Put32(&out, 4); // align
        Put32(&out, 0); // reloff
        Put32(&out, 0); // nreloc
        Put32(&out, sec.flags);
        Put32(&out, 0); // reserved1
        Put32(&out, 0); // reserved2
        if (wide)
            Put32(&out, 0); // reserved3
    }
    return out;
}

} // namespace

std::vector<uint8_t> BuildMacho(const MachoImage &image)
{
    std::vector<uint8_t> commands;
    uint32_t count = 0;
    for (const MachoSegment &seg : image.segments) {
        std::vector<uint8_t> cmd = SegmentCommand(seg, image.is64);
        commands.insert(commands.end(), cmd.begin(), cmd.end());
        ++count;
    }
    for (const std::vector<uint8_t> &cmd : image.otherCommands) {
        commands.insert(commands.end(), cmd.begin(), cmd.end());
        ++count;
    }

    std::vector<uint8_t> out;
    Put32(&out, image.is64 ? 0xFEEDFACF : 0xFEEDFACE);
    Put32(&out, image.cpuType ? image.cpuType : (image.is64 ? 0x1000007 : 7));
    Put32(&out, 3); // cpu subtype
    Put32(&out, image.fileType);
    // 0 is a valid override, so only a negative ncmds selects the real count.
    Put32(&out, image.ncmds >= 0 ? uint32_t(image.ncmds) : count);
    Put32(&out, uint32_t(commands.size()));
    Put32(&out, 0); // flags
    if (image.is64)
        Put32(&out, 0); // reserved
    out.insert(out.end(), commands.begin(), commands.end());

    // fileSize is a minimum: a shorter file is padded with zeros, a longer one is not cut.
    if (out.size() < image.fileSize)
        out.resize(image.fileSize, 0);
    // Pieces are copied in order, so a later one overwrites an earlier one, and a low offset
    // overwrites the header or the commands. A piece that ends past the file extends it.
    for (const auto &piece : image.contents) {
        if (out.size() < piece.first + piece.second.size())
            out.resize(piece.first + piece.second.size(), 0);
        std::memcpy(out.data() + piece.first, piece.second.data(), piece.second.size());
    }
    return out;
}

uint32_t StandardMachoCodeRva(bool is64)
{
    // In the 64-bit image __TEXT is the base, so the code has RVA 0x1000. In the 32-bit one the
    // base is 0 and the RVA equals the address, 0x1000 + 0x1000 = 0x2000.
    return is64 ? 0x1000 : 0x2000;
}

MachoImage StandardMacho(bool is64, const std::vector<uint8_t> &code)
{
    // 64-bit __PAGEZERO covers the low 4 GiB and has no sections, so the disassembler drops
    // it and __TEXT becomes the lowest segment; the 32-bit one is kept and rebases to 0.
    const uint64_t text = is64 ? 0x100000000ull : 0x1000;
    MachoImage image;
    image.is64 = is64;
    image.fileSize = 0x2900;

    MachoSegment pagezero;
    pagezero.name = "__PAGEZERO";
    pagezero.vmaddr = 0;
    pagezero.vmsize = text;
    image.segments.push_back(pagezero);

    MachoSegment textSeg;
    textSeg.name = "__TEXT";
    textSeg.vmaddr = text;
    textSeg.vmsize = 0x2000;
    textSeg.fileoff = 0;
    textSeg.filesize = 0x2000;
    MachoSection textSec;
    textSec.name = "__text";
    textSec.addr = text + 0x1000;
    // The code must fit in 0x1000 bytes: the __DATA bytes are written later at file offset 0x2000
    // and would overwrite the rest.
    textSec.size = code.size();
    textSec.offset = 0x1000;
    textSec.flags = kMachoCodeFlags;
    textSeg.sections.push_back(textSec);
    image.segments.push_back(textSeg);

    MachoSegment dataSeg;
    dataSeg.name = "__DATA";
    dataSeg.vmaddr = text + 0x2000;
    dataSeg.vmsize = 0x1000;
    dataSeg.fileoff = 0x2000;
    dataSeg.filesize = 0x800;
    MachoSection dataSec;
    dataSec.name = "__data";
    dataSec.addr = text + 0x2000;
    dataSec.size = 0x40;
    dataSec.offset = 0x2000;
    dataSeg.sections.push_back(dataSec);
    image.segments.push_back(dataSeg);

    MachoSegment linkedit;
    linkedit.name = "__LINKEDIT";
    linkedit.vmaddr = text + 0x3000;
    linkedit.vmsize = 0x1000;
    linkedit.fileoff = 0x2800;
    linkedit.filesize = 0x100;
    image.segments.push_back(linkedit);

    image.contents.push_back({0x1000, code});
    std::vector<uint8_t> data(0x40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0x30 + i);
    image.contents.push_back({0x2000, data});
    std::vector<uint8_t> link(0x100, 0xAB);
    image.contents.push_back({0x2800, link});
    return image;
}

} // namespace hrwtest
