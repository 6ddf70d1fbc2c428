#include "usbio/libusb/shared_device.hpp"

#include "usbio/libusb/matching.hpp"
#include "usbio/libusb/status_map.hpp"
#include "usbio/libusb/transfer.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace Zarel::usbio::libusb {

namespace S = UsbioStatusCode;

namespace {

constexpr unsigned StringRequestTimeoutMs = 1000;
constexpr std::uint16_t StringBufferSize = 255;

// GET_DESCRIPTOR(string) as an asynchronous control transfer: a synchronous one would
// run libusb's event handling on this thread and so call callbacks off the event thread.
int GetStringDescriptor(libusb_device_handle* handle, std::uint8_t index, std::uint16_t language,
                        std::span<std::uint8_t> data) {
    std::array<std::uint8_t, LIBUSB_CONTROL_SETUP_SIZE + StringBufferSize> buffer{};
    Transfer transfer;
    if (!transfer.Allocated()) return LIBUSB_ERROR_NO_MEM;
    libusb_fill_control_setup(buffer.data(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                              StringBufferSize);
    libusb_fill_control_transfer(transfer.Raw(), handle, buffer.data(), nullptr, nullptr, StringRequestTimeoutMs);
    int result = transfer.Submit();
    if (result != LIBUSB_SUCCESS) return result;
    transfer.Wait();
    if (transfer.Status() != S::Success) return LIBUSB_ERROR_IO;
    std::uint32_t length = std::min<std::uint32_t>(transfer.Transferred(), static_cast<std::uint32_t>(data.size()));
    std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, length, data.begin());
    return static_cast<int>(length);
}

// The string as ASCII ('?' for anything else); empty when it cannot be read.
std::string ReadAsciiString(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return {};
    std::array<std::uint8_t, StringBufferSize> data{};
    int length = GetStringDescriptor(handle, 0, 0, data);
    if (length < 4 || data[1] != LIBUSB_DT_STRING) return {};
    auto language = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    length = GetStringDescriptor(handle, index, language, data);
    if (length < 2 || data[1] != LIBUSB_DT_STRING) return {};
    std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(length), data[0]);
    std::string text;
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        unsigned unit = data[i] | (data[i + 1] << 8);
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return text;
}

// wMaxPacketSize: the packet size in bits 0-10 and, for a high-bandwidth endpoint, the
// additional packets per microframe in bits 11-12.
std::size_t PacketSize(std::uint16_t maxPacketSize) {
    return static_cast<std::size_t>(maxPacketSize & 0x7FF) * (1 + ((maxPacketSize >> 11) & 0x3));
}

UsbioStatus ConfigureStatus(int libusbError) {
    // Busy means another handle or process (or a kernel driver) holds the device.
    return libusbError == LIBUSB_ERROR_BUSY ? S::AlreadyConfigured : StatusFromError(libusbError);
}

}  // namespace

SharedDevice::SharedDevice(std::shared_ptr<Context> context, HandlePtr handle)
    : context_(std::move(context)), handle_(std::move(handle)) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(Device(), &descriptor);
    info_.VendorId = descriptor.idVendor;
    info_.ProductId = descriptor.idProduct;
    info_.Path = BusPath(Device());
    info_.SerialNumber = ReadAsciiString(handle_.get(), descriptor.iSerialNumber);
}

UsbioStatus SharedDevice::Configure(const void* owner, const USBIO_SET_CONFIGURATION& request) {
    if (request.NbOfInterfaces == 0 || request.NbOfInterfaces > std::size(request.InterfaceList))
        return S::InvalidParameter;
    std::lock_guard lock(mutex_);
    if (owner_) return S::AlreadyConfigured;

    libusb_config_descriptor* raw = nullptr;
    int result = libusb_get_config_descriptor(Device(), static_cast<std::uint8_t>(request.ConfigurationIndex), &raw);
    if (result != LIBUSB_SUCCESS) return StatusFromError(result);
    ConfigPtr config(raw);

    int active = 0;
    result = libusb_get_configuration(Raw(), &active);
    if (result != LIBUSB_SUCCESS) return StatusFromError(result);
    if (active != config->bConfigurationValue) {
        result = libusb_set_configuration(Raw(), config->bConfigurationValue);
        if (result != LIBUSB_SUCCESS) return ConfigureStatus(result);
    }

    std::span settings(request.InterfaceList, request.NbOfInterfaces);
    for (const USBIO_INTERFACE_SETTING& setting : settings) {
        UsbioStatus status = S::InvalidParameter;
        if (setting.InterfaceIndex < config->bNumInterfaces) {
            const libusb_interface& interface = config->interface[setting.InterfaceIndex];
            if (setting.AlternateSettingIndex < interface.num_altsetting) {
                const libusb_interface_descriptor& alternate = interface.altsetting[setting.AlternateSettingIndex];
                int number = alternate.bInterfaceNumber;
                result = libusb_claim_interface(Raw(), number);
                if (result == LIBUSB_SUCCESS) {
                    claimed_.push_back(number);
                    result = libusb_set_interface_alt_setting(Raw(), number, alternate.bAlternateSetting);
                }
                status = ConfigureStatus(result);
            }
        }
        if (status != S::Success) {
            ReleaseClaims();
            return status;
        }
    }
    owner_ = owner;
    return S::Success;
}

UsbioStatus SharedDevice::Unconfigure(const void* owner) {
    std::lock_guard lock(mutex_);
    if (!owner_) return S::Success;
    if (owner_ != owner) return S::Busy;
    owner_ = nullptr;
    return ReleaseClaims();
}

UsbioStatus SharedDevice::ReleaseClaims() {
    UsbioStatus status = S::Success;
    for (int number : claimed_) {
        int result = libusb_release_interface(Raw(), number);
        if (result != LIBUSB_SUCCESS && status == S::Success) status = StatusFromError(result);
    }
    claimed_.clear();
    return status;
}

UsbioStatus SharedDevice::FindEndpoint(std::uint8_t address, std::uint8_t& transferType,
                                       std::size_t& packetSize) const {
    libusb_config_descriptor* raw = nullptr;
    int result = libusb_get_active_config_descriptor(Device(), &raw);
    if (result != LIBUSB_SUCCESS) return StatusFromError(result);
    ConfigPtr config(raw);
    for (const libusb_interface& interface : std::span(config->interface, config->bNumInterfaces)) {
        for (const libusb_interface_descriptor& setting : std::span(interface.altsetting, interface.num_altsetting)) {
            for (const libusb_endpoint_descriptor& endpoint : std::span(setting.endpoint, setting.bNumEndpoints)) {
                if (endpoint.bEndpointAddress != address) continue;
                transferType = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                packetSize = PacketSize(endpoint.wMaxPacketSize);
                return transferType == LIBUSB_TRANSFER_TYPE_BULK || transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT
                           ? S::Success
                           : S::NotSupported;
            }
        }
    }
    return S::InvalidParameter;
}

}  // namespace Zarel::usbio::libusb
