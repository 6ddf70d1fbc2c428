#pragma once

#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {


// Every test starts and ends on an empty simulated bus.
class SimBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SelectUsbBackend(UsbBackendKind::Simulated); }
    void SetUp() override { bus().Reset(); }
    void TearDown() override { bus().Reset(); }
    static Sim::SimulatedBus& bus() { return Sim::SimulatedBus::Instance(); }
};

// A thread-safe log of what handlers saw, with deadline-bounded waits.
class Recorder {
public:
    void Add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    bool WaitForSize(std::size_t count, std::chrono::milliseconds timeout = kDeadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
    }
    bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = kDeadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : entries_)
                if (e == entry) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

}  // namespace Zarel::Testing
