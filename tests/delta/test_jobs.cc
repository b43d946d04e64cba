#include "delta/common/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

using namespace delta;

namespace {

// Every job runs once whatever the threads; one failure makes the whole false; on one
// thread the jobs run on the caller's, in their order.
TEST(RunJobs, EveryJobOnceAndInOrderOnOneThread)
{
    for (int threads : {1, 2}) {
        for (size_t failing : {size_t(99), size_t(3)}) {
            std::mutex lock;
            std::vector<size_t> order;
            std::vector<std::thread::id> ran;
            std::vector<std::function<bool()>> jobs;
            for (size_t i = 0; i < 8; ++i) {
                jobs.push_back([&, i] {
                    const std::lock_guard<std::mutex> guard(lock);
                    order.push_back(i);
                    ran.push_back(std::this_thread::get_id());
                    return i != failing;
                });
            }
            EXPECT_EQ(RunJobs(jobs, threads), failing == 99) << threads << " threads";
            ASSERT_EQ(order.size(), jobs.size()) << threads << " threads";
            std::vector<size_t> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            for (size_t i = 0; i < sorted.size(); ++i)
                EXPECT_EQ(sorted[i], i);
            if (threads == 1) {
                EXPECT_EQ(order, sorted);
                for (const std::thread::id &id : ran)
                    EXPECT_EQ(id, std::this_thread::get_id());
            }
        }
    }
}

} // namespace
