// The second patch format: the references its element transformation adds (a table of
// built images, one per kind, found by the second revision and not by the first, encoded and
// assembled back to the image, and patched across a change of layout), the header's version
// dispatch, and damaged format-2 patches refused.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delta/apply/ensemblepatch.h"
#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/assembler.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/ensemblegenerator.h"
#include "delta/make/ensemblewriter.h"
#include "support/elf_builder.h"
#include "support/files.h"
#include "support/macho_builder.h"
#include "support/pe_builder.h"
#include "support/patch_builder.h"

namespace delta {
namespace {

using testing::AppendU32;
using testing::ElfBuilder;
using testing::PutU16;
using testing::PutU32;
using testing::PutU64;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kX86 = 3, kX64 = 62;
constexpr uint32_t kProgbits = 1, kRela = 4, kRel = 9, kDynsym = 11;

Bytes Le32(uint32_t value)
{
    Bytes out;
    AppendU32(&out, value);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Where the built image's sections start: the builder places each after the one before, at
// address = file offset. `shift` bytes of padding come first, so that every address moves.
struct Layout
{
    uint64_t code = 0, data = 0;
};

// x86-64 code whose operands address data through [rip+disp32] with opcodes and prefixes
// the first revision does not know: lea r8 (REX 4C), a store, an SSE compare and a VEX load.
Bytes RipCode(uint64_t code, uint64_t data)
{
    Bytes out;
    const auto operand = [&](Bytes opcode) {
        const uint64_t fieldEnd = code + out.size() + opcode.size() + 4;
        out.insert(out.end(), opcode.begin(), opcode.end());
        const Bytes disp = Le32(uint32_t(data + 8 * (out.size() % 4) - fieldEnd));
        out.insert(out.end(), disp.begin(), disp.end());
        out.push_back(0x90);
    };
    operand({0x4C, 0x8D, 0x05});
    operand({0x89, 0x05});
    operand({0x66, 0x0F, 0x2E, 0x05});
    operand({0xC5, 0xF8, 0x10, 0x05});
    out.resize(64, 0xC3);
    return out;
}

Bytes BuildRip(uint32_t shift, uint16_t type = 3)
{
    ElfBuilder b(true, kX64, type);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.NextOffset();
    const uint64_t data = code + 64;
    b.AddSection(kProgbits, RipCode(code, data));
    b.AddSection(kProgbits, Bytes(64, 0x11));
    return b.Build();
}

// Pointer slots in data, each with a relative relocation (offset, type 8, addend: the address
// the slot holds), as a position-independent x86-64 library has them.
Bytes BuildRelative(uint32_t shift)
{
    ElfBuilder b(true, kX64);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.AddSection(kProgbits, Bytes(64, 0x90));
    const uint64_t slots = b.NextOffset();
    Bytes data, rela;
    for (uint32_t i = 0; i < 4; ++i) {
        Bytes slot(8, 0);
        PutU64(&slot, 0, code + 16 * i);
        data.insert(data.end(), slot.begin(), slot.end());
        Bytes record(24, 0);
        PutU64(&record, 0, slots + 8 * i);
        PutU64(&record, 8, 8);
        PutU64(&record, 16, code + 16 * i);
        rela.insert(rela.end(), record.begin(), record.end());
    }
    b.AddSection(kProgbits, data);
    b.AddSection(kRela, rela, 24);
    return b.Build();
}

// A dynamic symbol table: a null symbol, two defined ones and an undefined one.
Bytes Symbols(bool is64, uint64_t code)
{
    Bytes table;
    const auto symbol = [&](uint32_t name, uint16_t section, uint64_t value) {
        Bytes s(is64 ? 24 : 16, 0);
        PutU32(&s, 0, name);
        if (is64) {
            s[4] = 0x12;
            PutU16(&s, 6, section);
            PutU64(&s, 8, value);
            PutU64(&s, 16, 4);
        } else {
            PutU32(&s, 4, uint32_t(value));
            PutU32(&s, 8, 4);
            s[12] = 0x12;
            PutU16(&s, 14, section);
        }
        table.insert(table.end(), s.begin(), s.end());
    };
    symbol(0, 0, 0);
    symbol(1, 2, code + 8);
    symbol(5, 2, code + 40);
    symbol(9, 0, 0);
    return table;
}

Bytes BuildSymbols(bool is64, uint32_t shift)
{
    ElfBuilder b(is64, is64 ? kX64 : kX86);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.AddSection(kProgbits, Bytes(64, 0x90));
    b.AddSection(kDynsym, Symbols(is64, code), is64 ? 24 : 16);
    return b.Build();
}

// Unwind tables of three functions: .eh_frame with a CIE whose FDE addresses are
// pc-relative (0x1B) and an FDE per function, and .eh_frame_hdr's sorted table of the
// functions and their FDEs, found through a PT_GNU_EH_FRAME program header.
Bytes BuildUnwind(bool is64, uint32_t shift)
{
    constexpr uint32_t kFunctions = 3;
    ElfBuilder b(is64, is64 ? kX64 : kX86);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.AddSection(kProgbits, Bytes(16 * kFunctions, 0x90));
    const uint64_t frame = b.NextOffset();
    Bytes frames = Cat({Le32(20), Le32(0), Bytes{1, 'z', 'R', 0, 1, 0x78, 0x10, 1, 0x1B}, Bytes(7, 0)});
    std::vector<uint64_t> fdes;
    for (uint32_t i = 0; i < kFunctions; ++i) {
        fdes.push_back(frame + frames.size());
        const uint64_t field = frame + frames.size() + 8;
        frames = Cat({frames, Le32(16), Le32(uint32_t(frames.size() + 4)), Le32(uint32_t(code + 16 * i - field)),
                      Le32(16), Bytes(4, 0)});
    }
    frames = Cat({frames, Le32(0)});
    b.AddSection(kProgbits, frames);
    const uint64_t hdr = b.NextOffset();
    Bytes table = Cat({Bytes{1, 0x1B, 0x03, 0x3B}, Le32(uint32_t(frame - (hdr + 4))), Le32(kFunctions)});
    for (uint32_t i = 0; i < kFunctions; ++i)
        table = Cat({table, Le32(uint32_t(code + 16 * i - hdr)), Le32(uint32_t(fdes[i] - hdr))});
    b.AddSection(kProgbits, table);
    b.AddSegment(1, 0, 0, 0x10000, 0x10000);
    b.AddSegment(0x6474E550, hdr, hdr, table.size(), table.size());
    return b.Build();
}

// 32-bit x86 position-independent code: a pc thunk (mov ebx, [esp]; ret), a function that
// calls it and adds the GOT's distance, then reads data through ebx: mov, lea and an indexed
// mov, each with a displacement counted from the GOT, which DT_PLTGOT names.
Bytes BuildGotRelative(uint32_t shift)
{
    constexpr uint32_t kDynamic = 6;
    ElfBuilder b(false, kX86);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.NextOffset();
    const uint64_t data = code + 64, got = data + 32;
    Bytes text{0x8B, 0x1C, 0x24, 0xC3};
    const auto append = [&](Bytes bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); };
    append(Cat({Bytes{0xE8}, Le32(uint32_t(code - (code + text.size() + 5)))}));
    append(Cat({Bytes{0x81, 0xC3}, Le32(uint32_t(got - (code + text.size())))}));
    append(Cat({Bytes{0x8B, 0x83}, Le32(uint32_t(data - got))}));
    append(Cat({Bytes{0x8D, 0x8B}, Le32(uint32_t(data + 8 - got))}));
    append(Cat({Bytes{0x8B, 0x84, 0xB3}, Le32(uint32_t(data + 16 - got))}));
    text.resize(64, 0xC3);
    b.AddSection(kProgbits, text);
    b.AddSection(kProgbits, Bytes(32, 0x22));
    b.AddSection(kProgbits, Bytes(12, 0));
    b.AddSection(kDynamic, Cat({Le32(3), Le32(uint32_t(got)), Le32(0), Le32(0)}), 8);
    return b.Build();
}

// Sets the flags of section index (1 the first added).
void SetFlags(Bytes *image, bool is64, uint32_t index, uint64_t flags)
{
    uint64_t shoff = 0;
    for (int i = is64 ? 7 : 3; i >= 0; --i)
        shoff = (shoff << 8) | (*image)[(is64 ? 40 : 32) + i];
    const uint64_t at = shoff + (is64 ? 64 : 40) * index + 8;
    if (is64)
        PutU64(image, at, flags);
    else
        PutU32(image, at, uint32_t(flags));
}

// Marks the section as holding instructions (SHF_EXECINSTR).
void SetExecutable(Bytes *image, bool is64, uint32_t index)
{
    SetFlags(image, is64, index, 4);
}

// Data of an executable without relocations, past its first 64 KiB: two words that are
// addresses of its code, one too small and one past the image.
Bytes BuildDataPointers(bool is64, uint16_t type, uint32_t shift)
{
    ElfBuilder b(is64, is64 ? kX64 : kX86, type);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    const uint64_t code = b.AddSection(kProgbits, Bytes(64, 0x90));
    Bytes data;
    for (uint64_t value : {code, code + 16, uint64_t(7), uint64_t(0xFFFFFFF0)}) {
        Bytes word(is64 ? 8 : 4, 0);
        if (is64)
            PutU64(&word, 0, value);
        else
            PutU32(&word, 0, uint32_t(value));
        data = Cat({data, word});
    }
    b.AddSection(kProgbits, data);
    Bytes image = b.Build();
    SetFlags(&image, is64, 2, 6); // allocated, instructions
    SetFlags(&image, is64, 3, 2); // allocated
    return image;
}

// A switch's jump table in read-only data: three code addresses, each counted from the
// table's start (x86-64, the table an operand of lea rdx, [rip+table]) or from the GOT
// (32-bit x86, the table an operand counted from the GOT), then a word that is none.
Bytes BuildJumpTable(bool is64, uint32_t shift)
{
    constexpr uint32_t kDynamic = 6;
    ElfBuilder b(is64, is64 ? kX64 : kX86);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    const uint64_t code = b.NextOffset();
    const uint64_t table = code + 64, got = table + 16;
    Bytes text;
    const auto append = [&](Bytes bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); };
    uint32_t base = uint32_t(table);
    if (is64) {
        append(Cat({Bytes{0x48, 0x8D, 0x15}, Le32(uint32_t(table - (code + 7)))}));
    } else {
        base = uint32_t(got);
        append(Bytes{0x8B, 0x1C, 0x24, 0xC3});
        append(Cat({Bytes{0xE8}, Le32(uint32_t(code - (code + text.size() + 5)))}));
        append(Cat({Bytes{0x81, 0xC3}, Le32(uint32_t(got - (code + text.size())))}));
        append(Cat({Bytes{0x8B, 0x84, 0x83}, Le32(uint32_t(table - got))}));
    }
    text.resize(64, 0x90);
    b.AddSection(kProgbits, text);
    b.AddSection(kProgbits, Cat({Le32(uint32_t(code + 24 - base)), Le32(uint32_t(code + 32 - base)),
                                 Le32(uint32_t(code + 40 - base)), Le32(0x11111111)}));
    b.AddSection(kProgbits, Bytes(12, 0));
    if (!is64)
        b.AddSection(kDynamic, Cat({Le32(3), Le32(uint32_t(got)), Le32(0), Le32(0)}), 8);
    Bytes image = b.Build();
    SetExecutable(&image, is64, 2);
    return image;
}

Bytes GoFunctionTable();

// A Go program's function table (Go 1.20's .gopclntab, 4-byte pointers): the header, a
// name table, a pc-value table, the function table of two functions and an end, and the two
// records, each with one further pc-value table.
Bytes BuildGoFunctionTable(uint32_t shift)
{
    ElfBuilder b(false, kX86, 2);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    b.AddSection(kProgbits, Bytes(32, 0x90));
    b.AddSection(kProgbits, GoFunctionTable());
    Bytes image = b.Build();
    SetExecutable(&image, false, 2);
    return image;
}

// A Go program's type links after its function table: offsets of three type descriptors in
// the read-only data before the table.
Bytes BuildGoTypeLinks(uint32_t shift)
{
    ElfBuilder b(false, kX86, 2);
    b.AddSection(kProgbits, Bytes(shift + 16, 0xCC));
    b.AddSection(kProgbits, Bytes(32, 0x90));
    b.AddSection(kProgbits, Bytes(64, 0x22));
    b.AddSection(kProgbits, GoFunctionTable());
    b.AddSection(kProgbits, Cat({Le32(0), Le32(16), Le32(40)}));
    Bytes image = b.Build();
    SetExecutable(&image, false, 2);
    SetFlags(&image, false, 3, 2);
    SetFlags(&image, false, 5, 2);
    return image;
}

Bytes GoFunctionTable()
{
    const uint32_t names = 40, pcTable = 56, funcTable = 88, records = 112;
    Bytes t = Cat({Le32(0xFFFFFFF1), Bytes{0, 0, 1, 4}, Le32(2), Le32(0), Le32(0), Le32(names), Le32(names),
                   Le32(names), Le32(pcTable), Le32(funcTable)});
    t = Cat({t, Bytes{'m', 'a', 'i', 'n', '.', 'a', 0, 'm', 'a', 'i', 'n', '.', 'b', 0, 0, 0}});
    t = Cat({t, Bytes(32, 0x02)});
    for (uint32_t i = 0; i <= 2; ++i)
        t = Cat({t, Le32(16 * i), Le32(records - funcTable + 48 * (i % 2))});
    for (uint32_t i = 0; i < 2; ++i) {
        t = Cat({t, Le32(16 * i), Le32(7 * i), Le32(8), Le32(0), Le32(1 + 8 * i), Le32(2 + 8 * i), Le32(3 + 8 * i),
                 Le32(1), Le32(0), Le32(10), Bytes{0, 0, 0, 0}, Le32(4 + 8 * i)});
    }
    return t;
}

// The same table in a Mach-O image's data and a PE image's ".data", beside x86-64 code.
Bytes BuildMachoGoTable(uint32_t shift)
{
    hrwtest::MachoImage image = hrwtest::StandardMacho(true, Bytes(32 + shift / 8, 0x90));
    image.contents.push_back({0x2000, GoFunctionTable()});
    return hrwtest::BuildMacho(image);
}

Bytes BuildPeGoTable(uint32_t shift)
{
    hrwtest::PeImage image = hrwtest::StandardPe(true, Bytes(32 + shift / 8, 0x90));
    image.sections[1].data = GoFunctionTable();
    return hrwtest::BuildPe(image);
}

// x64 unwind records in a PE image's data, named by its exception directory: two functions'
// first and end addresses and their unwind information.
Bytes BuildPeUnwind(uint32_t shift)
{
    hrwtest::PeImage image = hrwtest::StandardPe(true, Bytes(32 + shift / 8, 0x90));
    const Bytes records = Cat({Le32(0x1000), Le32(0x1010), Le32(0x2100), Le32(0x1010), Le32(0x1020), Le32(0x2100)});
    std::copy(records.begin(), records.end(), image.sections[1].data.begin());
    image.directories[3][0] = 0x2000;
    image.directories[3][1] = uint32_t(records.size());
    return hrwtest::BuildPe(image);
}

// Position-dependent 32-bit x86 code past the image's first 64 KiB: lea eax, [address],
// mov ecx, address and push address take addresses of the image; mov eax, 7 does not.
Bytes BuildAbsoluteOperands(uint32_t shift)
{
    ElfBuilder b(false, kX86, 2);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    const uint64_t code = b.NextOffset();
    const uint32_t data = uint32_t(code + 64);
    Bytes text = Cat({Bytes{0x8D, 0x05}, Le32(data), Bytes{0xB9}, Le32(data + 8), Bytes{0x68}, Le32(data + 16),
                      Bytes{0xB8}, Le32(7)});
    text.resize(64, 0x90);
    b.AddSection(kProgbits, text);
    b.AddSection(kProgbits, Bytes(32, 0x33));
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    return image;
}

// x86-64 code of a Mach-O or PE image: lea r8, [rip+disp] (REX 4C, which the first revision
// does not know) to a byte of the same code, after `shift` bytes of padding.
std::vector<uint8_t> LeaR8Code(uint32_t shift)
{
    Bytes code(shift / 8, 0x90);
    code = Cat({code, Bytes{0x4C, 0x8D, 0x05}, Le32(16)});
    code.resize(code.size() + 48, 0x90);
    return code;
}

Bytes BuildMachoLea(uint32_t shift)
{
    return hrwtest::BuildMacho(hrwtest::StandardMacho(true, LeaR8Code(shift)));
}

Bytes BuildPeLea(uint32_t shift)
{
    return hrwtest::BuildPe(hrwtest::StandardPe(true, LeaR8Code(shift)));
}

// Position-dependent ARM code with two literal-pool words holding addresses of the image,
// and data with one: only the code's are taken.
Bytes BuildArmPools(uint32_t shift)
{
    constexpr uint16_t kArm = 40;
    ElfBuilder b(false, kArm, 2);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    const uint64_t code = b.NextOffset();
    Bytes text = Cat({Bytes(16, 0), Le32(uint32_t(code + 8)), Le32(uint32_t(code + 64)), Bytes(8, 0)});
    b.AddSection(kProgbits, text);
    b.AddSection(kProgbits, Le32(uint32_t(code)));
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    SetFlags(&image, false, 3, 2);
    return image;
}

// The data of a position-dependent ARM executable: words addressing the code, the data
// itself, and none.
Bytes BuildArmData(uint32_t shift)
{
    constexpr uint16_t kArm = 40;
    ElfBuilder b(false, kArm, 2);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    const uint64_t code = b.AddSection(kProgbits, Bytes(32, 0));
    const uint64_t data = b.NextOffset();
    b.AddSection(kProgbits, Cat({Le32(uint32_t(code + 8)), Le32(uint32_t(data + 12)), Le32(7), Le32(uint32_t(data))}));
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    SetFlags(&image, false, 3, 2);
    return image;
}

// Position-dependent ARM code: a call (BL) 18 KiB ahead and a branch (B) 16 bytes ahead,
// within the function.
Bytes BuildArmBranches(uint32_t shift)
{
    constexpr uint16_t kArm = 40;
    ElfBuilder b(false, kArm, 2);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    Bytes text = Cat({Le32(0xEB000000 | ((0x4800 - 8) / 4)), Le32(0xEA000000 | ((0x14 - 4 - 8) / 4))});
    text.resize(0x5000, 0);
    b.AddSection(kProgbits, text);
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    return image;
}

Bytes ExceptionTables64(uint32_t shift)
{
    return testing::BuildElfWithExceptionTables(true, shift);
}

// A Go program for ARM: a pair of halfwords that reads as a Thumb call 20 KiB ahead, then an
// ARM call (BL) 18 KiB ahead, and the Go function table.
Bytes BuildGoArm(uint32_t shift)
{
    constexpr uint16_t kArm = 40;
    ElfBuilder b(false, kArm, 2);
    b.AddSection(kProgbits, Bytes(0x10000 + shift, 0));
    Bytes text = Cat({Bytes{0x05, 0xF0, 0x00, 0xF8}, Le32(0), Le32(0xEB000000 | ((0x4800 - 16) / 4))});
    text.resize(0x6000, 0);
    b.AddSection(kProgbits, text);
    b.AddSection(kProgbits, GoFunctionTable());
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    return image;
}

// Three calls 18 KiB ahead to one function.
Bytes BuildArmCalls()
{
    constexpr uint16_t kArm = 40;
    ElfBuilder b(false, kArm, 2);
    b.AddSection(kProgbits, Bytes(0x10000, 0));
    Bytes text;
    for (uint32_t i = 0; i < 3; ++i)
        text = Cat({text, Le32(0xEB000000 | ((0x4800 - 4 * i - 8) / 4))});
    text.resize(0x5000, 0);
    b.AddSection(kProgbits, text);
    Bytes image = b.Build();
    SetFlags(&image, false, 2, 6);
    return image;
}

// A function called three times keeps its label only in the second revision, whose
// trimming has the branches within functions out of the way.
TEST(ArmTrimming, ThreeCallsKeepTheirLabelFromTheSecondRevisionOn)
{
    const Bytes image = BuildArmCalls();
    for (int revision : {1, 2}) {
        SCOPED_TRACE("revision " + std::to_string(revision));
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(DisassembleTrimmed(image.data(), image.size(), &program, revision), STATUS_OK);
        size_t branches = 0;
        for (const Instruction &instruction : program->instructions())
            branches += instruction.kind() == INSN_REL32_ARM;
        EXPECT_EQ(branches, revision == 1 ? 0u : 3u);
    }
}

struct Kinds
{
    size_t rel32 = 0, abs32 = 0, addr32 = 0, table = 0, baseRelative = 0, arm = 0, callSites = 0, back = 0;
};

Kinds Count(const Bytes &image, int revision)
{
    std::unique_ptr<DisassembledProgram> program;
    Kinds kinds;
    EXPECT_EQ(DisassembleExecutable(image.data(), image.size(), &program, DisassembledProgram::FULL_PROGRAM, revision),
              STATUS_OK);
    if (!program)
        return kinds;
    for (const Instruction &instruction : program->instructions()) {
        kinds.rel32 += instruction.kind() == INSN_REL32;
        kinds.abs32 += instruction.kind() == INSN_ABS32;
        kinds.addr32 += instruction.kind() == INSN_ADDR32;
        const bool back = instruction.kind() == INSN_PCREL32 && instruction.info() == 1;
        kinds.table += (instruction.kind() == INSN_ORIGINREL32 || instruction.kind() == INSN_PCREL32) && !back;
        kinds.back += back;
        kinds.baseRelative += instruction.kind() == INSN_BASEREL32;
        kinds.arm += instruction.kind() == INSN_REL32_ARM;
        kinds.callSites += instruction.kind() == INSN_CALLSITES;
    }
    return kinds;
}

struct KindCase
{
    const char *name;
    std::function<Bytes(uint32_t shift)> build;
    Kinds first, second; // what each revision finds
};

class ReferenceKindTest : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(ReferenceKindTest, FoundEncodedAndPatched)
{
    const KindCase &c = GetParam();
    const Bytes old = c.build(0), now = c.build(32);
    ASSERT_NE(old, now);

    for (int revision : {1, 2}) {
        SCOPED_TRACE("revision " + std::to_string(revision));
        const Kinds want = revision == 1 ? c.first : c.second;
        const Kinds got = Count(old, revision);
        EXPECT_EQ(got.rel32, want.rel32);
        EXPECT_EQ(got.abs32, want.abs32);
        EXPECT_EQ(got.addr32, want.addr32);
        EXPECT_EQ(got.table, want.table);
        EXPECT_EQ(got.baseRelative, want.baseRelative);
        EXPECT_EQ(got.arm, want.arm);
        EXPECT_EQ(got.callSites, want.callSites);
        EXPECT_EQ(got.back, want.back);

        // The streamed transformation the applier runs reassembles the image exactly.
        ByteSinkSet set;
        ASSERT_EQ(EncodeExecutable(old.data(), old.size(), &set, nullptr, revision), STATUS_OK);
        ByteSink serialised;
        ASSERT_TRUE(set.Serialize(&serialised));
        ByteSourceSet sources;
        ASSERT_TRUE(sources.Parse(serialised.data(), serialised.length()));
        std::unique_ptr<EncodedProgram> program;
        ASSERT_EQ(LoadEncodedProgram(&sources, &program, false, revision), STATUS_OK);
        ByteSink image;
        ASSERT_EQ(AssembleImage(program.get(), &image), STATUS_OK);
        // As far as the headers describe the image, which is what an element is.
        ExecutableType kind;
        size_t length = 0;
        ASSERT_EQ(DetectImageType(old.data(), old.size(), &kind, &length), STATUS_OK);
        EXPECT_EQ(Bytes(image.data(), image.data() + image.length()), Bytes(old.begin(), old.begin() + length));
    }

    // A patch of either format across the change of layout rebuilds the new image.
    for (PatchFormat format : {PATCH_FORMAT_1, PATCH_FORMAT_2}) {
        ByteSink patch;
        ASSERT_EQ(GenerateEnsemblePatch(ByteSource(old.data(), old.size()), ByteSource(now.data(), now.size()), &patch,
                                        format),
                  STATUS_OK);
        const Bytes patchBytes(patch.data(), patch.data() + patch.length());
        Bytes rebuilt;
        ASSERT_EQ(testing::ApplyPatchBytes(old, patchBytes, &rebuilt), STATUS_OK) << "format " << format;
        EXPECT_EQ(rebuilt, now);
        testing::EnsemblePatchParts parts;
        ASSERT_TRUE(testing::DecodeEnsemblePatch(patchBytes, &parts));
        EXPECT_EQ(parts.version, EnsemblePatchVersion(format));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delta, ReferenceKindTest,
    ::testing::Values(KindCase{"RipRelativeOperands", [](uint32_t shift) { return BuildRip(shift); }, {0, 0, 0, 0},
                               {4, 0, 0, 0}},
                      // Measured: a position-dependent executable's operands cost more as labels.
                      KindCase{"RipRelativeOperandsOfExecutableStay", [](uint32_t shift) { return BuildRip(shift, 2); },
                               {0, 0, 0, 0}, {0, 0, 0, 0}},
                      KindCase{"RelativeRelocations", BuildRelative, {0, 0, 0, 0}, {0, 4, 8, 0}},
                      KindCase{"SymbolValues64", [](uint32_t shift) { return BuildSymbols(true, shift); },
                               {0, 0, 0, 0}, {0, 0, 2, 0}},
                      KindCase{"SymbolValues32", [](uint32_t shift) { return BuildSymbols(false, shift); },
                               {0, 0, 0, 0}, {0, 0, 2, 0}},
                      // Three FDE addresses and the table's three pairs; the FDEs' distances
                      // back to their CIE.
                      KindCase{"UnwindTables64", [](uint32_t shift) { return BuildUnwind(true, shift); },
                               {0, 0, 0, 0}, {0, 0, 0, 9, 0, 0, 0, 3}},
                      KindCase{"UnwindTables32", [](uint32_t shift) { return BuildUnwind(false, shift); },
                               {0, 0, 0, 0}, {0, 0, 0, 9, 0, 0, 0, 3}},
                      // Four FDE addresses and the table's four pairs, and the call sites of
                      // the two exception tables written in their shortest form.
                      KindCase{"ExceptionTables64", ExceptionTables64, {0, 0, 0, 0}, {0, 0, 0, 12, 0, 0, 2, 4}},
                      KindCase{"ExceptionTables32",
                               [](uint32_t shift) { return testing::BuildElfWithExceptionTables(false, shift); },
                               {0, 0, 0, 0}, {0, 0, 0, 12, 0, 0, 2, 4}},
                      // The thunk's call both times; the GOT's distance and the three reads
                      // only in the second revision.
                      KindCase{"GotRelative32", BuildGotRelative, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 3}},
                      // The lea both times, the three entries only in the second revision.
                      KindCase{"JumpTable64", [](uint32_t shift) { return BuildJumpTable(true, shift); },
                               {1, 0, 0, 0, 0}, {1, 0, 0, 3, 0}},
                      // The thunk's call; then the GOT's distance, the table's operand and its
                      // three entries.
                      KindCase{"JumpTable32", [](uint32_t shift) { return BuildJumpTable(false, shift); },
                               {1, 0, 0, 0, 0}, {2, 0, 0, 0, 4}},
                      // Three entries of two fields, two records of six.
                      KindCase{"GoFunctionTable", BuildGoFunctionTable, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 18}},
                      KindCase{"GoFunctionTableMacho", BuildMachoGoTable, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 18}},
                      KindCase{"GoFunctionTablePe", BuildPeGoTable, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 18}},
                      // The function table's and three type links.
                      KindCase{"GoTypeLinks", BuildGoTypeLinks, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 21}},
                      KindCase{"DataPointers32", [](uint32_t shift) { return BuildDataPointers(false, 2, shift); },
                               {0, 0, 0, 0, 0}, {0, 2, 0, 0, 0}},
                      KindCase{"DataPointers64", [](uint32_t shift) { return BuildDataPointers(true, 2, shift); },
                               {0, 0, 0, 0, 0}, {0, 2, 0, 0, 0}},
                      KindCase{"AbsoluteOperands32", BuildAbsoluteOperands, {0, 0, 0, 0, 0}, {0, 0, 3, 0, 0}},
                      KindCase{"ArmLiteralPools", BuildArmPools, {0, 0, 0, 0, 0}, {0, 2, 0, 0, 0}},
                      // The two words addressing data: those addressing code cost more as labels.
                      KindCase{"ArmDataPointers", BuildArmData, {0, 0, 0, 0, 0}, {0, 2, 0, 0, 0}},
                      // Both branches in the first revision, only the call in the second.
                      KindCase{"ArmBranchWithinFunctionStays", BuildArmBranches, {0, 0, 0, 0, 0, 2},
                               {0, 0, 0, 0, 0, 1}},
                      // Both calls in the first revision; in the second only the ARM one, and
                      // the function table's fields.
                      KindCase{"GoArmHasNoThumbCode", BuildGoArm, {0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 18, 1}},
                      KindCase{"RipRelativeOperandsMacho", BuildMachoLea, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
                      KindCase{"RipRelativeOperandsPe", BuildPeLea, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
                      // Two records of three fields.
                      KindCase{"UnwindRecordsPe", BuildPeUnwind, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 6}},
                      // A shared library's pointers are its relocations' to tell.
                      KindCase{"DataPointersOfLibraryStay",
                               [](uint32_t shift) { return BuildDataPointers(true, 3, shift); }, {0, 0, 0, 0, 0},
                               {0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.name); });

// The distance back from a field to a label (an FDE's to its CIE) is assembled only by the
// second revision.
TEST(DistanceBack, OnlyTheSecondRevisionAssemblesIt)
{
    for (int revision : {1, 2}) {
        EncodedProgram program;
        program.m_Revision = revision;
        ASSERT_TRUE(program.m_Rel32Rvas.push_back(0x1004));
        for (uint32_t op : {OP_ORIGIN, OP_BACKREL32, OP_PCREL32})
            ASSERT_TRUE(program.m_Ops.push_back(op));
        ASSERT_TRUE(program.m_Origins.push_back(0x1010));
        ASSERT_TRUE(program.m_Rel32Ix.push_back(0));
        ASSERT_TRUE(program.m_Rel32Ix.push_back(0));
        ByteSink image;
        const int status = AssembleImage(&program, &image);
        if (revision == 1) {
            EXPECT_EQ(status, STATUS_ASSEMBLY_FAILED);
            continue;
        }
        ASSERT_EQ(status, STATUS_OK);
        // 0x1010 - 0x1004, then 0x1004 - 0x1014.
        EXPECT_EQ(Bytes(image.data(), image.data() + image.length()), Cat({Le32(12), Le32(uint32_t(-16))}));
    }
}

// Hostile unwind tables: 20000 FDEs each naming another exception table in one section of a
// megabyte, every one declaring call sites up to the section's end that fail to read at
// its last byte. Reading each in full would take minutes; the image is disassembled in
// well under that, and reassembles.
TEST(ExceptionTables, OverlappingTablesThatFailCostBoundedWork)
{
    constexpr uint32_t kTables = 20000, kSize = 1 << 20;
    ElfBuilder b(true, kX64);
    const uint64_t code = b.AddSection(kProgbits, Bytes(16, 0x90));
    const uint64_t lsda = b.NextOffset();
    Bytes tables(kSize, 0);
    for (uint32_t i = 0; i < kTables; ++i) {
        // No landing-pad base, no types, ULEB128 call sites of a length reaching the end
        // (three bytes), then zero bytes: records of four zeros, the last one cut short.
        const uint64_t at = 8 * uint64_t(i);
        const uint64_t length = kSize - (at + 6) - 1;
        tables[at] = 0xFF;
        tables[at + 1] = 0xFF;
        tables[at + 2] = 0x01;
        tables[at + 3] = uint8_t(0x80 | (length & 0x7F));
        tables[at + 4] = uint8_t(0x80 | ((length >> 7) & 0x7F));
        tables[at + 5] = uint8_t(length >> 14);
    }
    tables.back() = 0x80;
    b.AddSection(kProgbits, tables);
    const uint64_t frame = b.NextOffset();
    Bytes frames = Cat({Le32(20), Le32(0), Bytes{1, 'z', 'L', 'R', 0, 1, 0x78, 0x10, 2, 0x1B, 0x1B}, Bytes(5, 0)});
    for (uint32_t i = 0; i < kTables; ++i) {
        const uint64_t field = frame + frames.size() + 8;
        frames = Cat({frames, Le32(20), Le32(uint32_t(frames.size() + 4)), Le32(uint32_t(code - field)), Le32(16),
                      Bytes{4}, Le32(uint32_t(lsda + 8 * uint64_t(i) - (field + 9))), Bytes(3, 0)});
    }
    frames = Cat({frames, Le32(0)});
    b.AddSection(kProgbits, frames);
    const uint64_t hdr = b.NextOffset();
    const Bytes table = Cat({Bytes{1, 0x1B, 0x03, 0x3B}, Le32(uint32_t(frame - (hdr + 4))), Le32(0)});
    b.AddSection(kProgbits, table);
    b.AddSegment(1, 0, 0, 0x400000, 0x400000);
    b.AddSegment(0x6474E550, hdr, hdr, table.size(), table.size());
    const Bytes image = b.Build();

    const auto began = std::chrono::steady_clock::now();
    ByteSinkSet set;
    ASSERT_EQ(EncodeExecutable(image.data(), image.size(), &set, nullptr, 2), STATUS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    ByteSink serialised;
    ASSERT_TRUE(set.Serialize(&serialised));
    ByteSourceSet sources;
    ASSERT_TRUE(sources.Parse(serialised.data(), serialised.length()));
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(LoadEncodedProgram(&sources, &program, false, 2), STATUS_OK);
    ByteSink rebuilt;
    ASSERT_EQ(AssembleImage(program.get(), &rebuilt), STATUS_OK);
    EXPECT_TRUE(Bytes(rebuilt.data(), rebuilt.data() + rebuilt.length()) == image);
}

// How a stored program carries label indexes and label addresses. The second revision writes
// an index as its place among the last four labels its table named (most recent first) or,
// when it is none of them, as the index plus four; and a label address table's steps back as
// small signed numbers. The first revision's coding stays as it was.
Bytes Varints(std::initializer_list<uint32_t> values)
{
    ByteSink sink;
    for (uint32_t value : values)
        EXPECT_TRUE(sink.WriteVarint(value));
    return Bytes(sink.data(), sink.data() + sink.length());
}

TEST(LabelCoding, IndexesByRecentUseAndAddressesBySignedSteps)
{
    // 7 twice, 3, 7 again, then more labels than four, which push 3 and then 7 out.
    const std::vector<uint32_t> indexes = {7, 7, 3, 7, 9, 1, 2, 5, 7, 3};
    const std::vector<uint32_t> rvas = {0x100, 0x80, 0x81, 0x7F, 0x7F, 0x90, 0x91, 0x92, 0x93, 0x94};
    struct Case
    {
        int revision;
        Bytes indexStream, addressStream;
    };
    const Case cases[] = {
        {1, Varints({10, 7, 7, 3, 7, 9, 1, 2, 5, 7, 3}),
         Varints({10, 0x100, 0xFFFFFF80u, 1, 0xFFFFFFFEu, 0, 0x11, 1, 1, 1, 1})},
        {2, Varints({10, 11, 0, 7, 1, 13, 5, 6, 9, 11, 7}), Varints({10, 0x200, 0xFF, 2, 3, 0, 0x22, 2, 2, 2, 2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("revision " + std::to_string(c.revision));
        EncodedProgram program;
        program.m_Revision = c.revision;
        for (uint32_t index : indexes) {
            ASSERT_TRUE(program.m_Ops.push_back(OP_REL32));
            ASSERT_TRUE(program.m_Rel32Ix.push_back(index));
            ASSERT_TRUE(program.m_Abs32Ix.push_back(index));
        }
        for (uint32_t rva : rvas) {
            ASSERT_TRUE(program.m_Rel32Rvas.push_back(rva));
            ASSERT_TRUE(program.m_Abs32Rvas.push_back(rva));
        }
        ByteSinkSet set;
        ASSERT_TRUE(StoreEncodedProgram(program, &set));
        for (size_t stream : {3, 4})
            EXPECT_EQ(Bytes(set.stream(stream)->data(), set.stream(stream)->data() + set.stream(stream)->length()),
                      c.indexStream) << "stream " << stream;
        for (size_t stream : {5, 6})
            EXPECT_EQ(Bytes(set.stream(stream)->data(), set.stream(stream)->data() + set.stream(stream)->length()),
                      c.addressStream) << "stream " << stream;

        ByteSink serialised;
        ASSERT_TRUE(set.Serialize(&serialised));
        ByteSourceSet sources;
        ASSERT_TRUE(sources.Parse(serialised.data(), serialised.length()));
        std::unique_ptr<EncodedProgram> loaded;
        ASSERT_EQ(LoadEncodedProgram(&sources, &loaded, false, c.revision), STATUS_OK);
        EXPECT_EQ(std::vector<uint32_t>(loaded->m_Rel32Ix.begin(), loaded->m_Rel32Ix.end()), indexes);
        EXPECT_EQ(std::vector<uint32_t>(loaded->m_Abs32Ix.begin(), loaded->m_Abs32Ix.end()), indexes);
        EXPECT_EQ(std::vector<uint32_t>(loaded->m_Rel32Rvas.begin(), loaded->m_Rel32Rvas.end()), rvas);
        EXPECT_EQ(std::vector<uint32_t>(loaded->m_Abs32Rvas.begin(), loaded->m_Abs32Rvas.end()), rvas);
    }
}

// A second-revision index table that names a place no label has taken yet, or that writes a
// recent label as an index, is refused (the first revision reads the same values as indexes).
TEST(LabelCoding, SecondRevisionRefusesPlacesNotTakenAndIndexesOfRecentLabels)
{
    struct Case
    {
        const char *name;
        Bytes indexStream;
        bool secondReads;
    };
    const Case cases[] = {
        {"the places taken", Varints({3, 4, 0, 0}), true},
        {"a place before any label", Varints({1, 0}), false},
        {"the second place of one label", Varints({2, 5, 1}), false},
        {"a recent label by its index", Varints({2, 5, 5}), false},
        {"a label pushed out, by its index", Varints({6, 4, 5, 6, 7, 8, 4}), true},
    };
    for (const Case &c : cases) {
        for (int revision : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", revision " + std::to_string(revision));
            EncodedProgram program;
            program.m_Revision = revision;
            ByteSinkSet set;
            ASSERT_TRUE(StoreEncodedProgram(program, &set));
            ByteSink *indexes = set.stream(4);
            *indexes = ByteSink();
            ASSERT_TRUE(indexes->Write(c.indexStream.data(), c.indexStream.size()));
            ByteSink serialised;
            ASSERT_TRUE(set.Serialize(&serialised));
            ByteSourceSet sources;
            ASSERT_TRUE(sources.Parse(serialised.data(), serialised.length()));
            std::unique_ptr<EncodedProgram> loaded;
            const int status = LoadEncodedProgram(&sources, &loaded, false, revision);
            EXPECT_EQ(status, revision == 1 || c.secondReads ? STATUS_OK : STATUS_PROGRAM_UNREADABLE);
        }
    }
}

// An address held as data is assembled only by the second revision, and takes no entry in a
// regenerated relocation table.
TEST(AddressHeldAsData, OnlyTheSecondRevisionAssemblesIt)
{
    for (int revision : {1, 2}) {
        EncodedProgram program;
        program.m_Revision = revision;
        ASSERT_TRUE(program.m_Abs32Rvas.push_back(0x1234));
        for (uint32_t op : {OP_ORIGIN, OP_ABS32, OP_ADDR32, OP_ELF_RELOCS})
            ASSERT_TRUE(program.m_Ops.push_back(op));
        ASSERT_TRUE(program.m_Origins.push_back(0x100));
        ASSERT_TRUE(program.m_Abs32Ix.push_back(0));
        ASSERT_TRUE(program.m_Abs32Ix.push_back(0));
        ByteSink image;
        const int status = AssembleImage(&program, &image);
        if (revision == 1) {
            EXPECT_EQ(status, STATUS_ASSEMBLY_FAILED);
            continue;
        }
        ASSERT_EQ(status, STATUS_OK);
        // Both values, then one relocation record: the abs32 reference at 0x100, type 8.
        const Bytes want = Cat({Le32(0x1234), Le32(0x1234), Le32(0x100), Le32(8)});
        EXPECT_EQ(Bytes(image.data(), image.data() + image.length()), want);
    }
}

// --- The header's version and damaged patches ---------------------------------------------

// A format-2 patch with an element whose transformation differs between the revisions: the
// x86-64 fixture, with one instruction's operand changed.
struct Format2Patch
{
    Bytes old, now, patch;
};

Format2Patch MakeFormat2Patch(const std::function<Bytes(uint32_t shift)> &build = [](uint32_t shift) {
    return BuildRip(shift);
})
{
    Format2Patch p;
    p.old = build(0);
    p.now = build(48);
    // With its element, which the maker would leave out of so small an image.
    const std::vector<EnsembleElement> pairs =
        PairEnsembleElements(FindEnsembleElements(p.old.data(), p.old.size()),
                             FindEnsembleElements(p.now.data(), p.now.size()));
    EXPECT_EQ(pairs.size(), 1u);
    ByteSink patch;
    EXPECT_EQ(WriteEnsemblePatch(ByteSource(p.old.data(), p.old.size()), ByteSource(p.now.data(), p.now.size()), pairs,
                                 &patch, Lzma2Normal, nullptr, PATCH_FORMAT_2),
              STATUS_OK);
    p.patch.assign(patch.data(), patch.data() + patch.length());
    return p;
}

struct VersionCase
{
    const char *name;
    uint32_t version;
    std::vector<int> statuses; // any of these
};

class VersionDispatchTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionDispatchTest, Status)
{
    const Format2Patch p = MakeFormat2Patch();
    testing::EnsemblePatchParts parts;
    ASSERT_TRUE(testing::DecodeEnsemblePatch(p.patch, &parts));
    ASSERT_EQ(parts.version, kEnsemblePatchVersion2);
    parts.version = GetParam().version;
    Bytes output;
    const int status = testing::ApplyPatchBytes(p.old, testing::BuildEnsemblePatch(parts), &output);
    const std::vector<int> &allowed = GetParam().statuses;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), status), allowed.end()) << "status " << status;
    if (status == STATUS_OK)
        EXPECT_EQ(output, p.now);
}

INSTANTIATE_TEST_SUITE_P(
    Delta, VersionDispatchTest,
    ::testing::Values(VersionCase{"Two", 2, {STATUS_OK}},
                      // Read as format 1, the elements are transformed without the second
                      // revision's references: the correction no longer fits them.
                      VersionCase{"RelabelledAsOne", kEnsemblePatchVersion, {STATUS_FAILED, STATUS_BAD_CHECKSUM,
                                                                            STATUS_STREAM_ERROR,
                                                                            STATUS_PROGRAM_UNREADABLE,
                                                                            STATUS_ASSEMBLY_FAILED}},
                      VersionCase{"Three", 3, {STATUS_BAD_VERSION}}, VersionCase{"One", 1, {STATUS_BAD_VERSION}},
                      VersionCase{"Zero", 0, {STATUS_BAD_VERSION}}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

// The patch cut short anywhere, or with any one byte changed, is refused with a status;
// bytes after it are ignored. Elements of several reference kinds.
struct DamageCase
{
    const char *name;
    std::function<Bytes(uint32_t shift)> build;
};

class Format2Damage : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(Format2Damage, RefusedWithAStatus)
{
    const Format2Patch p = MakeFormat2Patch(GetParam().build);
    ASSERT_FALSE(p.patch.empty());
    Bytes output;
    ASSERT_EQ(testing::ApplyPatchBytes(p.old, p.patch, &output), STATUS_OK);
    ASSERT_EQ(output, p.now);
    EXPECT_EQ(testing::ApplyPatchBytes(p.old, Cat({p.patch, Bytes{1, 2, 3}})), STATUS_OK);

    for (size_t length = 0; length < p.patch.size(); ++length) {
        const Bytes cut(p.patch.begin(), p.patch.begin() + length);
        EXPECT_NE(testing::ApplyPatchBytes(p.old, cut), STATUS_OK) << "cut to " << length;
    }
    size_t refused = 0;
    for (size_t at = 0; at < p.patch.size(); ++at) {
        for (uint8_t flip : {0x01, 0x80}) {
            Bytes damaged = p.patch;
            damaged[at] ^= flip;
            const int status = testing::ApplyPatchBytes(p.old, damaged, &output);
            // A change the checksums let through would have to rebuild the new file exactly.
            if (status == STATUS_OK)
                EXPECT_EQ(output, p.now) << "byte " << at;
            else
                ++refused;
            EXPECT_NE(std::string(StatusName(status)), "") << "byte " << at;
        }
    }
    EXPECT_GT(refused, p.patch.size());
}

INSTANTIATE_TEST_SUITE_P(Delta, Format2Damage,
                         ::testing::Values(DamageCase{"RipRelativeOperands", [](uint32_t shift) { return BuildRip(shift); }},
                                           DamageCase{"GoTypeLinks", BuildGoTypeLinks},
                                           DamageCase{"UnwindRecordsPe", BuildPeUnwind},
                                           DamageCase{"ExceptionTables", ExceptionTables64},
                                           DamageCase{"ArmBranches", BuildArmBranches}),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace delta
