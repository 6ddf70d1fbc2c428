#pragma once

// Every thread that the library starts is started and named here: the reading threads
// "Read", the hot-plug thread "PnP Notifications", libusb's "usb events" and the
// notification window's thread (no name).

#include <functional>
#include <string_view>
#include <thread>

namespace Zarel::platform {

// Names the calling thread for debuggers and the system's tools (Linux keeps the first
// 15 characters); failure is of no consequence.
void SetThreadName(std::string_view name);

// A thread named `name` (no name when empty) that runs `body`; its owner joins or
// detaches it. Throws std::system_error when no thread can be started.
std::thread StartThread(std::string_view name, std::function<void()> body);

// A detached thread named `name` that runs `body` and never keeps the process alive.
// Throws OrvoUsbException `Unable to start the thread "<name>".` when none can be started.
void StartDetachedThread(std::string_view name, std::function<void()> body);

}  // namespace Zarel::platform
