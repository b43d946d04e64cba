// hrw-tool: the maker's command-line tool. The commands live in cmd_*.cc and register
// themselves (see command.h); this file only dispatches.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "tools/command.h"

namespace hrwtool {

namespace {

std::vector<Command> &registry()
{
    static std::vector<Command> table;
    return table;
}

// The engine reports failures through the diagnostic log; show errors and warnings.
class StderrLog : public LogBase
{
public:
    void flush() override { std::cerr.flush(); }
    void write(const std::string &message, LogLevel level, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        if (level <= LogLevel_WARNING)
            std::cerr << "hrw-tool: " << message << std::endl;
    }
};

void printOverview(std::ostream &out)
{
    out << "Usage: hrw-tool <command> [options] [arguments]\n"
           "       hrw-tool <command> --help\n\n"
           "The maker's tool for Harrowdin client updates.\n\nCommands:\n";
    for (const Command &c : commands())
        out << "  " << c.name << std::string(c.name ? std::max<size_t>(2, 14 - std::string(c.name).size()) : 2, ' ')
            << c.summary << "\n";
}

} // namespace

bool registerCommand(const Command &command)
{
    registry().push_back(command);
    return true;
}

std::vector<Command> commands()
{
    std::vector<Command> sorted = registry();
    std::sort(sorted.begin(), sorted.end(),
              [](const Command &a, const Command &b) { return std::string(a.name) < std::string(b.name); });
    return sorted;
}

} // namespace hrwtool

int main(int argc, char **argv)
{
    using namespace hrwtool;
    if (argc < 2) {
        printOverview(std::cerr);
        return ExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printOverview(std::cout);
        return ExitOk;
    }
    for (const Command &command : commands()) {
        if (name == command.name) {
            StderrLog log;
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    std::cerr << "hrw-tool: unknown command '" << name << "'\nRun 'hrw-tool --help' for the list of commands."
              << std::endl;
    return ExitUsage;
}
