#pragma once

#include "emulated_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvo_test {

using namespace std::chrono_literals;

// Generous: only an emulation fault or a hang gets near these.
inline constexpr std::chrono::milliseconds Deadline = 10s;
inline constexpr std::chrono::seconds WatchdogLimit{60};

// Ends the process when a test runs far too long: an emulation fault shows up as a
// hang, and a hung test must fail fast.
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

// For state that offers nothing to wait on: checks the condition until it holds or
// the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = Deadline) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every test on emulated usbfs: a watchdog, and the devices it plugged are unplugged
// at its end.
class EmulatedUsbTest : public testing::Test {
protected:
    EmulatedDevice& Plug(DeviceOptions options = {}) {
        devices_.push_back(EmulatedDevice::Plug(Testbed::Instance(), std::move(options)));
        return *devices_.back();
    }

private:
    Watchdog watchdog_{WatchdogLimit};
    std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

}  // namespace orvo_test
