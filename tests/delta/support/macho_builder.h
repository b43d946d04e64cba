#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hrwtest {

// Section flags: pure instructions of regular type, the only sections the Mach-O
// disassembler scans; and plain data.
constexpr uint32_t kMachoCodeFlags = 0x80000400;
constexpr uint32_t kMachoDataFlags = 0;

struct MachoSection
{
    std::string name;
    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t offset = 0;
    uint32_t flags = kMachoDataFlags;
};

struct MachoSegment
{
    std::string name;
    uint64_t vmaddr = 0;
    uint64_t vmsize = 0;
    uint64_t fileoff = 0;
    uint64_t filesize = 0;
    std::vector<MachoSection> sections;
    // 0: the segment command that matches the image (1 or 25); otherwise written as given.
    uint32_t command = 0;
};

// A thin Mach-O image described field by field, so tests can bend any field.
struct MachoImage
{
    bool is64 = true;
    uint32_t cpuType = 0; // 0: the x86 or x86-64 CPU type that matches is64
    uint32_t fileType = 2;
    std::vector<MachoSegment> segments;
    // Load commands other than segments (cmd, cmdsize and body), written after them.
    std::vector<std::vector<uint8_t>> otherCommands;
    // ncmds as written; -1: the number of commands actually written.
    int64_t ncmds = -1;
    uint64_t fileSize = 0x3000;
    // Bytes placed at file offsets after the headers are written.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> contents;
};

std::vector<uint8_t> BuildMacho(const MachoImage &image);

// An executable laid out like a linker's output: __PAGEZERO, __TEXT whose "__text" section
// holds `code` at file offset 0x1000, __DATA with one data section at 0x2000, and
// __LINKEDIT with 0x100 bytes at 0x2800. Addresses start at 0x100000000 (64-bit) or
// 0x1000 (32-bit) for __TEXT.
MachoImage StandardMacho(bool is64, const std::vector<uint8_t> &code);

// The RVA of the first code byte of a StandardMacho image once the disassembler has
// rebased its addresses onto the lowest recorded segment.
uint32_t StandardMachoCodeRva(bool is64);

} // namespace hrwtest
