#pragma once

// The fixture of the hrw-tool tests: a private scratch directory and a way to run the
// program there, keeping its exit status, stdout and stderr.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

// Lines of text, n bytes, different for each seed.
inline std::string sample(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += "line " + std::to_string(rng() % 1000) + " of the sample\n";
    return s.substr(0, n);
}

class ToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/hrw-tool-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        m_Dir = buffer.data();
    }
    void TearDown() override { std::system(("rm -rf '" + m_Dir + "'").c_str()); }

    std::string path(const std::string &name) const { return m_Dir + "/" + name; }
    // The path of a file in the directory, quoted for the shell.
    std::string q(const std::string &name) const { return "'" + path(name) + "'"; }
    bool exists(const std::string &name) const
    {
        struct stat info;
        return stat(path(name).c_str(), &info) == 0;
    }
    // Replaces each of the upper-case names in arguments by the quoted path of the file
    // named in lower case ("OLD" -> q("old")). No name may contain another.
    std::string withPaths(std::string arguments, std::initializer_list<const char *> names) const
    {
        for (const std::string name : names) {
            std::string lower = name;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (size_t at; (at = arguments.find(name)) != std::string::npos;)
                arguments.replace(at, name.size(), q(lower));
        }
        return arguments;
    }

    // Runs hrw-tool (or the given copy) with the arguments (already quoted where needed);
    // returns the exit status, -1 when it did not exit normally (a crash), and keeps stdout
    // and stderr.
    int run(const std::string &arguments, const std::string &tool = HRW_TOOL_PATH)
    {
        const std::string command = "'" + tool + "' " + arguments + " > '" + path("stdout") +
                                    "' 2> '" + path("stderr") + "'";
        const int status = std::system(command.c_str());
        m_Out = read(path("stdout"));
        m_Err = read(path("stderr"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void write(const std::string &name, const std::string &content)
    {
        FILE *f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

    static std::string read(const std::string &file)
    {
        std::string out;
        FILE *f = std::fopen(file.c_str(), "rb");
        if (!f)
            return out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
        return out;
    }

    std::string m_Dir;
    std::string m_Out;
    std::string m_Err;
};
