#pragma once

// The command table of hrw-tool. Each command lives in a file of its own (cmd_*.cc) and
// registers itself with one line:
//
//   HRW_TOOL_COMMAND(disasm, "disasm", "one-line summary", "usage text", runDisasm);

#include <string>
#include <vector>

namespace hrwtool {

enum ExitStatus { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

struct Command
{
    const char *name;
    const char *summary;
    // Full help, printed by "hrw-tool <command> --help"; starts with the usage line.
    const char *help;
    // Receives the arguments after the command name and returns an ExitStatus.
    int (*run)(const std::vector<std::string> &args);
};

bool registerCommand(const Command &command);
// Sorted by name.
std::vector<Command> commands();

} // namespace hrwtool

#define HRW_TOOL_COMMAND(id, name, summary, help, run) \
    static const bool hrwToolCommand_##id = ::hrwtool::registerCommand(::hrwtool::Command{name, summary, help, run})
