#pragma once

// Shared plumbing of the commands: option parsing, input mapping, atomic output and
// error reporting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/common/mappedfile.h"
#include "delta/common/streams.h"

namespace hrwtool {

// Prints "hrw-tool <command>: <text>" to stderr.
void reportError(const std::string &command, const std::string &text);

// A whole input file, mapped; an empty file gives an empty source.
class InputFile
{
public:
    bool Open(const std::string &path, std::string *error);
    delta::ByteSource source() const;

private:
    delta::MappedFile m_Map;
};

// An engine status as the tool prints it: its name, and its text where it has one
// ("STATUS_BAD_HEADER (Corrupt patch)"), never the bare number.
std::string statusText(int status);

// "cannot write 'PATH': REASON", how every command reports a failed output.
std::string cannotWrite(const std::string &path, const std::string &reason);

// Writes the bytes to a temporary file next to path and renames it over path, so a
// failure never leaves a partial file and an input may safely be named as the output.
bool writeOutputFile(const std::string &path, const uint8_t *data, size_t length, std::string *error);

// Splits arguments into flags/options and positional arguments. Understands "--name",
// "--name value", "--name=value" and "--" (end of options).
struct ParsedArgs
{
    bool help = false;
    std::vector<std::string> flags;                                  // given flags, e.g. "--header"
    std::vector<std::pair<std::string, std::string>> options;        // "--method" -> "2"
    std::vector<std::string> positional;
    std::string error;                                               // set on a parse error
};

// A whole decimal number in int's range, optionally signed; nothing else.
bool parseInt(const std::string &text, int *value);

ParsedArgs parseArgs(const std::vector<std::string> &args, const std::vector<std::string> &knownFlags,
                     const std::vector<std::string> &knownOptions);

// The argument handling every command shares: parses args, prints the help for --help,
// and reports a parse error or a positional count other than that of 'expected' (e.g.
// "OLD NEW PATCH") with the help. False when the command is done; *exitStatus is then
// what it returns.
bool parseCommandArgs(const std::string &command, const char *help, const std::vector<std::string> &args,
                      const char *expected, const std::vector<std::string> &knownFlags,
                      const std::vector<std::string> &knownOptions, ParsedArgs *parsed, int *exitStatus);

// writeOutputFile, reporting a failure as the command's error.
bool writeOutputOrReport(const std::string &command, const std::string &path, const delta::ByteSink &bytes);

} // namespace hrwtool
