#include "tools/toolio.h"

#include "delta/common/outputfile.h"
#include "delta/common/status.h"
#include "tools/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hrwtool {

void reportError(const std::string &command, const std::string &text)
{
    std::cerr << "hrw-tool " << command << ": " << text << std::endl;
}

std::string statusText(int status)
{
    const char *text = delta::StatusDescription(status);
    return std::string(delta::StatusName(status)) + (text ? std::string(" (") + text + ")" : std::string());
}

bool InputFile::Open(const std::string &path, std::string *error)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    // stat follows symbolic links, so a link to a regular file passes, while directories, pipes
    // and devices stop here.
    if (!S_ISREG(info.st_mode)) {
        *error = "cannot read '" + path + "': not a regular file";
        return false;
    }
    // An empty file cannot be mapped, and needs no mapping.
    if (info.st_size == 0)
        return true;
    // errno can be 0 when the failure did not come from a system call; EIO then keeps the message
    // from describing success.
    if (!m_Map.Open(path)) {
        *error = "cannot read '" + path + "': " + std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

delta::ByteSource InputFile::source() const
{
    // Open returns true for an empty file without touching m_Map, so that case ends in the empty
    // source.
    return m_Map.valid() ? delta::ByteSource(m_Map.data(), m_Map.length()) : delta::ByteSource();
}

std::string cannotWrite(const std::string &path, const std::string &reason)
{
    return "cannot write '" + path + "': " + reason;
}

bool writeOutputFile(const std::string &path, const uint8_t *data, size_t length, std::string *error)
{
    std::string reason;
    if (delta::WriteFileReplacing(path, data, length, &reason))
        return true;
    *error = cannotWrite(path, reason);
    return false;
}

bool parseInt(const std::string &text, int *value)
{
    // The longest int, "-2147483648", has 11 characters. The cap also keeps the sum below within
    // long long; leading zeros count towards it.
    if (text.empty() || text.size() > 11)
        return false;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size())
        return false;
    long long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        result = result * 10 + (text[i] - '0');
    }
    if (text[0] == '-')
        result = -result;
    // Checked before narrowing: "2147483648" passes the length test but is refused here, leaving
    // *value untouched.
    if (result < INT32_MIN || result > INT32_MAX)
        return false;
    *value = int(result);
    return true;
}

ParsedArgs parseArgs(const std::vector<std::string> &args, const std::vector<std::string> &knownFlags,
                     const std::vector<std::string> &knownOptions)
{
    auto known = [](const std::vector<std::string> &list, const std::string &name) {
        for (const std::string &entry : list) {
            if (entry == name)
                return true;
        }
        return false;
    };

    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" is positional, but "-5" is treated as an option unless it follows "--" or is
        // taken as an option's value.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing continues, so a later error can be set as well; parseCommandArgs looks at help
        // first.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // A flag given as "--name=x" fails this test and, unless also a known option, is reported
        // as unknown.
        if (known(knownFlags, name) && equals == std::string::npos) {
            parsed.flags.push_back(name);
        } else if (known(knownOptions, name)) {
            // Only the first '=' splits: "--name=a=b" yields "a=b", and "--name=" yields an empty
            // value.
            if (equals != std::string::npos) {
                parsed.options.emplace_back(name, arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                // The next argument is consumed as it stands, even if it begins with '-' or is
                // "--".
                parsed.options.emplace_back(name, args[++i]);
            } else {
                parsed.error = "option '" + name + "' needs a value";
                return parsed;
            }
        } else {
            parsed.error = "unknown option '" + arg + "'";
            return parsed;
        }
    }
    return parsed;
}

bool parseCommandArgs(const std::string &command, const char *help, const std::vector<std::string> &args,
                      const char *expected, const std::vector<std::string> &knownFlags,
                      const std::vector<std::string> &knownOptions, ParsedArgs *parsed, int *exitStatus)
{
    *parsed = parseArgs(args, knownFlags, knownOptions);
    if (parsed->help) {
        std::cout << help;
        *exitStatus = ExitOk;
        return false;
    }
    size_t count = 0; // the words of 'expected'
    bool inWord = false;
    for (const char *c = expected; *c; ++c) {
        // Adds 1 only where a word starts, so inWord must be updated afterwards. "OLD NEW PATCH"
        // gives 3, and repeated spaces add nothing.
        count += *c != ' ' && !inWord;
        inWord = *c != ' ';
    }
    // A parse error wins over a wrong count, since parsing stopped early and the positionals may
    // be incomplete.
    if (!parsed->error.empty() || parsed->positional.size() != count) {
        reportError(command, parsed->error.empty() ? std::string("expected ") + expected : parsed->error);
        std::cerr << help;
        *exitStatus = ExitUsage;
        return false;
    }
    return true;
}

bool writeOutputOrReport(const std::string &command, const std::string &path, const delta::ByteSink &bytes)
{
    std::string error;
    if (writeOutputFile(path, bytes.data(), bytes.length(), &error))
        return true;
    reportError(command, error);
    return false;
}

} // namespace hrwtool
