// Threads started as _beginthreadex starts them: running at once, with a handle that
// is signalled when the thread has ended.

#include "platform/posix/stand_in_state.hpp"
#include "platform/threads.hpp"

#include <system_error>

namespace Zarel::platform {

using posix::StandInState;
using posix::Waitable;

HANDLE BeginThreadEx(ThreadProc body, void* argument) {
    auto& state = StandInState::Instance();
    auto ended = std::make_shared<Waitable>();
    ended->kind = Waitable::Kind::Thread;
    ended->manualReset = true;
    HANDLE handle = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (state.ConsumeFault(posix::Fault::BeginThread)) {
            return nullptr;
        }
        handle = state.NewHandle<HANDLE>();
        state.objects.emplace(handle, ended);
    }
    try {
        // Detached: closing the handle neither joins nor stops the thread.
        StartThread({}, [body, argument, ended] {
            body(argument);
            // The thread's windows and queue go before the handle reports its end.
            posix::EndCurrentThreadQueue();
            auto& reg = StandInState::Instance();
            std::lock_guard lock(reg.mutex);
            ended->signalled = true;
            ended->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace Zarel::platform
