// hrw-tool: the maker's command-line tool. The commands live in cmd_*.cc and register
// themselves (see command.h); this file only dispatches, and loads the module that holds
// the commands needing Qt (see CMakeLists.txt) when one of them is asked for.

#include <algorithm>
#include <dlfcn.h>
#include <iostream>
#include <string>
#include <unistd.h>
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

// Loads the module of the remaining commands, which register themselves as they load. It
// is taken only from beside the executable itself: no search path or environment variable
// can make the tool load other code.
bool loadModuleCommands(std::string *error)
{
    static bool loaded = false;
    static std::string failure;
    if (loaded || !failure.empty()) {
        *error = failure;
        return loaded;
    }
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        failure = "cannot find the tool's own path";
    } else {
        std::string path(self.data(), static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + "hrw-tool-release.so";
        if (dlopen(path.c_str(), RTLD_NOW))
            loaded = true;
        else
            failure = dlerror();
    }
    *error = failure;
    return loaded;
}

void printOverview(std::ostream &out)
{
    std::string error;
    const bool complete = loadModuleCommands(&error);
    out << "Usage: hrw-tool <command> [options] [arguments]\n"
           "       hrw-tool <command> --help\n\n"
           "The maker's tool for Harrowdin client updates.\n\nCommands:\n";
    for (const Command &c : commands())
        out << "  " << c.name << std::string(c.name ? std::max<size_t>(2, 14 - std::string(c.name).size()) : 2, ' ')
            << c.summary << "\n";
    if (!complete)
        out << "\nThe release commands are missing: " << error << "\n";
}

const Command *findCommand(const std::string &name)
{
    for (const Command &command : registry()) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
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
    const Command *command = findCommand(name);
    std::string error;
    if (!command && !loadModuleCommands(&error)) {
        std::cerr << "hrw-tool: cannot load the release commands: " << error << std::endl;
        return ExitFailure;
    }
    if (!command)
        command = findCommand(name);
    if (command) {
        StderrLog log;
        return command->run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::cerr << "hrw-tool: unknown command '" << name << "'\nRun 'hrw-tool --help' for the list of commands."
              << std::endl;
    return ExitUsage;
}
