#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hrwtest {

struct PeSection
{
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    std::vector<uint8_t> data; // written at rawOffset (may be shorter than rawSize)
};

// A PE32 or PE32+ image described field by field, so tests can bend any field.
struct PeImage
{
    bool pe64 = false;
    uint32_t peOffset = 0x80;        // the offset stored at 60
    uint16_t magic = 0;              // 0: 0x10B or 0x20B to match pe64
    int32_t optionalHeaderSize = -1; // -1: the natural size with 16 data directories
    uint64_t imageBase = 0x400000;
    uint32_t sizeOfImage = 0; // 0: the end of the highest section, page-aligned
    uint32_t numberOfRvaAndSizes = 16;
    uint32_t directories[16][2] = {}; // (RVA, size)
    std::vector<PeSection> sections;
    int32_t numberOfSections = -1; // -1: sections.size()
    uint32_t fileSize = 0;         // 0: the end of the last section's raw data
};

std::vector<uint8_t> BuildPe(const PeImage &image);

// A base relocation table as a linker writes it: one block per 4 KiB page, entries of
// (type << 12 | offset), a zero entry padding odd blocks. The RVAs must be sorted.
std::vector<uint8_t> PeRelocBlocks(const std::vector<uint32_t> &rvas, uint16_t type);

// An image with ".text" (code at RVA 0x1000, file 0x400), ".data" (RVA 0x2000, file
// 0x600, 0x200 bytes of data) and ".reloc" (RVA 0x3000, file 0x800) holding the
// relocation blocks for abs32Rvas, with the type that matches the image.
PeImage StandardPe(bool pe64, const std::vector<uint8_t> &code, const std::vector<uint32_t> &abs32Rvas = {});

// Writes a little-endian value into bytes at offset (growing them when needed).
void PokeLe(std::vector<uint8_t> *bytes, size_t offset, uint64_t value, int size);

} // namespace hrwtest
