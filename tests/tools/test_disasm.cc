// hrw-tool disasm as a program: its report, its exit status, and that no file makes it
// crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tooltest.h"

namespace {

// Runs the tool as a separate process through ToolTest, so the checks rest on its exit status and
// on the text in m_Out and m_Err.
class DisasmTest : public ToolTest
{
protected:
    // "hrw-tool disasm <arguments>"
    int Disasm(const std::string &arguments) { return run("disasm " + arguments); }

    static std::string Fixture(const std::string &name) { return std::string(HRW_DELTA_FIXTURES) + "/elf/" + name; }
};

TEST_F(DisasmTest, ReportsAReproducedExecutable)
{
    ASSERT_EQ(Disasm("'" + Fixture("x86_pie") + "'"), 0) << m_Out << m_Err;
    EXPECT_NE(m_Out.find("kind: EXE_ELF_32_X86 (2)\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("length: 5496 bytes\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find("labels: "), std::string::npos);
    EXPECT_NE(m_Out.find("instructions: "), std::string::npos);
    EXPECT_NE(m_Out.find("streams: 0 origins "), std::string::npos);
    EXPECT_NE(m_Out.find("result: reproduced exactly\n"), std::string::npos) << m_Out;
}

TEST_F(DisasmTest, ArmLabelsAreCountedBeforeAndAfterTrimming)
{
    ASSERT_EQ(Disasm("'" + Fixture("arm_thumb_pie") + "'"), 0) << m_Out << m_Err;
    EXPECT_NE(m_Out.find("kind: ELF_32_ARM (3)\n"), std::string::npos) << m_Out;
    EXPECT_NE(m_Out.find(" rel32 ("), std::string::npos) << m_Out;
}

TEST_F(DisasmTest, FailuresAndUsage)
{
    write("text", "not an executable at all");
    EXPECT_EQ(Disasm(q("text")), 1);
    EXPECT_NE(m_Out.find("result: detection failed: STATUS_UNKNOWN_EXECUTABLE\n"), std::string::npos) << m_Out;

    // A section running past the end of the file: recognised, but not disassembled.
    std::string elf = read(Fixture("x86_pie"));
    ASSERT_GT(elf.size(), 200u);
    const uint32_t shoff = uint8_t(elf[32]) | uint8_t(elf[33]) << 8 | uint8_t(elf[34]) << 16;
    const size_t sizeField = shoff + 40 * 14 + 20; // section 14's size
    ASSERT_LT(sizeField + 4, elf.size());
    elf[sizeField + 3] = 0x7F;
    write("broken", elf);
    EXPECT_EQ(Disasm(q("broken")), 1);
    EXPECT_NE(m_Out.find("result: disassembly failed: STATUS_DISASSEMBLY_FAILED (Disassembly failed"), std::string::npos) << m_Out;

    EXPECT_EQ(Disasm(q("missing")), 1);
    EXPECT_NE(m_Err.find("hrw-tool disasm: "), std::string::npos) << m_Err;
    EXPECT_EQ(Disasm(""), 2);
    EXPECT_NE(m_Err.find("Usage: hrw-tool disasm FILE"), std::string::npos) << m_Err;
    EXPECT_EQ(Disasm("--help"), 0);
    EXPECT_NE(m_Out.find("Usage: hrw-tool disasm FILE"), std::string::npos);
}

TEST_F(DisasmTest, DamagedFilesNeverCrashIt)
{
    const std::string original = read(Fixture("arm_lib"));
    // The fixed seed repeats the same damage on each run, so a failing copy number can be
    // reproduced.
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
        // Even copies keep their full length. Odd ones lose at most size - 1 bytes, so at least
        // one byte remains and the modulo below does not divide by zero.
        std::string copy = original.substr(0, original.size() - (i % 2 ? random() % original.size() : 0));
        for (int k = 0; k < 3; ++k)
            copy[random() % std::min<size_t>(copy.size(), 64)] = char(random());
        write("damaged", copy);
        const int status = Disasm(q("damaged"));
        EXPECT_TRUE(status == 0 || status == 1) << "copy " << i << " gave " << status << "\n" << m_Err;
    }
}

} // namespace
