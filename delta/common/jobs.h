#pragma once

// Work split over the machine's two cores, for the reader (LZMA2 blocks whose dictionary
// resets let them decode apart) and the maker alike.

#include <functional>
#include <vector>

namespace delta {

// Runs the jobs on this thread and one more (on this thread alone when no other can be
// started, or when threads is 1). Each job writes only its own results, so what they produce
// does not depend on which thread ran which. True when every job succeeded.
bool RunJobs(const std::vector<std::function<bool()>> &jobs, int threads = 2);

// The cores this process may run on (those a CPU mask or container leaves it), at least one.
unsigned UsableCores();

} // namespace delta
