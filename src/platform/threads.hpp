#pragma once

// Every thread that the library starts is started and named here: the reading threads
// "Read", the hot-plug thread "PnP Notifications", libusb's "usb events", a virtual
// device's "Sim heartbeat" and the notification window's thread (no name).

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
// The same for a thread that its owner stops and joins (std::jthread's stop token).
std::jthread StartStoppableThread(std::string_view name, std::function<void(std::stop_token)> body);

// How the scheduler may time a thread's sleeps. Linux lets a timed sleep run late by the
// thread's timer slack (50 µs by default, more under some power settings) to batch
// wake-ups; Exact asks for none, for a thread whose short pauses set its pace (the
// reading threads pause 1 ms after every read). Elsewhere there is no such setting.
enum class SleepTiming { Default, Exact };

// Gives the calling thread exact sleep timing (SleepTiming::Exact).
void KeepCurrentThreadSleepsShort();

// True on a thread started by StartDetachedThread (a reading or hot-plug thread): one
// that must not wait for the library's other threads, which may be waiting for it.
bool OnDetachedLibraryThread();

// A detached thread named `name` that runs `body` and never keeps the process alive.
// Throws OrvoUsbException `Unable to start the thread "<name>".` when none can be started.
void StartDetachedThread(std::string_view name, std::function<void()> body,
                         SleepTiming timing = SleepTiming::Default);

}  // namespace Zarel::platform
