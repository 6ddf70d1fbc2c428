#pragma once

#include "usbio/backend.hpp"
#include "usbio/libusb/shared_device.hpp"
#include "usbio/packet_buffer.hpp"
#include "usbio/read_trouble.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zarel::usbio::libusb {

class Transfer;

// One open handle of the access layer: a share of the device's libusb handle, and
// the endpoint it is bound to.
class LibusbDeviceHandle final : public DeviceHandle {
public:
    explicit LibusbDeviceHandle(std::shared_ptr<SharedDevice> device);
    ~LibusbDeviceHandle() override;
    LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
    LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

    UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) override;
    UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request) override;
    UsbioStatus UnconfigureDevice() override;
    UsbioStatus BindPipe(std::uint8_t endpointAddress) override;
    UsbioStatus ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred,
                         std::uint32_t timeoutMs) override;
    UsbioStatus WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                          std::uint32_t timeoutMs) override;
    UsbDeviceInfo Info() const override { return info_; }
    void Close() override;

private:
    struct Pipe {
        std::uint8_t address = 0;
        std::uint8_t type = 0;
        std::size_t packetSize = 0;
    };

    std::shared_ptr<SharedDevice> Device() const;
    UsbioStatus Run(std::uint8_t* data, std::uint32_t length, bool in, std::uint32_t& transferred,
                    std::uint32_t timeoutMs);
    // A stall is cleared before the next read, so that the device can send again.
    UsbioStatus AfterRead(UsbioStatus status, std::uint32_t transferred);

    const UsbDeviceInfo info_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<SharedDevice> device_;  // empty once closed
    bool bound_ = false;
    Pipe pipe_;
    std::vector<Transfer*> active_;  // transfers in flight, owned by their callers

    // Reads one at a time: they share the packet buffer. Taken before mutex_.
    std::mutex reading_;
    PacketBuffer packets_;               // under reading_
    std::optional<ReadTrouble> trouble_;  // under reading_; set when an IN pipe is bound
};

}  // namespace Zarel::usbio::libusb
