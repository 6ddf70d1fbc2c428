// On Windows the system, not the USB backend, tells the notification window of device
// arrivals and removals. The simulated bus has no system behind it, so in the test
// programs that plug simulated devices every plug and unplug is sent to the window
// as the WM_DEVICECHANGE that Windows would send.

#include "windows/device_change.hpp"

#include <zarel/simulated_bus.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Zarel::test {
namespace {

using namespace platform;

std::wstring Widen(const std::string& path) {
    return std::wstring(path.begin(), path.end());  // simulated paths are ASCII
}

class SimulatedDeviceBroadcast final : public testing::Environment {
public:
    void SetUp() override {
        token_ = Sim::SimulatedBus::Instance().Subscribe(
            [](bool arrival, const Guid& interfaceClass, const std::string& path) {
                // No window (no started manager) is no one to tell.
                SendDeviceInterfaceChange(arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, interfaceClass,
                                          Widen(path));
            });
    }
    void TearDown() override { Sim::SimulatedBus::Instance().Unsubscribe(token_); }

private:
    EventToken token_{};
};

// GoogleTest owns the environment.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(std::make_unique<SimulatedDeviceBroadcast>().release());

}  // namespace
}  // namespace Zarel::test
