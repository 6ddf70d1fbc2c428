// A call through the SynchronizationQueue allocates nothing once the calling thread and
// the queue have warmed up. Counts every operator new of the process, so this runs in an
// executable of its own.

#include <zarel/synchronize_invoke.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Zarel {
namespace {

enum class Pump { RunUntilStopped, RunOne };

class QueueAllocationTest : public ::testing::TestWithParam<Pump> {};

TEST_P(QueueAllocationTest, SteadyStateInvokeAllocatesNothing) {
    SynchronizationQueue queue;
    std::atomic<bool> stop{false};
    std::promise<void> ready;
    std::thread pump([&] {
        queue.SetOwnerThread(std::this_thread::get_id());
        ready.set_value();
        if (GetParam() == Pump::RunUntilStopped)
            queue.RunUntilStopped();
        else
            while (!stop) queue.RunOne(std::chrono::milliseconds(10));
    });
    ready.get_future().wait();
    long during = -1;
    std::thread caller([&] {
        int ran = 0;
        const std::function<void()> work = [&ran] { ++ran; };
        for (int i = 0; i < 10; ++i) queue.Invoke(work);  // the first call sets up this thread's slot
        const long before = allocations.load();
        for (int i = 0; i < 2000; ++i) queue.Invoke(work);
        during = allocations.load() - before;
        EXPECT_EQ(ran, 2010);
    });
    caller.join();
    stop = true;
    queue.Stop();
    pump.join();
    EXPECT_EQ(during, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPumps, QueueAllocationTest, ::testing::Values(Pump::RunUntilStopped, Pump::RunOne),
                         [](const auto& info) {
                             return info.param == Pump::RunOne ? std::string("RunOne") : std::string("RunUntilStopped");
                         });

}  // namespace
}  // namespace Zarel
