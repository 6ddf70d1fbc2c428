#pragma once

#include "emulated_device.hpp"
#include "support/wait.hpp"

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
using Zarel::Testing::Watchdog;
using Zarel::Testing::WaitUntil;
inline constexpr std::chrono::seconds WatchdogLimit{60};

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

}  // namespace Zarel::Testing
