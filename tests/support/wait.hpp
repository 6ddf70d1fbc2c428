#pragma once

// Waiting in tests: one deadline for everything that should happen at once, a poll for
// state that raises no signal, and a watchdog that ends a hung test program.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Zarel::Testing {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a loaded two-core machine; only a fault gets near it.
inline constexpr std::chrono::milliseconds kDeadline = 10s;

// Checks `condition` until it holds or `timeout` has passed; for state that offers
// nothing to wait on.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ends the process when the test that made it runs longer than `limit`: a hang must
// fail fast, with the test's name, rather than at ctest's time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "?";
        thread_ = std::thread([this, limit, name] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                std::fprintf(stderr, "watchdog: %s still running after %llds; aborting\n", name.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(124);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace Zarel::Testing
