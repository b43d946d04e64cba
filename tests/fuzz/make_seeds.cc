// fuzz-make-seeds DIR: writes the seed corpus of every fuzz target into DIR/<target>/, each
// seed a valid input made by the project's own writers from the delta fixtures and builders.
// scripts/fuzz-seeds.sh runs it over fuzz/corpus.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "UpdateMessage.pb.h"
#include "delta/apply/blockdiff.h"
#include "delta/apply/packedfile.h"
#include "delta/common/checksum.h"
#include "delta/common/lzma2.h"
#include "delta/common/status.h"
#include "delta/common/streams.h"
#include "delta/executable/disassembledprogram.h"
#include "delta/executable/disassembler.h"
#include "delta/executable/encodedprogram.h"
#include "delta/make/blockdiffgenerator.h"
#include "delta/make/ensemblegenerator.h"
#include "delta/make/ensemblewriter.h"
#include "delta/make/lzma2encoder.h"
#include "delta/make/packfile.h"
#include "fuzz/targets.h"
#include "installation/installjournal.h"
#include "support/elf_builder.h"
#include "support/macho_builder.h"
#include "support/pe_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set once in main before the first seed is made; seed() builds each target's directory name from
// it.
std::string g_Root;
// Once set it stays set. The helpers record a failure here and carry on with whatever bytes they
// have, so one run can report several problems, and main turns it into the exit status.
bool g_Failed = false;

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that failed to open yields no characters, so emptiness is the test for failure. A
    // file that exists but holds nothing is reported the same way.
    if (bytes.empty()) {
        std::cerr << "fuzz-make-seeds: cannot read " << path << "\n";
        g_Failed = true;
    }
    return bytes;
}

Bytes fixture(const std::string &name)
{
    return readFile(std::string(HRW_DELTA_FIXTURES) + "/" + name);
}

// Copies by length and not up to a terminator, so serialized messages with zero bytes in them pass
// through whole.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Returns a copy because the callers' sinks are locals that end with the call.
Bytes sinkBytes(const delta::ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Joins the parts in order with nothing between them. A braced number such as {0} is a part of one
// byte with that value, not a part of that length.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes one seed, which the target's entry point must accept (and write back whole where
// the target writes back what it read).
void seed(const char *target, const std::string &name, const Bytes &bytes)
{
    const hrwfuzz::Target *t = hrwfuzz::findTarget(target);
    if (!t || bytes.empty() || t->entry(bytes.data(), bytes.size()) != hrwfuzz::validVerdict(*t)) {
        std::cerr << "fuzz-make-seeds: " << target << "/" << name << " is not accepted as a valid input\n";
        g_Failed = true;
        return;
    }
    const std::string dir = g_Root + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        g_Failed = true;
}

Bytes le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// A Go function table (Go 1.20's layout, 4-byte pointers) of two functions: header, names,
// pc-value table, function table and two records with one further pc-value table each.
Bytes goFunctionTable()
{
    const uint32_t names = 40, pcTable = 56, funcTable = 88, records = 112;
    Bytes t = cat({le32(0xFFFFFFF1), {0, 0, 1, 4}, le32(2), le32(0), le32(0), le32(names), le32(names), le32(names),
                   le32(pcTable), le32(funcTable)});
    t = cat({t, text(std::string("main.a\0main.b\0\0\0", 16)), Bytes(32, 0x02)});
    for (uint32_t i = 0; i <= 2; ++i)
        t = cat({t, le32(16 * i), le32(records - funcTable + 48 * (i % 2))});
    for (uint32_t i = 0; i < 2; ++i)
        t = cat({t, le32(16 * i), le32(7 * i), le32(8), le32(0), le32(1 + 8 * i), le32(2 + 8 * i), le32(3 + 8 * i),
                 le32(1), le32(0), le32(10), {0, 0, 0, 0}, le32(4 + 8 * i)});
    return t;
}

// An i386 executable with code and a Go function table.
Bytes elfWithGoTable()
{
    delta::testing::ElfBuilder b(false, 3, 2);
    b.AddSection(1, Bytes(64, 0x90));
    b.AddSection(1, goFunctionTable());
    Bytes image = b.Build();
    // The code section's flags: allocated, instructions.
    const uint32_t shoff = image[32] | image[33] << 8 | image[34] << 16 | uint32_t(image[35]) << 24;
    delta::testing::PutU32(&image, shoff + 40 * 1 + 8, 6);
    return image;
}

// The same with read-only data before the function table and three Go type links after it,
// offsets of type descriptors in that data.
Bytes elfWithGoTypeLinks()
{
    delta::testing::ElfBuilder b(false, 3, 2);
    b.AddSection(1, Bytes(64, 0x90));
    b.AddSection(1, Bytes(64, 0x22));
    b.AddSection(1, goFunctionTable());
    b.AddSection(1, cat({le32(0), le32(16), le32(40)}));
    Bytes image = b.Build();
    // Flags: the code allocated, instructions; the data and the links allocated.
    const uint32_t shoff = image[32] | image[33] << 8 | image[34] << 16 | uint32_t(image[35]) << 24;
    delta::testing::PutU32(&image, shoff + 40 * 1 + 8, 6);
    delta::testing::PutU32(&image, shoff + 40 * 2 + 8, 2);
    delta::testing::PutU32(&image, shoff + 40 * 4 + 8, 2);
    return image;
}

Bytes packed(const Bytes &in, bool preprocess)
{
    delta::ByteSink out;
    if (!delta::PackBytes(in.data(), in.size(), preprocess, &out))
        g_Failed = true;
    return sinkBytes(out);
}

// A plain container whose body of more than a megabyte is two runs, so that the reader
// decodes it in two parts on two threads; repetitive lines keep it a few hundred bytes.
Bytes packedInTwoParts()
{
    Bytes content;
    for (int part = 0; part < 2; ++part) {
        const std::string line = part ? "the second half repeats another line\n" : "the first half repeats a line\n";
        // The limits are cumulative and whole lines are added until one is reached. The first text
        // has 30 bytes, so 20000 lines give exactly 600000; the second has 37, so 16217 lines
        // bring the total to 1200029.
        while (content.size() < (part + 1) * size_t(600000))
            content.insert(content.end(), line.begin(), line.end());
    }
    // The cut ignores line ends: of 1200029 bytes the first run gets 600014 and the second 600015,
    // so the second run starts 14 bytes after the first text ends.
    const size_t half = content.size() / 2;
    delta::Lzma2Run first, second;
    delta::ByteSink out;
    if (!delta::CompressLzma2Run(content.data(), half, 0, &first) ||
        !delta::CompressLzma2Run(content.data() + half, content.size() - half, 0, &second))
        g_Failed = true;
    // The runs must stand in content order, since the reader puts the parts together in that
    // order.
    const delta::Lzma2Run *const runs[] = {&first, &second};
    // Writes the container by hand: magic, checksum, type, then the runs. The checksum is taken
    // over the whole uncompressed content, not over each run.
    if (!out.WriteVarint(delta::kPackedFileMagic) || !out.WriteVarint(delta::Checksum(content.data(), content.size())) ||
        !out.WriteVarint(delta::PACKED_PLAIN) || !delta::WriteLzma2Runs(runs, 2, &out))
        g_Failed = true;
    return sinkBytes(out);
}

// The empty list means no elements are paired, so the patch describes the change from base to now
// for the file as a whole.
Bytes ensemblePatch(const Bytes &base, const Bytes &now)
{
    delta::ByteSink patch;
    if (delta::WriteEnsemblePatch(delta::ByteSource(base.data(), base.size()), delta::ByteSource(now.data(), now.size()),
                                  {}, &patch) != delta::STATUS_OK)
        g_Failed = true;
    return sinkBytes(patch);
}

// The smallest patch the maker finds, with elements where they pay, in the given format.
Bytes generatedPatch(const Bytes &base, const Bytes &now, delta::PatchFormat format)
{
    delta::ByteSink patch;
    if (delta::GenerateEnsemblePatch(delta::ByteSource(base.data(), base.size()),
                                     delta::ByteSource(now.data(), now.size()), &patch, format) != delta::STATUS_OK)
        g_Failed = true;
    return sinkBytes(patch);
}

// The body of an ensemble patch, decompressed: the header's five varints, then one LZMA2 block.
Bytes ensembleBody(const Bytes &patch)
{
    delta::ByteSource source(patch.data(), patch.size());
    uint32_t field;
    // The values are dropped. Reading them only moves the source on to the first byte of the LZMA2
    // block, where the decoder below continues.
    for (int i = 0; i < 5; ++i) {
        if (!source.ReadVarint(&field))
            g_Failed = true;
    }
    delta::ByteSink body;
    if (!delta::DecodeLzma2Block(&source, &body))
        g_Failed = true;
    return sinkBytes(body);
}

// Lays the input out as one byte, the old content, then the patch. The byte holds the header flag
// in its top bit and the length of old in the other seven, so old must be shorter than 128 bytes.
// With the 42 bytes of lines and a header it is 0x80 | 0x2a = 0xaa; with the 49 bytes of
// otherLines and no header it is 0x31.
Bytes blockDiff(const Bytes &old, const Bytes &now, bool header)
{
    delta::ByteSource oldSource(old.data(), old.size()), newSource(now.data(), now.size());
    delta::ByteSink patch;
    if (!delta::GenerateBlockDiff(&oldSource, &newSource, &patch, header, 0))
        g_Failed = true;
    return cat({{uint8_t((header ? 0x80 : 0) | old.size())}, old, sinkBytes(patch)});
}

Bytes encodedProgram(const Bytes &image, int revision)
{
    std::unique_ptr<delta::DisassembledProgram> program;
    std::unique_ptr<delta::EncodedProgram> encoded;
    delta::ByteSinkSet set;
    delta::ByteSink out;
    if (delta::DisassembleExecutable(image.data(), image.size(), &program, delta::DisassembledProgram::FULL_PROGRAM,
                                     revision) != delta::STATUS_OK ||
        !delta::TrimLabels(program.get()) || !(encoded = delta::EncodeProgram(*program)) ||
        !delta::StoreEncodedProgram(*encoded, &set) || !set.Serialize(&out))
        g_Failed = true;
    return sinkBytes(out);
}

// A set whose stream 0 starts with a nested set, and an LZMA2 block in stream 3.
Bytes streamSet()
{
    delta::ByteSinkSet nested;
    // 300 is more than one byte can hold, so its varint takes several bytes; the -5 below goes
    // through the signed form.
    nested.stream(0)->WriteVarint(300);
    nested.stream(1)->WriteSignedVarint(-5);
    delta::ByteSinkSet set;
    const Bytes words = text("stream set stream set stream set");
    delta::ByteSink out;
    if (!set.WriteNestedSet(&nested) || !delta::WriteLzma2Block(words.data(), words.size(), set.stream(3)) ||
        !set.Serialize(&out))
        g_Failed = true;
    return sinkBytes(out);
}

Bytes versions(std::initializer_list<std::pair<const char *, int>> channels)
{
    com::harrowdin::update::Versions message;
    message.set_licenseagreementid(7);
    for (const auto &c : channels) {
        auto *channel = message.add_channels();
        channel->set_name(c.first);
        channel->set_version_number(c.second);
        // The minor part is not padded: 1203 becomes "12.3", not "12.03", and 1301 becomes "13.1".
        channel->set_version_string(std::to_string(c.second / 100) + "." + std::to_string(c.second % 100));
    }
    std::string out;
    message.SerializeToString(&out);
    return text(out);
}

} // namespace

// A journal as the installation step writes it, for an installation made up on the spot:
// every kind of entry, cut off by a kill before the commit or with its commit.
Bytes journal(bool commit)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    for (const char *file : {"a.bin", "gone", "f.so", "_new_f.so"}) {
        QFile f(d + "/" + file);
        if (!f.open(QIODevice::WriteOnly))
            return Bytes();
    }
    Bytes bytes;
    {
        InstallJournal j;
        if (!j.open(d, 0) || !j.record(RollbackData(DIR_CREATE, d + "/sub"))
            || !QDir().mkdir(d + "/sub") || !j.record(RollbackData(FILE_CREATE, d + "/sub/new file%.so"))
            || !QFile(d + "/sub/new file%.so").open(QIODevice::WriteOnly)
            || !j.record(RollbackData(FILE_RENAME, d + "/a.bin", d + "/_old_a.bin"))
            || !QFile::rename(d + "/a.bin", d + "/_old_a.bin")
            || !j.record(RollbackData(FILE_DELETE, d + "/gone", d + "/_old_gone"))
            || !QFile::rename(d + "/gone", d + "/_old_gone")
            || !j.record(RollbackData(d + "/f.so", d + "/_new_f.so", 1234567, d + "/_old_f.so"))
            || (commit && !j.commit()))
            return Bytes();
        j.close();
    }
    QFile f(InstallJournal::journalPath(d));
    if (!f.open(QIODevice::ReadOnly))
        return Bytes();
    const QByteArray text = f.readAll();
    return Bytes(text.begin(), text.end());
}

// An update.ini with what the updater records of a session and what the client and the user
// put beside it, written by QSettings as the updater writes it.
Bytes updateIni(bool alpha)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("update.ini");
    {
        QSettings s(path, QSettings::IniFormat);
        s.beginGroup("Channel");
        if (alpha) {
            s.setValue("alpha", "http://alpha.example.invalid/images");
            s.setValue("alphaRevno", 3125);
        } else {
            s.setValue("beta", true);
        }
        s.endGroup();
        s.beginGroup("current");
        s.setValue("version", 3120);
        s.setValue("dir", "/tmp/harrowdin_temp_12");
        s.setValue("hrwdir", "/opt/harrowdin client");
        s.setValue("type", "update_linux_x86");
        s.endGroup();
        s.beginGroup("update");
        s.setValue("proxy", "http://proxy.example.invalid:8080");
        s.setValue("streams", 4);
        s.endGroup();
        s.sync();
        if (s.status() != QSettings::NoError)
            return Bytes();
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Bytes();
    const QByteArray text = f.readAll();
    return Bytes(text.begin(), text.end());
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz-make-seeds DIR\n";
        return 2;
    }
    g_Root = argv[1];
    mkdir(g_Root.c_str(), 0755);

    const Bytes x86Lib = fixture("elf/x86_lib"), x86Exe = fixture("elf/x86_exe");
    const Bytes pe32 = fixture("pe/pe32.exe"), pe64 = fixture("pe/pe64.exe");
    const Bytes lines = text("one line\ntwo lines\nthree lines\nfour lines\n");
    const Bytes otherLines = text("one line\n2 lines\nthree lines\nfour lines and more\n");
    const std::vector<uint8_t> code{0x55, 0x89, 0xe5, 0xe8, 0x10, 0, 0, 0, 0x5d, 0xc3, 0x90, 0x90};
    const Bytes macho64 = hrwtest::BuildMacho(hrwtest::StandardMacho(true, code));
    const Bytes macho32 = hrwtest::BuildMacho(hrwtest::StandardMacho(false, code));

    seed("packed", "plain", packed(lines, false));
    seed("packed", "elf-preprocessed", packed(x86Lib, true));
    seed("packed", "plain-two-parts", packedInTwoParts());

    const Bytes base = readFile(hrwfuzz::ensembleBasePath());
    Bytes changed = base;
    for (size_t i = 0x400; i < changed.size() && i < 0x440; ++i)
        changed[i] ^= 0x5a;
    seed("ensemblepatch", "small-change", ensemblePatch(base, changed));
    seed("ensemblepatch", "other-executable", ensemblePatch(base, x86Exe));
    seed("ensemblepatch", "format2-small-change", generatedPatch(base, changed, delta::PATCH_FORMAT_2));
    seed("ensemblepatch", "format2-other-executable", generatedPatch(base, x86Exe, delta::PATCH_FORMAT_2));

    seed("ensemblestreams", "lines", cat({{uint8_t(lines.size())}, lines, ensembleBody(ensemblePatch(lines, otherLines))}));
    seed("ensemblestreams2", "lines",
         cat({{uint8_t(lines.size())}, lines,
              ensembleBody(generatedPatch(lines, otherLines, delta::PATCH_FORMAT_2))}));

    seed("blockdiff", "header", blockDiff(lines, otherLines, true));
    seed("blockdiff", "plain", blockDiff(otherLines, lines, false));

    seed("blockdiff-roundtrip", "method0", cat({{0}, lines, otherLines}));
    seed("blockdiff-roundtrip", "method2", cat({{2}, otherLines, lines}));

    seed("streams", "set", streamSet());

    seed("encodedprogram", "elf32-x86", encodedProgram(x86Lib, 1));
    seed("encodedprogram", "pe64", encodedProgram(pe64, 1));
    seed("encodedprogram2", "elf64-x64", encodedProgram(fixture("elf/x64_lib"), 2));
    seed("encodedprogram2", "elf32-x86", encodedProgram(x86Lib, 2));

    seed("elf", "x86-lib", x86Lib);
    seed("elf", "x64-lib", fixture("elf/x64_lib"));
    seed("elf", "arm-lib", fixture("elf/arm_lib"));
    seed("elf2", "x86-lib", x86Lib);
    seed("elf2", "x64-lib", fixture("elf/x64_lib"));
    seed("elf2", "arm-lib", fixture("elf/arm_lib"));
    seed("elf2", "go-function-table", elfWithGoTable());
    seed("elf2", "go-type-links", elfWithGoTypeLinks());
    seed("encodedprogram2", "elf32-go-type-links", encodedProgram(elfWithGoTypeLinks(), 2));
    seed("elf2", "exception-tables", delta::testing::BuildElfWithExceptionTables(true, 0));
    seed("encodedprogram2", "elf64-exception-tables",
         encodedProgram(delta::testing::BuildElfWithExceptionTables(true, 0), 2));

    seed("pe", "pe32", pe32);
    seed("pe", "pe64", pe64);
    {
        hrwtest::PeImage image = hrwtest::StandardPe(true, code);
        image.sections[1].data = goFunctionTable();
        seed("pe", "pe64-go-function-table", hrwtest::BuildPe(image));
    }
    {
        // x64 unwind records at the data's start, named by the exception directory.
        hrwtest::PeImage image = hrwtest::StandardPe(true, code);
        const Bytes records = cat({le32(0x1000), le32(0x1010), le32(0x2100), le32(0x1010), le32(0x1020), le32(0x2100)});
        std::copy(records.begin(), records.end(), image.sections[1].data.begin());
        image.directories[3][0] = 0x2000;
        image.directories[3][1] = uint32_t(records.size());
        seed("pe", "pe64-unwind-records", hrwtest::BuildPe(image));
    }

    seed("macho", "x64", macho64);
    seed("macho", "x86", macho32);
    {
        hrwtest::MachoImage image = hrwtest::StandardMacho(true, code);
        image.contents.push_back({0x2000, goFunctionTable()});
        seed("macho", "x64-go-function-table", hrwtest::BuildMacho(image));
    }

    const std::string sha(128, 'a');
    seed("productini", "files",
         text("[client]\nbin/a.bin=" + sha + "::1\nlib.so._lzma2_=" + sha + "::9::" + sha +
              "::3::lib.so\n[other]\nlib.so_patch_=" + sha + "::5::" + sha + "::3::lib.so\n"));
    seed("productini", "commands",
         text("[client]\na.bin=" + sha +
              "::1\n[delete]\nold=1\nolddir=2\n[preinstall]\npre.sh=linux32, --a\n"
              "[postinstall]\nrun.sh=linux32::linux64, --a::__HRW_DIR__/x, optional\n"));

    seed("versionreply", "two-channels", versions({{"stable", 1203}, {"beta", 1301}}));
    seed("versionreply", "one-channel", versions({{"stable", 1203}}));

    seed("journal", "interrupted", journal(false));
    seed("journal", "committed", journal(true));

    seed("updateini", "beta-session", updateIni(false));
    seed("updateini", "alpha-session", updateIni(true));

    return g_Failed ? 1 : 0;
}
