// Kernel objects (events and thread ends) behind handles, waits with time-outs, and
// critical sections.

#include "platform/posix/stand_in_state.hpp"

#include <chrono>

namespace Zarel::platform {

using posix::StandInState;
using posix::Waitable;

namespace {

// The object behind a handle, kept alive by the caller while it uses it.
std::shared_ptr<Waitable> ObjectOf(StandInState& state, HANDLE handle) {
    auto it = state.objects.find(handle);
    return it == state.objects.end() ? nullptr : it->second;
}

BOOL SetSignalled(HANDLE event, bool signalled) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    auto object = ObjectOf(state, event);
    if (!object || object->kind != Waitable::Kind::Event) {
        return FALSE;
    }
    object->signalled = signalled;
    if (signalled) {
        object->changed.notify_all();
    }
    return TRUE;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    if (name != nullptr || state.ConsumeFault(posix::Fault::CreateEvent)) {
        return nullptr;  // named events are not modelled
    }
    auto event = std::make_shared<Waitable>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    auto handle = state.NewHandle<HANDLE>();
    state.objects.emplace(handle, std::move(event));
    return handle;
}

BOOL SetEvent(HANDLE event) {
    return SetSignalled(event, true);
}

BOOL ResetEvent(HANDLE event) {
    return SetSignalled(event, false);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto& state = StandInState::Instance();
    std::unique_lock lock(state.mutex);
    auto object = ObjectOf(state, handle);
    if (!object) {
        return WAIT_FAILED;
    }
    auto signalled = [&] { return object->signalled; };
    if (milliseconds == INFINITE) {
        object->changed.wait(lock, signalled);
    } else if (!object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
        return WAIT_TIMEOUT;
    }
    if (!object->manualReset) {
        object->signalled = false;  // an auto-reset event is consumed by the wait that sees it
    }
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    return state.objects.erase(handle) == 1 ? TRUE : FALSE;
}

void InitializeCriticalSection(CRITICAL_SECTION*) {
    // The section's mutex is ready once the object is constructed.
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    section->mutex.lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    section->mutex.unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION*) {}

}  // namespace Zarel::platform
