#include "usbio/libusb/matching.hpp"

#include "base/device_wire.hpp"
#include "usbio/libusb/raii.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace Zarel::usbio::libusb {

namespace {

// libusb_interrupt_event_handler, which stops the event thread, came with 1.0.21.
constexpr std::tuple<int, int, int> OldestSupported{1, 0, 21};

constexpr std::uint8_t VendorSpecificClass = 0xFF;
constexpr std::uint8_t BulkInEndpoint = wire::kReadEndpoint;
constexpr std::uint8_t BulkOutEndpoint = wire::kWriteEndpoint;

bool HasBulkEndpoint(const libusb_interface_descriptor& setting, std::uint8_t address) {
    std::span endpoints(setting.endpoint, setting.bNumEndpoints);
    return std::ranges::any_of(endpoints, [address](const libusb_endpoint_descriptor& endpoint) {
        return endpoint.bEndpointAddress == address &&
               (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
    });
}

bool HasTimingDeviceShape(libusb_device* device, bool unreadableMatches) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_config_descriptor(device, 0, &raw) != LIBUSB_SUCCESS || !raw) return unreadableMatches;
    ConfigPtr config(raw);
    std::span interfaces(config->interface, config->bNumInterfaces);
    for (const libusb_interface& interface : interfaces) {
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (setting.bInterfaceNumber != 0) continue;
        return setting.bInterfaceClass == VendorSpecificClass && HasBulkEndpoint(setting, BulkInEndpoint) &&
               HasBulkEndpoint(setting, BulkOutEndpoint);
    }
    return false;
}

}  // namespace

Match MatchDevice(libusb_device* device, std::span<const UsbId> filter, bool unreadableMatches) {
    if (!filter.empty()) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return Match::None;
        UsbId id{descriptor.idVendor, descriptor.idProduct};
        return std::ranges::find(filter, id) != filter.end() ? Match::ByFilter : Match::None;
    }
    return HasTimingDeviceShape(device, unreadableMatches) ? Match::ByShape : Match::None;
}

std::string BusPath(libusb_device* device) {
    std::string path = std::to_string(libusb_get_bus_number(device));
    std::array<std::uint8_t, 8> ports{};
    int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    for (int i = 0; i < depth; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[static_cast<std::size_t>(i)]);
    }
    return path;
}

bool RuntimeVersionSupported(const libusb_version& version) {
    return std::tuple<int, int, int>{version.major, version.minor, version.micro} >= OldestSupported;
}

bool RuntimeVersionSupported() { return RuntimeVersionSupported(*libusb_get_version()); }

}  // namespace Zarel::usbio::libusb
