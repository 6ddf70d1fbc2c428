#pragma once

// Waiting in tests: one deadline for everything that should happen at once, a poll for
// state that raises no signal, and the one watchdog that ends a hung test program.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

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

// Ends the process when the test that made it makes no progress for `limit` (for a
// test that never calls Progress(), when it runs longer than `limit`): a hang must fail
// fast, with the test's name and where it stood, rather than at ctest's time-out.
// ORVO_TEST_WATCHDOG=0 keeps it waiting, for a debugger to look at the threads.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        name_ = test ? std::string(test->test_suite_name()) + "." + test->name() : "?";
        thread_ = std::thread([this] { Watch(); });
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

    // The test got on: the limit starts again, and a hang is reported at `stage`.
    void Progress(const char* stage) {
        std::lock_guard lock(mutex_);
        stage_ = stage;
        last_ = std::chrono::steady_clock::now();
    }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (std::chrono::steady_clock::now() - last_ >= limit_) {
                std::fprintf(stderr,
                             "watchdog: %s made no progress for %llds at \"%s\"; every thread's stack:\n"
                             "  gdb -p %d -batch -ex 'thread apply all bt'\n"
                             "while it hangs (ORVO_TEST_WATCHDOG=0 keeps it waiting).\n",
                             name_.c_str(), static_cast<long long>(limit_.count()), stage_, ProcessId());
                std::fflush(stderr);
                const char* keep = std::getenv("ORVO_TEST_WATCHDOG");
                if (!keep || std::string(keep) != "0") std::_Exit(124);
                last_ = std::chrono::steady_clock::now();
            }
            done_.wait_until(lock, last_ + limit_, [this] {
                return finished_ || std::chrono::steady_clock::now() - last_ >= limit_;
            });
        }
    }
    static int ProcessId() {
#if defined(_WIN32)
        return _getpid();
#else
        return static_cast<int>(getpid());
#endif
    }

    const std::chrono::seconds limit_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    const char* stage_ = "start";
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

}  // namespace Zarel::Testing
