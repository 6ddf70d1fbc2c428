/*
 * Runs a callable on a detached thread that names itself before the body starts.
 */
#include "api/background_thread.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "platform/win32.hpp"
#else
#include <pthread.h>
#endif

namespace Zarel::detail {

void SetCurrentThreadName(const char* name) {
#if defined(_WIN32)
    platform::SetThreadName(name);
#elif defined(__APPLE__)
    pthread_setname_np(name);
#else
    // Linux refuses a longer name instead of cutting it; 15 characters copied into 16 zeroed bytes
    // always leave a terminator.
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
#endif
}

void StartBackgroundThread(const char* name, std::function<void()> body) {
    try {
        // Only the pointer is captured, so the name's characters must outlive this call.
        std::thread([name, body = std::move(body)] {
            SetCurrentThreadName(name);
            body();
        }).detach();
    } catch (const std::system_error&) {
        throw OrvoUsbException(std::string("Unable to start the thread \"") + name + "\".", OrvoUsbErrorCode::Thread);
    }
}

}  // namespace Zarel::detail
