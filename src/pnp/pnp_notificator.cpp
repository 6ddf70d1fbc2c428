#include "pnp/pnp_notificator.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace Zarel::pnp {

using namespace platform;

namespace {

constexpr wchar_t windowClassName[] = L"PnPNotificatorWndCls";
constexpr wchar_t windowName[] = L"PnPNotificator_HiddenWindow";
constexpr DWORD startupTimeoutMs = 10000;
constexpr DWORD shutdownTimeoutMs = 10000;

}  // namespace

// Everything the window thread touches. The thread keeps its own share, so it may
// outlive the notificator (after a wait that ran out) without reaching freed memory.
class CPnPNotificator::WindowThread {
public:
    WindowThread(HINSTANCE instance, std::shared_ptr<CPnPNotifyHandler> handler)
        : instance_(instance), handler_(std::move(handler)) {}

    // Starts the thread, which sets `startupEvent` once it has tried to create the
    // window. An empty handle when the thread could not be started.
    static UniqueHandle Start(std::shared_ptr<WindowThread> self, SharedHandle startupEvent) {
        auto arguments = std::make_unique<StartArguments>(StartArguments{std::move(self), std::move(startupEvent)});
        UniqueHandle thread(BeginThreadEx(&Body, arguments.get()));
        if (thread) {
            static_cast<void>(arguments.release());  // the thread owns them now
        }
        return thread;
    }

    HWND Window() const { return window_.load(); }

    // Closes the window now if it exists, otherwise as soon as the thread has made it.
    void RequestClose() {
        closeRequested_.store(true);
        if (HWND window = window_.load()) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }

private:
    struct StartArguments {
        std::shared_ptr<WindowThread> self;
        SharedHandle startupEvent;
    };

    static unsigned ORVO_WINAPI Body(void* argument) {
        const std::unique_ptr<StartArguments> arguments(static_cast<StartArguments*>(argument));
        WindowThread& self = *arguments->self;
        const bool created = self.CreateHiddenWindow();
        // Report back whether or not the window exists, then let go of the event.
        if (const SharedHandle startup = std::move(arguments->startupEvent)) {
            SetEvent(startup.get());
        }
        if (!created) {
            return 0;  // creation has undone its own work
        }
        // Pairs with RequestClose: one of the two sees the other's write and posts.
        if (self.closeRequested_.load()) {
            PostMessageW(self.window_.load(), WM_CLOSE, 0, 0);
        }
        self.RunMessageLoop();
        return 0;
    }

    bool CreateHiddenWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &ClassWindowProc;
        windowClass.hInstance = instance_;
        windowClass.lpszClassName = windowClassName;
        if (RegisterClassExW(&windowClass) == 0) {
            return false;  // e.g. another notificator of this process holds the class
        }
        // A hidden top-level window, not a message-only one: those miss broadcast messages.
        HWND window = CreateWindowExW(0, windowClassName, windowName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
        window_.store(window);
        if (window == nullptr) {
            UnregisterClassW(windowClassName, instance_);
            return false;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return true;
    }

    void RunMessageLoop() {
        MSG msg{};
        for (BOOL got = GetMessageW(&msg, nullptr, 0, 0); got != 0 && got != -1;
             got = GetMessageW(&msg, nullptr, 0, 0)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        window_.store(nullptr);
        UnregisterClassW(windowClassName, instance_);
    }

    // Messages of the window's creation come before the object is stored in it and
    // get default processing.
    static LRESULT ORVO_WINAPI ClassWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<WindowThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        return self != nullptr ? self->WindowProc(hwnd, uMsg, wParam, lParam) : DefWindowProcW(hwnd, uMsg, wParam, lParam);
    }

    // WM_CLOSE gets default processing, which destroys the window; WM_DESTROY then
    // ends the message loop.
    LRESULT WindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        switch (uMsg) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_DEVICECHANGE:
            // Every event code goes on; the handler picks what matters to it.
            if (handler_ != nullptr) {
                handler_->HandlePnPMessage(WM_DEVICECHANGE, wParam, lParam);
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, uMsg, wParam, lParam);
        }
    }

    const HINSTANCE instance_;
    const std::shared_ptr<CPnPNotifyHandler> handler_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> closeRequested_{false};
};

CPnPNotificator::~CPnPNotificator() {
    Shutdown();
}

bool CPnPNotificator::Initialize(HINSTANCE instance, CPnPNotifyHandler* handler) {
    // Not owned: the caller keeps it alive.
    return Initialize(instance, std::shared_ptr<CPnPNotifyHandler>(std::shared_ptr<void>(), handler));
}

bool CPnPNotificator::Initialize(HINSTANCE instance, std::shared_ptr<CPnPNotifyHandler> handler) {
    if (instance == nullptr || handler == nullptr) {
        return false;
    }
    std::lock_guard guard(lock);
    if (initialized) {
        return false;
    }
    bool result = false;
    try {
        windowThread = std::make_shared<WindowThread>(instance, std::move(handler));
        // Shared with the thread: a report that comes after the wait has run out still
        // finds the event open.
        SharedHandle startupEvent = ShareHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        thread = WindowThread::Start(windowThread, startupEvent);
        result = thread && WaitForSingleObject(startupEvent.get(), startupTimeoutMs) == WAIT_OBJECT_0;
    } catch (const std::bad_alloc&) {
        result = false;
    }
    initialized = true;
    return result;
}

bool CPnPNotificator::EnableDeviceNotifications(const GUID& interfaceClass) {
    std::lock_guard guard(lock);
    if (!initialized) {
        return false;
    }
    std::unique_ptr<NotificationRecord> record;
    try {
        record = std::make_unique<NotificationRecord>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    record->interfaceClass = interfaceClass;

    const HWND window = windowThread ? windowThread->Window() : nullptr;
    if (window == nullptr) {
        return false;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(&filter.dbcc_classguid, &record->interfaceClass, sizeof(GUID));
    record->notification = platform::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (record->notification == nullptr) {
        return false;
    }
    record->next = std::move(records);
    records = std::move(record);
    return true;
}

bool CPnPNotificator::DisableDeviceNotifications(const GUID& interfaceClass) {
    std::lock_guard guard(lock);
    bool result = true;
    for (auto* link = &records; *link != nullptr;) {
        auto& record = **link;
        if (std::memcmp(&record.interfaceClass, &interfaceClass, sizeof(GUID)) != 0) {
            link = &record.next;
            continue;
        }
        if (record.notification != nullptr &&
            platform::UnregisterDeviceNotification(std::exchange(record.notification, nullptr)) == 0) {
            result = false;
        }
        *link = std::move(record.next);  // unlinks and frees the record
    }
    return result;
}

bool CPnPNotificator::Shutdown() {
    std::lock_guard guard(lock);
    bool result = true;
    if (initialized) {
        if (thread) {
            windowThread->RequestClose();
            if (WaitForSingleObject(thread.get(), shutdownTimeoutMs) != WAIT_OBJECT_0) {
                result = false;
            }
            thread.reset();
        }
        windowThread.reset();
        initialized = false;
    }
    // Only now, with the window closed (or the wait run out), do the registrations go.
    for (auto record = std::move(records); record != nullptr; record = std::move(record->next)) {
        if (record->notification != nullptr) {
            platform::UnregisterDeviceNotification(std::exchange(record->notification, nullptr));
        }
    }
    return result;
}

}  // namespace Zarel::pnp
