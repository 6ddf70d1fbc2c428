/*
 * Tests a queue that carries work from other threads to one owner thread and hands each caller its
 * own result or exception. A caller blocks in Invoke until the owner runs its work through RunOne
 * or RunUntilStopped, or until Stop releases it with an OrvoUsbException. On the owner thread
 * itself Invoke runs the work directly, as nobody else could pump it.
 */
#include <zarel/orvo_usb_exception.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

namespace Zarel {
namespace {

using namespace std::chrono_literals;

TEST(SynchronizationQueue, RunsWorkOnTheOwnerThreadAndCarriesFailuresBack) {
    SynchronizationQueue queue;  // owned by this thread
    EXPECT_FALSE(queue.InvokeRequired());
    std::thread::id ranOn;
    auto caller = std::async(std::launch::async, [&] {
        EXPECT_TRUE(queue.InvokeRequired());
        queue.Invoke([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_THROW(queue.Invoke([] { throw std::runtime_error("handler"); }), std::runtime_error);
    });
    int ran = 0;
    // This thread must pump while the caller is blocked, so it polls the future and waits at most
    // 10 ms for each item. Work that throws still counts as run, hence 2 below.
    while (caller.wait_for(0ms) != std::future_status::ready)
        if (queue.RunOne(10ms)) ++ran;
    caller.get();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    bool inline_ = false;
    queue.Invoke([&] { inline_ = true; });  // on the owner thread: at once
    EXPECT_TRUE(inline_);
}

TEST(SynchronizationQueue, StopReleasesWaitingCallers) {
    SynchronizationQueue queue;
    auto caller = std::async(std::launch::async, [&] { queue.Invoke([] {}); });
    // Nobody pumps here, so the caller is still blocked after 50 ms and Stop has something to
    // release.
    EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
    queue.Stop();
    EXPECT_THROW(caller.get(), OrvoUsbException);
    // Stop lasts: a call made after it fails as well, until Restart.
    auto late = std::async(std::launch::async, [&] { queue.Invoke([] {}); });
    EXPECT_THROW(late.get(), OrvoUsbException);
    queue.Restart();
    auto again = std::async(std::launch::async, [&] { queue.Invoke([] {}); });
    EXPECT_TRUE(queue.RunOne(10s));
    again.get();
}


// Many callers at once: the pump takes what is queued in batches, and every caller still
// gets its own outcome back (its work ran on the pump thread, its own failure or none).
TEST(SynchronizationQueue, ConcurrentCallersEachGetTheirOwnOutcome) {
    SynchronizationQueue queue;
    std::promise<std::thread::id> pumpId;
    std::thread pump([&] {
        queue.SetOwnerThread(std::this_thread::get_id());
        pumpId.set_value(std::this_thread::get_id());
        queue.RunUntilStopped();
    });
    // Holds the callers back until the pump thread has made itself the owner.
    const std::thread::id pumpThread = pumpId.get_future().get();
    constexpr int kCallers = 8, kCalls = 300;
    std::atomic<int> wrongThread{0}, wrongOutcome{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string name = std::to_string(c) + "/" + std::to_string(i);
                bool ran = false;
                try {
                    queue.Invoke([&] {
                        ran = true;
                        if (std::this_thread::get_id() != pumpThread) ++wrongThread;
                        // The text names caller and call, so an exception handed to the wrong
                        // caller shows. Call 7 must throw its own name; call 8 must return
                        // normally.
                        if (i % 7 == 0) throw std::runtime_error(name);
                    });
                    if (!ran || i % 7 == 0) ++wrongOutcome;
                } catch (const std::runtime_error& e) {
                    if (!ran || i % 7 != 0 || e.what() != name) ++wrongOutcome;
                }
            }
        });
    for (auto& t : callers) t.join();
    queue.Stop();
    pump.join();
    EXPECT_EQ(wrongThread, 0);
    EXPECT_EQ(wrongOutcome, 0);
}

}  // namespace
}  // namespace Zarel
