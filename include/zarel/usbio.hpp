#pragma once

// The USB device access layer: device lists, device handles and pipes.
// Every operation returns a UsbioStatus (0 is success); nothing here throws.
// The objects forward to the process's USB backend (see usb_backend.hpp).

#include <zarel/guid.hpp>
#include <zarel/usbio_status.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Zarel {

namespace usbio {
class DeviceList;
class DeviceHandle;
}  // namespace usbio

// A snapshot of the devices of one interface class present when it was taken.
// Indexes start at 0; an index past the end opens with NoSuchDeviceInstance.
using DeviceListHandle = std::shared_ptr<const usbio::DeviceList>;

inline constexpr std::uint32_t InfiniteTimeout = 0xFFFFFFFF;

// The standard 18-byte USB device descriptor, byte for byte.
struct USB_DEVICE_DESCRIPTOR {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

struct USBIO_INTERFACE_SETTING {
    std::uint16_t InterfaceIndex;
    std::uint16_t AlternateSettingIndex;
    std::uint32_t MaximumTransferSize;
};

// The 260-byte configuration request: one configuration, up to 32 interfaces.
struct USBIO_SET_CONFIGURATION {
    std::uint16_t ConfigurationIndex;
    std::uint16_t NbOfInterfaces;
    USBIO_INTERFACE_SETTING InterfaceList[32];
};
static_assert(sizeof(USBIO_SET_CONFIGURATION) == 260);

// Where a backend knows them: the identity of an opened device, for display.
struct UsbDeviceInfo {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::string Path;          // bus path or device interface name
    std::string SerialNumber;  // empty when unknown
};

// One handle to one device. Close() may be called from any thread, also while a
// transfer runs on another: it ends that transfer and waits until it has ended.
class CUsbIo {
public:
    CUsbIo();
    virtual ~CUsbIo();
    CUsbIo(const CUsbIo&) = delete;
    CUsbIo& operator=(const CUsbIo&) = delete;

    // Returns null when the list cannot be taken.
    static DeviceListHandle CreateDeviceList(const Guid& interfaceClass);
    static void DestroyDeviceList(DeviceListHandle& list);

    // 0: open; NoSuchDeviceInstance: index past the end; AlreadyOpened: this object is
    // open already (it stays open); VersionMismatch with checkApiVersion. Any failure
    // but AlreadyOpened leaves the object closed.
    UsbioStatus Open(int deviceNumber, const DeviceListHandle& list, const Guid& interfaceClass,
                     bool checkApiVersion = true);
    // Harmless when closed; the object may be opened again.
    void Close();
    bool IsOpen() const;

    UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor);
    // AlreadyConfigured when the device is configured already, by this or any handle.
    UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request);
    UsbioStatus UnconfigureDevice();
    UsbDeviceInfo DeviceInfo() const;

    static const char* ErrorText(UsbioStatus status) { return UsbioStatusText(status); }

protected:
    std::shared_ptr<usbio::DeviceHandle> Handle() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<usbio::DeviceHandle> handle_;
};

// A handle bound to one endpoint of the device.
class CUsbIoPipe : public CUsbIo {
public:
    // Opens like Open() when not yet open, then binds to the endpoint.
    UsbioStatus Bind(int deviceNumber, std::uint8_t endpointAddress, const DeviceListHandle& list,
                     const Guid& interfaceClass, bool checkApiVersion = true);
    // One transfer of up to byteCount bytes; byteCount becomes the bytes moved.
    // Timeout: cancelled, cancellation awaited, UsbioStatusCode::Timeout returned.
    UsbioStatus ReadSync(void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs = InfiniteTimeout);
    UsbioStatus WriteSync(const void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs = InfiniteTimeout);
};

// A pipe that could run a worker thread; this library never starts one.
class CUsbIoThread : public CUsbIoPipe {
public:
    bool ShutdownThread() { return true; }
};

class CUsbIoReader : public CUsbIoThread {};
class CUsbIoWriter : public CUsbIoThread {};

}  // namespace Zarel
