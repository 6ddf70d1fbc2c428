// The WinUSB backend. WinUSB lets one handle at a time open a device, while the
// library opens each device several times (a probe, the connection, its two pipes):
// every handle of this process to one device shares one session, which holds the
// device's file and WinUSB handles until the last of its handles is closed.

#include "usbio/winusb/winusb_backend.hpp"

#include "platform/handles.hpp"
#include "usbio/packet_buffer.hpp"
#include "usbio/read_trouble.hpp"
#include "usbio/winusb/system_library.hpp"
#include "usbio/winusb/winusb_rules.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Zarel::usbio {
namespace {

namespace S = UsbioStatusCode;
using platform::UniqueHandle;
using winusb::Step;
using winusb::SystemApi;

constexpr UCHAR kInterface0 = 0;

::GUID ToSystemGuid(const Guid& guid) {
    ::GUID system;
    std::memcpy(&system, &guid, sizeof system);
    return system;
}

UsbioStatus LastError(Step step) {
    return winusb::StatusFromWin32Error(step, ::GetLastError());
}

// A device list that SetupAPI handed out, destroyed with its own function.
class DeviceInfoSet {
public:
    DeviceInfoSet(const SystemApi& api, HDEVINFO set) : api_(api), set_(set) {}
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    ~DeviceInfoSet() {
        if (*this) api_.DestroyDeviceInfoList(set_);
    }
    explicit operator bool() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
    HDEVINFO get() const { return set_; }

private:
    const SystemApi& api_;
    HDEVINFO set_;
};

// The interface paths present when the list was taken, in SetupAPI's order.
class WinUsbDeviceList final : public DeviceList {
public:
    explicit WinUsbDeviceList(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
    std::size_t Count() const override { return paths_.size(); }
    const std::wstring& Path(std::size_t index) const { return paths_[index]; }

private:
    std::vector<std::wstring> paths_;
};

// One opened device: its file handle and WinUSB's handle to interface 0.
class DeviceSession {
public:
    DeviceSession(const SystemApi& api, std::wstring path, UniqueHandle file, WINUSB_INTERFACE_HANDLE usb)
        : api_(api), path_(std::move(path)), file_(std::move(file)), usb_(usb) {}
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;
    ~DeviceSession() {
        api_.Free(usb_);  // before the file handle that it was made from
    }

    const SystemApi& Api() const { return api_; }
    const std::wstring& Path() const { return path_; }
    HANDLE File() const { return file_.get(); }
    WINUSB_INTERFACE_HANDLE Usb() const { return usb_; }

    // The driver's rule: one configuration at a time; who configured it unconfigures it.
    bool Configure(const void* owner) {
        std::lock_guard lock(mutex_);
        if (configuredBy_ != nullptr) return false;
        configuredBy_ = owner;
        return true;
    }
    void Unconfigure(const void* owner) {
        std::lock_guard lock(mutex_);
        if (configuredBy_ == owner) configuredBy_ = nullptr;
    }

    // The device was unplugged: a device plugged in again under the same path gets a
    // session of its own, even while handles to this one are still being closed.
    void MarkGone() { gone_ = true; }
    bool Gone() const { return gone_; }

private:
    const SystemApi& api_;
    const std::wstring path_;
    const UniqueHandle file_;
    const WINUSB_INTERFACE_HANDLE usb_;
    std::mutex mutex_;
    const void* configuredBy_ = nullptr;
    std::atomic<bool> gone_{false};
};

class WinUsbHandle final : public DeviceHandle {
public:
    explicit WinUsbHandle(std::shared_ptr<DeviceSession> session)
        : session_(std::move(session)),
          closing_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          info_(MakeInfo(session_->Path())) {}
    ~WinUsbHandle() override { Close(); }

    bool Usable() const { return static_cast<bool>(closing_); }

    UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) override {
        Operation op(*this);
        if (!op) return S::NotOpen;
        std::array<std::uint8_t, sizeof(USB_DEVICE_DESCRIPTOR)> bytes{};
        ULONG length = 0;
        if (!op->Api().GetDescriptor(op->Usb(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, bytes.data(),
                                     static_cast<ULONG>(bytes.size()), &length))
            return LastError(Step::GetDescriptor);
        const auto parsed = winusb::ParseDeviceDescriptor(std::span(bytes.data(), length));
        if (!parsed) return S::IoError;
        descriptor = *parsed;
        return S::Success;
    }

    UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request) override {
        Operation op(*this);
        if (!op) return S::NotOpen;
        if (const UsbioStatus status = winusb::CheckConfigurationRequest(request); status != S::Success) return status;
        if (!op->Configure(this)) return S::AlreadyConfigured;
        const auto alternate = static_cast<UCHAR>(request.InterfaceList[0].AlternateSettingIndex);
        UCHAR current = 0;
        if (!op->Api().GetCurrentAlternateSetting(op->Usb(), &current) ||
            (current != alternate && !op->Api().SetCurrentAlternateSetting(op->Usb(), alternate))) {
            const UsbioStatus status = LastError(Step::SetConfiguration);
            op->Unconfigure(this);
            return status;
        }
        return S::Success;
    }

    UsbioStatus UnconfigureDevice() override {
        Operation op(*this);
        if (!op) return S::NotOpen;
        op->Unconfigure(this);
        return S::Success;
    }

    UsbioStatus BindPipe(std::uint8_t endpointAddress) override {
        Operation op(*this);
        if (!op) return S::NotOpen;
        UCHAR alternate = 0;
        if (!op->Api().GetCurrentAlternateSetting(op->Usb(), &alternate)) return LastError(Step::BindPipe);
        USB_INTERFACE_DESCRIPTOR interface{};
        if (!op->Api().QueryInterfaceSettings(op->Usb(), alternate, &interface)) return LastError(Step::BindPipe);
        std::vector<winusb::PipeDescription> pipes;
        for (UCHAR index = 0; index < interface.bNumEndpoints; ++index) {
            WINUSB_PIPE_INFORMATION pipe{};
            if (!op->Api().QueryPipe(op->Usb(), alternate, index, &pipe)) return LastError(Step::BindPipe);
            pipes.push_back({KindOf(pipe.PipeType), pipe.PipeId, pipe.MaximumPacketSize});
        }
        const auto chosen = winusb::ChoosePipe(pipes, endpointAddress);
        if (!chosen) return S::InvalidParameter;
        const auto described = std::ranges::find(pipes, *chosen, &winusb::PipeDescription::EndpointAddress);
        std::lock_guard reading(reading_);
        std::lock_guard lock(mutex_);
        pipe_ = *chosen;
        packets_.SetPacketSize(described->MaximumPacketSize);
        if ((*chosen & 0x80) != 0) {
            trouble_.emplace(info_.Path, *chosen);
        } else {
            trouble_.reset();
        }
        return S::Success;
    }

    UsbioStatus ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred, std::uint32_t timeoutMs) override {
        transferred = 0;
        std::lock_guard reading(reading_);
        const UsbioStatus status =
            packets_.Read(buffer, transferred, [&](std::span<std::uint8_t> into, std::uint32_t& got) {
                return Transfer(into.data(), into.size(), true, got, timeoutMs);
            });
        return AfterRead(status, transferred);
    }

    UsbioStatus WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                          std::uint32_t timeoutMs) override {
        // WinUsb_WritePipe takes a non-const buffer but only reads it.
        return Transfer(const_cast<std::uint8_t*>(buffer.data()), buffer.size(), false, transferred, timeoutMs);
    }

    UsbDeviceInfo Info() const override { return info_; }

    void Close() override {
        std::shared_ptr<DeviceSession> session;
        {
            std::unique_lock lock(mutex_);
            if (!session_) return;
            closed_ = true;
            // Every running operation sees this and cancels its transfer.
            if (closing_) ::SetEvent(closing_.get());
            idle_.wait(lock, [&] { return running_ == 0; });
            session = std::move(session_);
        }
        session->Unconfigure(this);  // when this handle configured the device
        // The session ends with its last handle.
    }

private:
    // A call in progress: holds the session, and Close waits for it.
    class Operation {
    public:
        explicit Operation(WinUsbHandle& handle) : handle_(handle) {
            std::lock_guard lock(handle_.mutex_);
            if (handle_.closed_ || !handle_.session_) return;
            session_ = handle_.session_;
            ++handle_.running_;
        }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        ~Operation() {
            if (!session_) return;
            std::lock_guard lock(handle_.mutex_);
            if (--handle_.running_ == 0) handle_.idle_.notify_all();
        }
        explicit operator bool() const { return session_ != nullptr; }
        DeviceSession* operator->() const { return session_.get(); }

    private:
        WinUsbHandle& handle_;
        std::shared_ptr<DeviceSession> session_;
    };

    static UsbDeviceInfo MakeInfo(const std::wstring& path) {
        const auto parsed = winusb::ParseDevicePath(path);
        UsbDeviceInfo info;
        info.VendorId = parsed.VendorId;
        info.ProductId = parsed.ProductId;
        info.Path = winusb::ToUtf8(path);
        info.SerialNumber = parsed.SerialNumber;
        return info;
    }

    static winusb::PipeKind KindOf(USBD_PIPE_TYPE type) {
        switch (type) {
            case UsbdPipeTypeControl: return winusb::PipeKind::Control;
            case UsbdPipeTypeIsochronous: return winusb::PipeKind::Isochronous;
            case UsbdPipeTypeInterrupt: return winusb::PipeKind::Interrupt;
            default: return winusb::PipeKind::Bulk;
        }
    }

    // A stall is cleared (WinUSB resets the pipe) before the next read, so that the
    // device can send again.
    UsbioStatus AfterRead(UsbioStatus status, std::uint32_t transferred) {
        if (!trouble_) return status;  // not an IN pipe: Transfer refused the read
        if (status == S::PipeStalled) {
            Operation op(*this);
            if (!op) return status;
            std::optional<UCHAR> pipe;
            {
                std::lock_guard lock(mutex_);
                pipe = pipe_;
            }
            const bool reset = pipe && op->Api().ResetPipe(op->Usb(), *pipe);
            if (!reset && LastError(Step::Transfer) == S::DeviceGone) return S::DeviceGone;
            trouble_->Stalled(reset);
        } else if (status == S::Overflow) {
            trouble_->Overflowed(packets_.PacketSize());
        } else if (transferred > 0) {
            trouble_->Delivered();
        }
        return status;
    }

    // One overlapped transfer, waited for up to `timeoutMs`; on a time-out or a Close
    // it is cancelled and the cancellation awaited, so the buffer is never written late.
    UsbioStatus Transfer(std::uint8_t* data, std::size_t size, bool in, std::uint32_t& transferred,
                         std::uint32_t timeoutMs) {
        transferred = 0;
        Operation op(*this);
        if (!op) return S::NotOpen;
        std::optional<UCHAR> pipe;
        {
            std::lock_guard lock(mutex_);
            pipe = pipe_;
        }
        if (!pipe || (pipe.value() & 0x80) != (in ? 0x80 : 0x00)) return S::InvalidParameter;
        if (size > MAXDWORD) return S::InvalidParameter;

        const UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done) return S::OutOfMemory;
        OVERLAPPED overlapped{};
        overlapped.hEvent = done.get();
        const auto length = static_cast<ULONG>(size);
        const SystemApi& api = op->Api();
        const BOOL started = in ? api.ReadPipe(op->Usb(), *pipe, data, length, nullptr, &overlapped)
                                : api.WritePipe(op->Usb(), *pipe, data, length, nullptr, &overlapped);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return LastError(Step::Transfer);

        const std::array<HANDLE, 2> waits{done.get(), closing_.get()};
        const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeoutMs);
        if (woke != WAIT_OBJECT_0) ::CancelIoEx(op->File(), &overlapped);
        DWORD moved = 0;
        const BOOL finished = api.GetOverlappedResult(op->Usb(), &overlapped, &moved, TRUE);
        const DWORD error = finished ? ERROR_SUCCESS : ::GetLastError();
        transferred = moved;
        if (finished) return S::Success;  // it completed before the cancellation took
        if (error == ERROR_OPERATION_ABORTED) return woke == WAIT_TIMEOUT ? S::Timeout : S::Cancelled;
        const UsbioStatus status = winusb::StatusFromWin32Error(Step::Transfer, error);
        if (status == S::DeviceGone) op->MarkGone();
        return status;
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<DeviceSession> session_;
    const UniqueHandle closing_;  // manual reset: set once, by Close
    const UsbDeviceInfo info_;
    bool closed_ = false;
    int running_ = 0;
    std::optional<UCHAR> pipe_;

    // Reads one at a time: they share the packet buffer. Taken before mutex_.
    std::mutex reading_;
    PacketBuffer packets_;                // under reading_
    std::optional<ReadTrouble> trouble_;  // under reading_; set when an IN pipe is bound
};

class WinUsbBackend final : public Backend {
public:
    explicit WinUsbBackend(std::unique_ptr<const SystemApi> api) : api_(std::move(api)) {}

    UsbBackendKind Kind() const override { return UsbBackendKind::WinUsb; }

    std::shared_ptr<const DeviceList> CreateDeviceList(const Guid& interfaceClass) override {
        if (!api_) return nullptr;
        const ::GUID guid = ToSystemGuid(interfaceClass);
        const DeviceInfoSet set(*api_, api_->GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set) return nullptr;
        std::vector<std::wstring> paths;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA interface{};
            interface.cbSize = sizeof interface;
            if (!api_->EnumDeviceInterfaces(set.get(), nullptr, &guid, index, &interface)) {
                if (::GetLastError() == ERROR_NO_MORE_ITEMS) break;
                return nullptr;
            }
            if (auto path = InterfacePath(set.get(), interface)) paths.push_back(std::move(*path));
        }
        return std::make_shared<WinUsbDeviceList>(std::move(paths));
    }

    UsbioStatus Open(const DeviceList& list, int index, bool /*checkApiVersion: WinUSB has no driver version*/,
                     std::shared_ptr<DeviceHandle>& handle) override {
        const auto* ours = dynamic_cast<const WinUsbDeviceList*>(&list);
        if (!ours || index < 0) return S::InvalidParameter;
        if (static_cast<std::size_t>(index) >= ours->Count()) return S::NoSuchDeviceInstance;
        const std::wstring& path = ours->Path(static_cast<std::size_t>(index));

        std::shared_ptr<DeviceSession> session;
        if (const UsbioStatus status = SessionFor(path, session); status != S::Success) return status;
        auto opened = std::make_shared<WinUsbHandle>(std::move(session));
        if (!opened->Usable()) return S::OutOfMemory;
        handle = std::move(opened);
        return S::Success;
    }

    // Windows itself tells the notification window of arrivals and removals.
    void SetDeviceChangeListener(DeviceChangeListener) override {}

private:
    std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interface) const {
        DWORD required = 0;
        api_->GetDeviceInterfaceDetail(set, &interface, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
        // A variable-length structure: DWORD-aligned storage of the size asked for.
        std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!api_->GetDeviceInterfaceDetail(set, &interface, detail, required, nullptr, nullptr)) return std::nullopt;
        return std::wstring(detail->DevicePath);
    }

    // The session of this device, opening the device when no handle of ours has it open.
    UsbioStatus SessionFor(const std::wstring& path, std::shared_ptr<DeviceSession>& session) {
        const std::wstring key = winusb::DevicePathKey(path);
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(key); it != sessions_.end()) {
            if ((session = it->second.lock()) && !session->Gone()) return S::Success;
            session.reset();
            sessions_.erase(it);
        }
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) return LastError(Step::Open);
        UniqueHandle owned(file);
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        if (!api_->Initialize(owned.get(), &usb)) return LastError(Step::Open);
        session = std::make_shared<DeviceSession>(*api_, path, std::move(owned), usb);
        sessions_[key] = session;
        // Sessions of devices that are gone leave no entry behind for long.
        std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
        return S::Success;
    }

    const std::unique_ptr<const SystemApi> api_;  // null when a system library is missing
    std::mutex mutex_;
    std::map<std::wstring, std::weak_ptr<DeviceSession>> sessions_;
};

}  // namespace

std::unique_ptr<Backend> CreateWinUsbBackend() {
    return std::make_unique<WinUsbBackend>(SystemApi::Load());
}

}  // namespace Zarel::usbio
