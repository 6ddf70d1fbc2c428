#pragma once

// A hidden top-level window on a thread of its own, registered for device-interface
// notifications of chosen interface classes, that hands every WM_DEVICECHANGE it
// receives to a handler.

#include "platform/handles.hpp"
#include "platform/win32.hpp"

#include <memory>

namespace Zarel::pnp {

// Receives the notification window's WM_DEVICECHANGE messages, on the window thread.
// The notificator never deletes its handler, hence no virtual destructor.
class CPnPNotifyHandler {
public:
    // For device events lParam is the address of a DEV_BROADCAST_HDR (or 0).
    virtual void HandlePnPMessage(platform::UINT uMsg, platform::WPARAM wParam, platform::LPARAM lParam) = 0;

protected:
    CPnPNotifyHandler() = default;
    CPnPNotifyHandler(const CPnPNotifyHandler&) = default;
    CPnPNotifyHandler& operator=(const CPnPNotifyHandler&) = default;
    ~CPnPNotifyHandler() = default;
};

// Only one notificator per process can hold the window class at a time: while one
// runs, another one gets no window and cannot enable notifications.
class CPnPNotificator {
public:
    // One registration of the window for one interface class.
    struct NotificationRecord {
        platform::GUID interfaceClass{};
        platform::HDEVNOTIFY notification = nullptr;
        std::unique_ptr<NotificationRecord> next;  // the next older record
    };

    CPnPNotificator() = default;
    ~CPnPNotificator();
    CPnPNotificator(const CPnPNotificator&) = delete;
    CPnPNotificator& operator=(const CPnPNotificator&) = delete;

    // Starts the window thread and waits up to 10 s for it to report back. True does not
    // prove that the window exists; a missing window shows in EnableDeviceNotifications.
    // False with a null argument, when already initialized, or when the thread did not
    // start or report back in time.
    // The handler must then outlive the window thread, which may outlive Shutdown.
    bool Initialize(platform::HINSTANCE instance, CPnPNotifyHandler* handler);
    // The same with a handler that the window thread shares, so that a thread that
    // outlives a Shutdown that ran out of time never calls a freed handler.
    bool Initialize(platform::HINSTANCE instance, std::shared_ptr<CPnPNotifyHandler> handler);

    // Registers the window for the class; enabling a class twice registers it twice.
    bool EnableDeviceNotifications(const platform::GUID& interfaceClass);

    // Drops every registration for the class; true when every one was dropped cleanly.
    bool DisableDeviceNotifications(const platform::GUID& interfaceClass);

    // Closes the window, waits up to 10 s for its thread to end, then drops every
    // registration. False when the thread did not end in time. Never call it from the
    // window thread or from a handler.
    bool Shutdown();

private:
    class WindowThread;

    platform::CriticalSection lock;
    bool initialized = false;
    std::unique_ptr<NotificationRecord> records;  // newest first
    platform::UniqueHandle thread;
    // What the window thread uses, shared with it so that a thread that outlives a
    // timed-out wait never reaches this object or a closed handle.
    std::shared_ptr<WindowThread> windowThread;
};

}  // namespace Zarel::pnp
