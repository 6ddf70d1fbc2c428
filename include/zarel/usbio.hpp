#pragma once

/// @file
/// The USB device access layer: device lists, device handles and pipes.
///
/// Every operation returns a UsbioStatus (0, UsbioStatusCode::Success, is success);
/// nothing here throws, except that the process's first USB operation may fail to
/// choose a backend (see ActiveUsbBackend()). The objects forward to the process's USB
/// backend (usb_backend.hpp). A host needs this layer only for work below the device
/// manager, such as probing devices itself.

#include <zarel/export.hpp>
#include <zarel/guid.hpp>
#include <zarel/usbio_status.hpp>
#include <zarel/usbio_types.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace Zarel {

namespace usbio {
class DeviceHandle;
}  // namespace usbio

/// The time-out that means none: the transfer waits until it finishes.
inline constexpr std::uint32_t InfiniteTimeout = 0xFFFFFFFF;

/// The standard 18-byte USB device descriptor, byte for byte (USB 2.0, 9.6.1).
struct USB_DEVICE_DESCRIPTOR {
    std::uint8_t bLength;             ///< Size of the descriptor: 18.
    std::uint8_t bDescriptorType;     ///< 1, DEVICE.
    std::uint16_t bcdUSB;             ///< USB version in BCD, 0x0200 for USB 2.0.
    std::uint8_t bDeviceClass;        ///< Class code; 0 when the interfaces say.
    std::uint8_t bDeviceSubClass;     ///< Subclass code.
    std::uint8_t bDeviceProtocol;     ///< Protocol code.
    std::uint8_t bMaxPacketSize0;     ///< Largest packet on endpoint 0.
    std::uint16_t idVendor;           ///< Vendor id.
    std::uint16_t idProduct;          ///< Product id.
    std::uint16_t bcdDevice;          ///< Device release number in BCD.
    std::uint8_t iManufacturer;       ///< Index of the manufacturer string, 0 for none.
    std::uint8_t iProduct;            ///< Index of the product string, 0 for none.
    std::uint8_t iSerialNumber;       ///< Index of the serial number string, 0 for none.
    std::uint8_t bNumConfigurations;  ///< Number of configurations.
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

/// One interface of a configuration request.
struct USBIO_INTERFACE_SETTING {
    std::uint16_t InterfaceIndex;         ///< The interface, from 0.
    std::uint16_t AlternateSettingIndex;  ///< Its alternate setting, from 0.
    std::uint32_t MaximumTransferSize;    ///< The largest transfer on its pipes, in bytes.
};

/// The 260-byte configuration request of CUsbIo::SetConfiguration(): one
/// configuration, up to 32 interfaces.
struct USBIO_SET_CONFIGURATION {
    std::uint16_t ConfigurationIndex;           ///< The configuration, by index from 0 (not its value).
    std::uint16_t NbOfInterfaces;               ///< How many entries of InterfaceList are used.
    USBIO_INTERFACE_SETTING InterfaceList[32];  ///< The interfaces to select.
};
static_assert(sizeof(USBIO_SET_CONFIGURATION) == 260);

/// One handle to one device: open, descriptor, configuration.
///
/// Close() may be called from any thread, also while a transfer runs on another: it
/// ends that transfer and waits until it has ended. The other operations are safe from
/// any thread as well. Destruction closes the handle.
class ORVOUSB_EXPORT CUsbIo {
public:
    /// A closed handle.
    CUsbIo();
    /// Closes the handle (Close()).
    virtual ~CUsbIo();
    CUsbIo(const CUsbIo&) = delete;
    CUsbIo& operator=(const CUsbIo&) = delete;

    /// Takes a snapshot of the present devices of `interfaceClass`.
    /// @return the snapshot, or null when it cannot be taken.
    static DeviceListHandle CreateDeviceList(const Guid& interfaceClass);
    /// Drops `list` (it becomes null); handles opened from it stay open.
    static void DestroyDeviceList(DeviceListHandle& list);

    /// Opens the device at index `deviceNumber` of `list`.
    /// @param deviceNumber the device's index in `list`, from 0.
    /// @param list a snapshot from CreateDeviceList().
    /// @param interfaceClass the interface class of the list.
    /// @param checkApiVersion when true, the driver's interface version is checked.
    /// @return 0 when open; UsbioStatusCode::NoSuchDeviceInstance for an index past the
    ///         end of the list; UsbioStatusCode::AlreadyOpened when this object is open
    ///         already (it stays open); UsbioStatusCode::VersionMismatch when the check
    ///         fails; UsbioStatusCode::AccessDenied when the system refuses access; other
    ///         statuses for other failures. Any failure but AlreadyOpened leaves the
    ///         object closed.
    UsbioStatus Open(int deviceNumber, const DeviceListHandle& list, const Guid& interfaceClass,
                     bool checkApiVersion = true);
    /// Closes the handle; harmless when closed. The object may be opened again.
    void Close();
    /// True while the handle is open.
    bool IsOpen() const;

    /// Reads the device descriptor into `descriptor`.
    /// @return 0, or UsbioStatusCode::NotOpen, or the failure of the request.
    UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor);
    /// Selects the configuration and interfaces of `request`.
    /// @return 0 when configured; UsbioStatusCode::AlreadyConfigured when the device is
    ///         configured already, by this or any other handle, in this process or another.
    UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request);
    /// Undoes the configuration, so that the device can be configured again.
    UsbioStatus UnconfigureDevice();
    /// The identity of the open device; all empty when closed.
    UsbDeviceInfo DeviceInfo() const;

    /// The fixed English text of `status` (UsbioStatusText()).
    static const char* ErrorText(UsbioStatus status) { return UsbioStatusText(status); }

protected:
    /// The backend's handle of the open device, null when closed; for the pipe classes.
    std::shared_ptr<usbio::DeviceHandle> Handle() const;

private:
    struct ORVOUSB_NO_EXPORT Private;
    std::unique_ptr<Private> p_;
};

/// A handle of its own to the device, bound to one endpoint for transfers.
class ORVOUSB_EXPORT CUsbIoPipe : public CUsbIo {
public:
    /// Opens the device as Open() does, unless this object is open already, then binds
    /// the handle to `endpointAddress` (0x81: IN endpoint 1, 0x01: OUT endpoint 1).
    /// @return 0 when bound; Open()'s failure; or the failure of the binding.
    UsbioStatus Bind(int deviceNumber, std::uint8_t endpointAddress, const DeviceListHandle& list,
                     const Guid& interfaceClass, bool checkApiVersion = true);
    /// Reads one transfer of up to `byteCount` bytes into `buffer`, waiting up to
    /// `timeoutMs` (InfiniteTimeout: until it finishes).
    /// @param[out] buffer where the bytes go; at least `byteCount` bytes long.
    /// @param[in,out] byteCount the bytes asked for; on return, the bytes received.
    /// @param timeoutMs the longest wait in milliseconds, or InfiniteTimeout.
    /// @return 0 when the transfer finished; UsbioStatusCode::Timeout when the time-out
    ///         cancelled it (the cancellation has completed, and `byteCount` says what
    ///         arrived before); UsbioStatusCode::DeviceRemoved or
    ///         UsbioStatusCode::DeviceGone when the device has gone; another status when
    ///         the handle was closed meanwhile or the read failed. `buffer` may be
    ///         reused as soon as the call returns.
    UsbioStatus ReadSync(void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs = InfiniteTimeout);
    /// Writes `byteCount` bytes of `buffer` in one transfer, waiting up to `timeoutMs`.
    /// @param buffer the bytes to write.
    /// @param[in,out] byteCount the bytes to write; on return, the bytes written.
    /// @param timeoutMs the longest wait in milliseconds, or InfiniteTimeout.
    /// @return as ReadSync(); UsbioStatusCode::Timeout when the device did not take the
    ///         data in time.
    UsbioStatus WriteSync(const void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs = InfiniteTimeout);
};

/// A pipe that could run a worker thread; this library never starts one.
class ORVOUSB_EXPORT CUsbIoThread : public CUsbIoPipe {
public:
    /// Ends the worker thread; with none started, returns true at once.
    bool ShutdownThread() { return true; }
};

/// A pipe for reading (bound to an IN endpoint).
class ORVOUSB_EXPORT CUsbIoReader : public CUsbIoThread {};
/// A pipe for writing (bound to an OUT endpoint).
class ORVOUSB_EXPORT CUsbIoWriter : public CUsbIoThread {};

}  // namespace Zarel
