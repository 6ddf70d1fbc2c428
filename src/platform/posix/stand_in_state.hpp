#pragma once

// The process-wide state of the POSIX stand-in: window classes, windows, kernel
// objects and device-notification registrations, all under one mutex. No function
// here calls a window procedure or waits on anything with the mutex held, except
// the condition-variable waits that release it.

#include "platform/posix/faults.hpp"
#include "platform/win32.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Zarel::platform::posix {

// An event, or a thread's end (a manual-reset object that only the thread sets).
struct Waitable {
    enum class Kind { Event, Thread };
    Kind kind = Kind::Event;
    bool manualReset = false;
    bool signalled = false;
    std::condition_variable changed;
};

// The answer to a message sent across threads.
struct Reply {
    LRESULT result = 0;
    bool done = false;
    std::condition_variable changed;
};

// A message handed straight to the window procedure by the owner thread's
// GetMessageW, ahead of posted messages. `keepAlive` holds what lParam points at until
// the procedure has returned; `reply` is null when the sender does not wait.
struct SentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::shared_ptr<const void> keepAlive;
    std::shared_ptr<Reply> reply;
};

// One per thread, made when the thread first needs it, ended with the thread.
struct MessageQueue {
    std::deque<SentMessage> sent;
    std::deque<MSG> posted;
    bool quitPosted = false;
    int quitCode = 0;
    bool ended = false;
    std::condition_variable changed;
};

using ClassKey = std::pair<std::wstring, HINSTANCE>;

struct WindowClass {
    WNDCLASSEXW description{};
    ATOM atom = 0;
};

struct Window {
    ClassKey windowClass;
    std::wstring title;
    WNDPROC procedure = nullptr;
    std::thread::id ownerThread;
    std::shared_ptr<MessageQueue> ownerQueue;
    LONG_PTR userData = 0;
    bool destroying = false;
};

struct DeviceNotification {
    HWND window = nullptr;
    GUID interfaceClass{};
    bool allInterfaceClasses = false;
};

class StandInState {
public:
    // Never destroyed: detached threads may still reach it while the process exits.
    static StandInState& Instance();

    std::mutex mutex;
    std::map<ClassKey, WindowClass> classes;
    std::map<HWND, Window> windows;
    std::map<HANDLE, std::shared_ptr<Waitable>> objects;
    std::map<HDEVNOTIFY, DeviceNotification> notifications;
    std::map<Fault, int> pendingFaults;
    ATOM lastAtom = 0xC000;  // class atoms live in the system's string-atom range

    // A fresh handle value; values are never reused, so a stale handle stays invalid.
    template <typename Handle>
    Handle NewHandle() {
        nextHandle_ += 4;
        return reinterpret_cast<Handle>(nextHandle_);
    }

    // True (and one fewer pending) when the next call of this operation is to fail.
    bool ConsumeFault(Fault fault);

    Window* WindowOf(HWND handle) {
        auto it = windows.find(handle);
        return it == windows.end() ? nullptr : &it->second;
    }

private:
    std::uintptr_t nextHandle_ = 0x10000;
};

// The calling thread's message queue, made on first use.
std::shared_ptr<MessageQueue> CurrentThreadQueue();

// Ends the calling thread's queue: its windows go away without messages, senders
// waiting on them are answered with 0. Runs when a thread ends.
void EndCurrentThreadQueue();

// Calls the window's procedure on the calling thread; 0 when the window is gone.
LRESULT CallWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a message for the owner thread of `window` without waiting for it.
// Call with the state mutex held. False when the window is gone.
bool QueueSentMessageLocked(SentMessage message);

}  // namespace Zarel::platform::posix
