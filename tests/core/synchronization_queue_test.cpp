#include <zarel/orvo_usb_exception.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <gtest/gtest.h>

#include <future>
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
    EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
    queue.Stop();
    EXPECT_THROW(caller.get(), OrvoUsbException);
    auto late = std::async(std::launch::async, [&] { queue.Invoke([] {}); });
    EXPECT_THROW(late.get(), OrvoUsbException);
    queue.Restart();
    auto again = std::async(std::launch::async, [&] { queue.Invoke([] {}); });
    EXPECT_TRUE(queue.RunOne(10s));
    again.get();
}

}  // namespace
}  // namespace Zarel
