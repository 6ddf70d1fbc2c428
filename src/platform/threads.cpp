/*
 * Starts threads that name themselves and then run the given body, with name and body moved into
 * the thread so that the caller's arguments may go. A detached start wraps the body to mark its
 * thread and set sleep timing, then goes through StartThread.
 */
#include "platform/threads.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include <string>
#include <system_error>

namespace Zarel::platform {

namespace {
// One copy per thread, set before the body runs and not reset, as it ends with the thread.
thread_local bool detachedLibraryThread = false;
}

bool OnDetachedLibraryThread() { return detachedLibraryThread; }

std::thread StartThread(std::string_view name, std::function<void()> body) {
    // Named by the thread itself before anything else runs on it.
    return std::thread([name = std::string(name), body = std::move(body)] {
        if (!name.empty()) SetThreadName(name);
        body();
    });
}

std::jthread StartStoppableThread(std::string_view name, std::function<void(std::stop_token)> body) {
    return std::jthread([name = std::string(name), body = std::move(body)](std::stop_token stop) {
        if (!name.empty()) SetThreadName(name);
        body(std::move(stop));
    });
}

void StartDetachedThread(std::string_view name, std::function<void()> body, SleepTiming timing) {
    // The old body is moved into the new closure before the assignment replaces it.
    body = [inner = std::move(body), timing] {
        detachedLibraryThread = true;
        if (timing == SleepTiming::Exact) KeepCurrentThreadSleepsShort();
        inner();
    };
    try {
        StartThread(name, std::move(body)).detach();
    } catch (const std::system_error&) {
        // Only a failure to start arrives here; an exception from the body is raised on the new
        // thread.
        throw OrvoUsbException("Unable to start the thread \"" + std::string(name) + "\".", OrvoUsbErrorCode::Thread);
    }
}

}  // namespace Zarel::platform
