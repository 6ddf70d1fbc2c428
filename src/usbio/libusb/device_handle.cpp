#include "usbio/libusb/device_handle.hpp"

#include "usbio/libusb/status_map.hpp"
#include "usbio/libusb/transfer.hpp"

#include <algorithm>
#include <limits>

namespace Zarel::usbio::libusb {

namespace S = UsbioStatusCode;

namespace {

unsigned LibusbTimeout(std::uint32_t timeoutMs) {
    if (timeoutMs == InfiniteTimeout) return 0;  // libusb's "no time-out"
    return std::max<std::uint32_t>(timeoutMs, 1);
}

}  // namespace

LibusbDeviceHandle::LibusbDeviceHandle(std::shared_ptr<SharedDevice> device)
    : info_(device->Info()), device_(std::move(device)) {}

LibusbDeviceHandle::~LibusbDeviceHandle() { Close(); }

std::shared_ptr<SharedDevice> LibusbDeviceHandle::Device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

UsbioStatus LibusbDeviceHandle::GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) {
    auto device = Device();
    if (!device) return S::NotOpen;
    libusb_device_descriptor cached{};
    int result = libusb_get_device_descriptor(device->Device(), &cached);
    if (result != LIBUSB_SUCCESS) return StatusFromError(result);
    descriptor = USB_DEVICE_DESCRIPTOR{cached.bLength,         cached.bDescriptorType, cached.bcdUSB,
                                       cached.bDeviceClass,    cached.bDeviceSubClass, cached.bDeviceProtocol,
                                       cached.bMaxPacketSize0, cached.idVendor,        cached.idProduct,
                                       cached.bcdDevice,       cached.iManufacturer,   cached.iProduct,
                                       cached.iSerialNumber,   cached.bNumConfigurations};
    return S::Success;
}

UsbioStatus LibusbDeviceHandle::SetConfiguration(const USBIO_SET_CONFIGURATION& request) {
    auto device = Device();
    return device ? device->Configure(this, request) : S::NotOpen;
}

UsbioStatus LibusbDeviceHandle::UnconfigureDevice() {
    auto device = Device();
    return device ? device->Unconfigure(this) : S::NotOpen;
}

UsbioStatus LibusbDeviceHandle::BindPipe(std::uint8_t endpointAddress) {
    auto device = Device();
    if (!device) return S::NotOpen;
    Pipe pipe{endpointAddress, 0, 0};
    UsbioStatus status = device->FindEndpoint(endpointAddress, pipe.type, pipe.packetSize);
    if (status != S::Success) return status;
    std::lock_guard reading(reading_);
    std::lock_guard lock(mutex_);
    if (!device_) return S::NotOpen;
    pipe_ = pipe;
    bound_ = true;
    packets_.SetPacketSize(pipe.packetSize);
    if ((endpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
        trouble_.emplace(info_.Path, endpointAddress);
    } else {
        trouble_.reset();
    }
    return S::Success;
}

UsbioStatus LibusbDeviceHandle::ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred,
                                         std::uint32_t timeoutMs) {
    transferred = 0;
    std::lock_guard reading(reading_);
    if (!Device()) return S::NotOpen;
    const UsbioStatus status =
        packets_.Read(buffer, transferred, [&](std::span<std::uint8_t> into, std::uint32_t& got) {
            return Run(into.data(), static_cast<std::uint32_t>(into.size()), true, got, timeoutMs);
        });
    return AfterRead(status, transferred);
}

UsbioStatus LibusbDeviceHandle::AfterRead(UsbioStatus status, std::uint32_t transferred) {
    if (!trouble_) return status;  // not an IN pipe: Run refused the read
    if (status == S::PipeStalled) {
        auto device = Device();
        const int result = device ? libusb_clear_halt(device->Raw(), pipe_.address) : LIBUSB_ERROR_NO_DEVICE;
        if (result == LIBUSB_ERROR_NO_DEVICE) return S::DeviceGone;
        trouble_->Stalled(result == LIBUSB_SUCCESS);
    } else if (status == S::Overflow) {
        trouble_->Overflowed(packets_.PacketSize());
    } else if (transferred > 0) {
        trouble_->Delivered();
    }
    return status;
}

UsbioStatus LibusbDeviceHandle::WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                                          std::uint32_t timeoutMs) {
    // libusb takes one non-const buffer for both directions; an OUT transfer only reads it.
    return Run(const_cast<std::uint8_t*>(buffer.data()), static_cast<std::uint32_t>(buffer.size()), false,
               transferred, timeoutMs);
}

UsbioStatus LibusbDeviceHandle::Run(std::uint8_t* data, std::uint32_t length, bool in, std::uint32_t& transferred,
                                    std::uint32_t timeoutMs) {
    transferred = 0;
    if (length > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return S::InvalidParameter;
    Transfer transfer;
    if (!transfer.Allocated()) return S::OutOfMemory;
    {
        // Submitted under the lock, so that a Close either sees it or fails it here.
        std::lock_guard lock(mutex_);
        if (!device_) return S::NotOpen;
        if (!bound_ || ((pipe_.address & LIBUSB_ENDPOINT_IN) != 0) != in) return S::InvalidParameter;
        if (pipe_.type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            libusb_fill_interrupt_transfer(transfer.Raw(), device_->Raw(), pipe_.address, data,
                                           static_cast<int>(length), nullptr, nullptr, LibusbTimeout(timeoutMs));
        } else {
            libusb_fill_bulk_transfer(transfer.Raw(), device_->Raw(), pipe_.address, data, static_cast<int>(length),
                                      nullptr, nullptr, LibusbTimeout(timeoutMs));
        }
        int result = transfer.Submit();
        if (result != LIBUSB_SUCCESS) return StatusFromError(result);
        active_.push_back(&transfer);
    }
    // libusb ends a timed-out transfer itself: it cancels it and completes it once the
    // cancellation is done, with what had arrived until then.
    transfer.Wait();
    {
        std::lock_guard lock(mutex_);
        std::erase(active_, &transfer);
        if (active_.empty()) idle_.notify_all();
    }
    transferred = transfer.Transferred();
    return transfer.Status();
}

void LibusbDeviceHandle::Close() {
    std::shared_ptr<SharedDevice> device;
    {
        std::unique_lock lock(mutex_);
        if (device_) {
            for (Transfer* transfer : active_) transfer->Cancel();
        }
        device.swap(device_);
        idle_.wait(lock, [this] { return active_.empty(); });
        bound_ = false;
    }
    // Linux drops the claims of a closed file; a handle that goes away does the same.
    if (device) device->Unconfigure(this);
}

}  // namespace Zarel::usbio::libusb
