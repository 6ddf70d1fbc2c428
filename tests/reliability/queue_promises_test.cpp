// SynchronizationQueue::RunOne runs the calls in the order they came. The callers queue
// one after the other: each starts only once the one before is asleep in Invoke, that is,
// queued (the pump is held in the first call meanwhile, so nothing is taken early).

#include <zarel/synchronize_invoke.hpp>

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace Zarel::Testing {
namespace {

// Whether the thread with kernel id `tid` of this process is asleep (state S).
bool Asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

TEST(QueuePromises, RunOneRunsCallsInTheOrderTheyCame) {
    constexpr int kCallers = 8;
    SynchronizationQueue queue;
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<bool> firstRunning{false}, releaseFirst{false};
    std::vector<std::atomic<pid_t>> tids(kCallers);
    std::thread pump([&] {
        for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(queue.RunOne(kDeadline));
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
            queue.Invoke([&, i] {
                if (i == 0) {
                    firstRunning = true;
                    WaitUntil([&] { return releaseFirst.load(); });
                }
                std::lock_guard lock(mutex);
                ran.push_back(i);
            });
        });
        if (i == 0)
            ASSERT_TRUE(WaitUntil([&] { return firstRunning.load(); }));
        else
            ASSERT_TRUE(WaitUntil([&] { return tids[i] != 0 && Asleep(tids[i]); })) << "caller " << i << " not queued";
    }
    releaseFirst = true;
    for (auto& caller : callers) caller.join();
    pump.join();
    std::vector<int> expected;
    for (int i = 0; i < kCallers; ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace Zarel::Testing
