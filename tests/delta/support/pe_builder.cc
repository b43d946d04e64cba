/*
 * Turns a description of a PE image into file bytes and makes the base relocation blocks for it.
 * BuildPe first works out where the headers lie and how large the file and the image are, then
 * writes the headers, the section table and the section data. PokeLe grows its buffer when a value
 * lies past the end, whereas the block copies stay within the file as it is. StandardPe only fills
 * in a description, which a test can change before building.
 */
#include "support/pe_builder.h"

#include <algorithm>
#include <cstring>

namespace hrwtest {

void PokeLe(std::vector<uint8_t> *bytes, size_t offset, uint64_t value, int size)
{
    // A write at the current end therefore appends, which PeRelocBlocks relies on.
    if (bytes->size() < offset + size)
        bytes->resize(offset + size, 0);
    for (int i = 0; i < size; ++i)
        (*bytes)[offset + i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> BuildPe(const PeImage &image)
{
    // PE32+ has wider stack and heap sizes, so its data directories start 16 bytes later.
    const uint32_t directoriesAt = image.pe64 ? 112 : 96;
    const uint32_t optionalSize
        = image.optionalHeaderSize >= 0 ? uint32_t(image.optionalHeaderSize) : directoriesAt + 16 * 8;
    // The signature takes 4 bytes and the file header 20. The section table follows the chosen
    // optional header size, so an override moves the table too.
    const uint32_t optionalAt = image.peOffset + 24;
    const uint32_t tableAt = optionalAt + optionalSize;

    uint32_t fileSize = image.fileSize;
    uint32_t imageEnd = 0x1000;
    for (const PeSection &s : image.sections) {
        if (!image.fileSize)
            fileSize = std::max(fileSize, s.rawOffset + s.rawSize);
        // A virtual size of 0 counts as 1, so each section takes at least one page: address 0x3000
        // with size 0 ends at 0x4000.
        imageEnd = std::max(imageEnd, (s.virtualAddress + std::max(s.virtualSize, 1u) + 0xFFF) & ~0xFFFu);
    }
    // A computed size also covers the section table when no section has raw data. An explicit
    // fileSize is not raised here.
    if (!image.fileSize)
        fileSize = std::max<uint32_t>(fileSize, tableAt + 40 * image.sections.size());

    std::vector<uint8_t> out(fileSize, 0);
    out[0] = 'M';
    out[1] = 'Z';
    PokeLe(&out, 60, image.peOffset, 4);
    PokeLe(&out, image.peOffset, 0x00004550, 4); // "PE\0\0"
    PokeLe(&out, image.peOffset + 4, image.pe64 ? 0x8664 : 0x14C, 2);
    const uint32_t count
        = image.numberOfSections >= 0 ? uint32_t(image.numberOfSections) : uint32_t(image.sections.size());
    // An override changes only this field; the table still gets its records from the sections
    // list.
    PokeLe(&out, image.peOffset + 6, count, 2);
    PokeLe(&out, image.peOffset + 20, optionalSize, 2);
    PokeLe(&out, image.peOffset + 22, 0x0102, 2); // executable, 32-bit machine

    // Fields written here may lie beyond a deliberately short optional header; they are
    // still inside the file, which is all the tests need.
    std::vector<uint8_t> opt(directoriesAt + 16 * 8, 0);
    PokeLe(&opt, 0, image.magic ? image.magic : (image.pe64 ? 0x20B : 0x10B), 2);
    PokeLe(&opt, 4, 0x200, 4);   // SizeOfCode
    PokeLe(&opt, 8, 0x400, 4);   // SizeOfInitializedData
    PokeLe(&opt, 16, 0x1000, 4); // AddressOfEntryPoint
    PokeLe(&opt, 20, 0x1000, 4); // BaseOfCode
    if (image.pe64) {
        PokeLe(&opt, 24, image.imageBase, 8);
    } else {
        PokeLe(&opt, 24, 0x2000, 4); // BaseOfData
        PokeLe(&opt, 28, image.imageBase, 4);
    }
    PokeLe(&opt, 32, 0x1000, 4); // SectionAlignment
    PokeLe(&opt, 36, 0x200, 4);  // FileAlignment
    PokeLe(&opt, 56, image.sizeOfImage ? image.sizeOfImage : imageEnd, 4);
    PokeLe(&opt, 60, 0x400, 4); // SizeOfHeaders
    PokeLe(&opt, directoriesAt - 4, image.numberOfRvaAndSizes, 4);
    for (int i = 0; i < 16; ++i) {
        PokeLe(&opt, directoriesAt + 8 * i, image.directories[i][0], 4);
        PokeLe(&opt, directoriesAt + 8 * i + 4, image.directories[i][1], 4);
    }
    // The optional header is cut where the file ends; poking its fields straight into out would
    // have made a short file grow.
    const size_t optBytes = std::min<size_t>(opt.size(), out.size() > optionalAt ? out.size() - optionalAt : 0);
    // This must come before the section table: with a short optionalHeaderSize the two overlap,
    // and the table has to win.
    std::memcpy(out.data() + optionalAt, opt.data(), optBytes);

    for (size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection &s = image.sections[i];
        const size_t at = tableAt + 40 * i;
        std::vector<uint8_t> header(40, 0);
        std::memcpy(header.data(), s.name.data(), std::min<size_t>(8, s.name.size()));
        PokeLe(&header, 8, s.virtualSize, 4);
        PokeLe(&header, 12, s.virtualAddress, 4);
        PokeLe(&header, 16, s.rawSize, 4);
        PokeLe(&header, 20, s.rawOffset, 4);
        // The exact name ".text" selects the first value; code under another name gets the same
        // value as data.
        PokeLe(&header, 36, s.name == ".text" ? 0x60000020 : 0x40000040, 4);
        // A record that does not fit whole is left out, and so is section data that would run past
        // the end.
        if (at + 40 <= out.size())
            std::memcpy(out.data() + at, header.data(), 40);
        if (!s.data.empty() && s.rawOffset + s.data.size() <= out.size())
            std::memcpy(out.data() + s.rawOffset, s.data.data(), s.data.size());
    }
    return out;
}

std::vector<uint8_t> PeRelocBlocks(const std::vector<uint32_t> &rvas, uint16_t type)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < rvas.size()) {
        const uint32_t page = rvas[i] & ~0xFFFu;
        std::vector<uint16_t> entries;
        // Only neighbouring RVAs share a block, hence the need for sorted input. With type 3, RVA
        // 0x1008 gives page 0x1000 and entry 0x3008.
        while (i < rvas.size() && (rvas[i] & ~0xFFFu) == page)
            entries.push_back(uint16_t((type << 12) | (rvas[i++] & 0xFFF)));
        // Padding keeps the block size a multiple of 4: three entries become four, and the size is
        // 8 + 2 * 4 = 16.
        if (entries.size() % 2)
            entries.push_back(0);
        const size_t at = out.size();
        PokeLe(&out, at, page, 4);
        PokeLe(&out, at + 4, 8 + 2 * entries.size(), 4);
        for (uint16_t e : entries)
            PokeLe(&out, out.size(), e, 2);
    }
    return out;
}

PeImage StandardPe(bool pe64, const std::vector<uint8_t> &code, const std::vector<uint32_t> &abs32Rvas)
{
    PeImage image;
    image.pe64 = pe64;
    image.imageBase = pe64 ? 0x140000000ull : 0x400000;

    PeSection text;
    text.name = ".text";
    text.virtualAddress = 0x1000;
    text.virtualSize = uint32_t(code.size());
    text.rawOffset = 0x400;
    // Rounded up to the file alignment: 0x10 bytes of code take 0x200, 0x201 bytes take 0x400. The
    // raw offsets of the later sections move with it.
    text.rawSize = uint32_t((code.size() + 0x1FF) & ~size_t(0x1FF));
    text.data = code;
    image.sections.push_back(text);

    PeSection data;
    data.name = ".data";
    data.virtualAddress = 0x2000;
    data.virtualSize = 0x200;
    data.rawOffset = text.rawOffset + text.rawSize;
    data.rawSize = 0x200;
    for (int i = 0; i < 0x200; ++i)
        data.data.push_back(uint8_t(i * 7));
    image.sections.push_back(data);

    PeSection reloc;
    reloc.name = ".reloc";
    reloc.virtualAddress = 0x3000;
    reloc.data = PeRelocBlocks(abs32Rvas, pe64 ? 10 : 3);
    reloc.virtualSize = uint32_t(reloc.data.size());
    reloc.rawOffset = data.rawOffset + data.rawSize;
    // The relocation blocks must fit in 0x200 bytes, because this size sets the end of the file
    // and BuildPe does not copy data that runs past it.
    reloc.rawSize = 0x200;
    image.sections.push_back(reloc);
    if (!reloc.data.empty()) {
        image.directories[5][0] = reloc.virtualAddress;
        image.directories[5][1] = uint32_t(reloc.data.size());
    }
    return image;
}

} // namespace hrwtest
