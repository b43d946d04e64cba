#pragma once

// Small helpers shared by the benchmarks: wall-clock timing, running a peer program as a
// child process with its time and peak memory, and scratch files.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of 'repeats' runs of work, in seconds.
template <typename F>
double bestSeconds(int repeats, F &&work)
{
    double best = 0;
    for (int i = 0; i < repeats; ++i) {
        const double start = now();
        work();
        const double elapsed = now() - start;
        if (i == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

struct ProcessRun
{
    int status = -1;        // exit status, -1 when it did not exit normally
    double seconds = 0;     // wall time
    double cpuSeconds = 0;  // user plus system time of the child, steadier on a busy machine
    long peakKilobytes = 0; // maximum resident set size of the child
};

// Runs argv[0] with the arguments, stdout sent to 'output' (or /dev/null when empty).
ProcessRun runProcess(const std::vector<std::string> &argv, const std::string &output = std::string());

// The fastest of 'repeats' runs (all must succeed; otherwise status is that of the failure);
// cpuSeconds is the least of all runs.
ProcessRun bestOf(int repeats, const std::vector<std::string> &argv, const std::string &output = std::string());

class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string &name) const { return m_Path + "/" + name; }
    bool valid() const { return !m_Path.empty(); }

private:
    std::string m_Path;
};

// The middle value (the upper one of an even count); 0 when there is none.
double medianOf(std::vector<double> values);

bool readWholeFile(const std::string &path, std::vector<uint8_t> *out);
bool writeWholeFile(const std::string &path, const uint8_t *data, size_t size);
bool sameFiles(const std::string &a, const std::string &b);
uint64_t fileSize(const std::string &path);

} // namespace bench
