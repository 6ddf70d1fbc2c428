// A later enumeration pass finds every connected device again, and each fails at
// configuration; that failure travels as a status inside the library, so such a pass
// throws nothing. Counts every exception thrown in the process, so this runs in an
// executable of its own.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/sim_fixture.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {
std::atomic<int> thrown{0};
}

// Every throw of the process passes here on its way to the C++ runtime's own.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const auto real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    thrown.fetch_add(1);
    real(object, type, destroy);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace Zarel::Testing {
namespace {

class PassExceptionTest : public SimBusTest {};

TEST_F(PassExceptionTest, ALaterPassThrowsNothingAndChangesNothing) {
    for (int i = 0; i < 3; ++i) bus().Plug();
    OrvoUsb manager;
    int connectedEvents = 0;
    manager.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) { ++connectedEvents; });
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 3);
    manager.Dispose();
    const int before = thrown.load();
    manager.Start();  // the first Start after a Dispose runs a pass: all three fail at configuration
    EXPECT_EQ(thrown.load() - before, 0);
    EXPECT_EQ(manager.AttachedDevicesCount(), 3);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 3);
    EXPECT_EQ(connectedEvents, 3);
    for (const auto& device : manager.GetConnectedDevices()) device->Close();
}

// The host's own construction still reports the failed step by exception.
TEST_F(PassExceptionTest, CreateStillThrowsTheFailedStep) {
    bus().Plug();
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    auto first = OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid);
    const int before = thrown.load();
    try {
        OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid);
        ADD_FAILURE() << "a second connection to a configured device";
    } catch (const OrvoUsbException& e) {
        EXPECT_STREQ(e.what(), "Error on configuring device.");
        EXPECT_EQ(e.Code(), OrvoUsbErrorCode::UsbStatus);
        EXPECT_EQ(e.Status(), UsbioStatusCode::AlreadyConfigured);
    }
    EXPECT_EQ(thrown.load() - before, 1);
    first->Close();
}

}  // namespace
}  // namespace Zarel::Testing
