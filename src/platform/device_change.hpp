#pragma once

// The platform's one entry point for "a device of this interface class arrived / was
// removed", for the USB backends whose devices the operating system does not announce
// itself (the simulated bus everywhere; libusb's devices where the stand-in serves).
// Every notification window of this process registered for the class receives it as
// the WM_DEVICECHANGE that the system would send: DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE with a device-interface broadcast naming the device.

#include <zarel/guid.hpp>

#include <string>

namespace Zarel::platform {

enum class DeviceChange { Arrival, Removal };

// Safe from any thread, also one that holds locks of its own: it never waits for a
// window thread that could wait for it (POSIX: queued; Windows: sent with a deadline
// to windows whose threads only set a signal).
void AnnounceDeviceChange(DeviceChange change, const Guid& interfaceClass, const std::string& devicePath);

}  // namespace Zarel::platform
