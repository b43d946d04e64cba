#include "delta/common/jobs.h"

#include <atomic>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace delta {

bool RunJobs(const std::vector<std::function<bool()>> &jobs, int threads)
{
    std::atomic<size_t> next(0);
    std::atomic<bool> ok(true);
    const auto work = [&jobs, &next, &ok] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            if (!jobs[i]())
                ok = false;
        }
    };
    std::thread helper;
    if (jobs.size() > 1 && threads > 1) {
        try {
            helper = std::thread(work);
        } catch (const std::system_error &) {
            // No second thread: this one does all the jobs.
        }
    }
    work();
    if (helper.joinable())
        helper.join();
    return ok;
}

unsigned UsableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

} // namespace delta
