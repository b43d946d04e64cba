// Truncated and corrupted copies of every PE and Mach-O fixture go through detection and
// disassembly. Nothing may crash, and nothing the program points at may lie outside the
// image; each copy sits in an allocation of its exact size, so the AddressSanitizer build
// (-DHRW_SANITIZE=address) also catches any read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "delta/common/status.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "support/macho_builder.h"
#include "support/pe_macho_support.h"

using namespace hrwtest;

namespace {

struct Fixture
{
    std::string name;
    std::vector<uint8_t> bytes;
    size_t headerBytes; // where the headers end: every bit before this is flipped
};

std::vector<uint8_t> MachoCode(bool is64)
{
    const uint32_t rva = StandardMachoCodeRva(is64);
    X86Code c(rva);
    c.rel({0xE8}, rva + 0x40).rel({0x0F, 0x84}, rva + 0x48).rel({0xE9}, rva + 0x2000);
    c.rel({0xFF, 0x15}, rva + 0x1010).rel({0x48, 0x8D, 0x05}, rva + 0x1020).rel({0x48, 0x8B, 0x0D}, rva + 0x30);
    c.padTo(rva + 0x40).raw({0x55, 0x48, 0x89, 0xE5}).rel({0xE8}, rva).raw({0x5D, 0xC3});
    c.padTo(rva + 0x60, 0xCC);
    return c.bytes;
}

std::vector<Fixture> Fixtures()
{
    std::vector<Fixture> out;
    // MZ stub, PE headers and seven section headers end before 0x2A0; the Mach-O load
    // commands before 0x1E0.
    out.push_back({"pe/pe32.exe", ReadFixture("pe/pe32.exe"), 0x2A0});
    out.push_back({"pe/pe64.exe", ReadFixture("pe/pe64.exe"), 0x2A0});
    out.push_back({"macho32", BuildMacho(StandardMacho(false, MachoCode(false))), 0x1E0});
    out.push_back({"macho64", BuildMacho(StandardMacho(true, MachoCode(true))), 0x1E0});
    return out;
}

// Runs one copy, held in an allocation of exactly its size, through both entry points,
// checks that they agree and that every literal run lies inside the copy, then encodes
// and assembles the program, which reads every byte it points at.
::testing::AssertionResult Exercise(const uint8_t *source, size_t length)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    if (length)
        std::memcpy(copy.get(), source, length);
    const uint8_t *begin = copy.get();
    const uint8_t *end = begin + length;

    delta::ExecutableType kind = delta::EXE_UNKNOWN;
    size_t detected = 0;
    const int detectStatus = delta::DetectImageType(begin, length, &kind, &detected);
    std::unique_ptr<delta::DisassembledProgram> program;
    const int status = delta::DisassembleExecutable(begin, length, &program);

    if (detectStatus != delta::STATUS_OK) {
        if (detectStatus != delta::STATUS_UNKNOWN_EXECUTABLE || status != delta::STATUS_UNKNOWN_EXECUTABLE)
            return ::testing::AssertionFailure() << "detection " << detectStatus << ", disassembly " << status;
        return ::testing::AssertionSuccess();
    }
    if (detected > length)
        return ::testing::AssertionFailure() << "detected length " << detected;
    if (status != delta::STATUS_OK) {
        if (status != delta::STATUS_DISASSEMBLY_FAILED || program)
            return ::testing::AssertionFailure() << "disassembly status " << status;
        return ::testing::AssertionSuccess();
    }
    if (program->kind() != kind)
        return ::testing::AssertionFailure() << "program kind " << program->kind() << ", detected " << kind;
    for (const delta::Instruction &insn : program->instructions()) {
        if (insn.kind() != delta::INSN_BYTES)
            continue;
        if (insn.bytes() < begin || insn.count() > size_t(end - insn.bytes()))
            return ::testing::AssertionFailure() << "literal run of " << insn.count() << " bytes at offset "
                                                 << (insn.bytes() - begin) << " leaves the image";
    }
    std::unique_ptr<delta::EncodedProgram> encoded = delta::EncodeProgram(*program);
    if (!encoded)
        return ::testing::AssertionFailure() << "encoding failed";
    delta::ByteSink image;
    const int assembled = delta::AssembleImage(encoded.get(), &image);
    // A corrupted image may carry two relocation-table markers, which cannot be assembled.
    if (assembled != delta::STATUS_OK && assembled != delta::STATUS_ASSEMBLY_FAILED)
        return ::testing::AssertionFailure() << "assembly status " << assembled;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(PeMachoMutation, TruncatedCopies)
{
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.bytes.size(), f.headerBytes);
        // Every length within the headers, so each field is cut once; then every fifth.
        for (size_t length = 0; length <= f.bytes.size(); length += length < f.headerBytes ? 1 : 5) {
            ASSERT_TRUE(Exercise(f.bytes.data(), length)) << "cut to " << length << " bytes";
        }
    }
}

TEST(PeMachoMutation, BitFlippedCopies)
{
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> bytes = f.bytes;
        // Every bit of the headers; in the rest one bit of every fifth byte, enough to turn
        // opcodes and displacements into each other without repeating near-equal cases.
        for (size_t at = 0; at < bytes.size(); at += at < f.headerBytes ? 1 : 5) {
            for (int bit = 0; bit < 8; ++bit) {
                if (at >= f.headerBytes && bit != int(at % 8))
                    continue;
                bytes[at] ^= uint8_t(1u << bit);
                ASSERT_TRUE(Exercise(bytes.data(), bytes.size())) << "bit " << bit << " of byte " << at << " flipped";
                bytes[at] ^= uint8_t(1u << bit);
            }
        }
    }
}

TEST(PeMachoMutation, RandomlyCorruptedAndCutCopies)
{
    std::mt19937 random(20261213);
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.name);
        for (int round = 0; round < 1500; ++round) {
            std::vector<uint8_t> bytes = f.bytes;
            const int writes = 1 + int(random() % 6);
            for (int i = 0; i < writes; ++i) {
                // Mostly header fields, where one value steers many reads.
                const size_t span = random() % 4 ? f.headerBytes : bytes.size();
                const size_t at = random() % span;
                const uint32_t kinds[] = {0x00, 0xFF, 0x80, 0x7F, uint32_t(random() & 0xFF)};
                bytes[at] = uint8_t(kinds[random() % 5]);
            }
            if (random() % 3 == 0)
                bytes.resize(random() % bytes.size());
            ASSERT_TRUE(Exercise(bytes.data(), bytes.size())) << "round " << round;
        }
    }
}
