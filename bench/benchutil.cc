/*
 * Runs peer programs as timed child processes and handles the files the benchmarks need. bestOf
 * repeats runProcess, which forks, executes and reaps one child and fills a ProcessRun from its
 * exit status and resource usage. A ScratchDir owns its directory from construction to
 * destruction.
 */
#include "benchutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

ProcessRun runProcess(const std::vector<std::string> &argv, const std::string &output)
{
    ProcessRun run;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // execvp finds the end of the arguments by this null; the other pointers borrow from argv.
    args.push_back(nullptr);

    const double start = now();
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        execvp(args[0], args.data());
        // Reached only if execvp fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    // wait4 also gives the usage of this one child, not a total over all children.
    if (wait4(pid, &status, 0, &usage) < 0)
        return run;
    run.seconds = now() - start;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

ProcessRun bestOf(int repeats, const std::vector<std::string> &argv, const std::string &output)
{
    ProcessRun best;
    for (int i = 0; i < repeats; ++i) {
        const ProcessRun run = runProcess(argv, output);
        if (run.status != 0)
            return run;
        // Tracked apart from wall time: runs of 2.0 s wall, 1.5 s CPU and 1.8 s wall, 1.6 s CPU
        // give 1.8 and 1.5.
        const double cpu = i == 0 ? run.cpuSeconds : std::min(best.cpuSeconds, run.cpuSeconds);
        if (i == 0 || run.seconds < best.seconds)
            best = run;
        best.cpuSeconds = cpu;
    }
    return best;
}

ScratchDir::ScratchDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hrw-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy; if it fails,
    // m_Path stays empty.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_Path = buffer.data();
}

ScratchDir::~ScratchDir()
{
    if (!m_Path.empty())
        std::system(("rm -rf '" + m_Path + "'").c_str());
}

bool readWholeFile(const std::string &path, std::vector<uint8_t> *out)
{
    out->clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    // fread returns 0 at both end of file and error; ferror tells them apart.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeWholeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that it runs even after a short write; its flush can fail too.
    return std::fclose(f) == 0 && ok;
}

bool sameFiles(const std::string &a, const std::string &b)
{
    std::vector<uint8_t> x, y;
    return readWholeFile(a, &x) && readWholeFile(b, &y) && x == y;
}

uint64_t fileSize(const std::string &path)
{
    struct stat info;
    // 0 means either an empty file or a failed stat.
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

} // namespace bench
