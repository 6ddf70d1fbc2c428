/*
 * Puts each suite on the simulated backend and resets the shared bus around each test. A derived
 * fixture that overrides SetUp() or TearDown() must call these as well: first when setting up,
 * last when tearing down.
 */
#pragma once

#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include "support/recorder.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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


}  // namespace Zarel::Testing
