#pragma once

// Which devices are timing devices, and how they are named.

#include <zarel/usb_backend.hpp>

#include <libusb.h>

#include <span>
#include <string>

namespace Zarel::usbio::libusb {

enum class Match { None, ByFilter, ByShape };

// With a filter, only its vendor:product pairs match; without one, a device matches
// when interface 0 of its first configuration is vendor-specific with bulk endpoints
// 0x81 IN and 0x01 OUT.
// `unreadableMatches`: a configuration that cannot be read counts as the shape (for a
// device that has left, whose descriptors some platforms no longer give).
Match MatchDevice(libusb_device* device, std::span<const UsbId> filter, bool unreadableMatches = false);

// Bus number and port path, as the kernel names it: "1-2", "3-1.4".
std::string BusPath(libusb_device* device);

// True when the libusb found at run time is at least the oldest this backend supports.
bool RuntimeVersionSupported(const libusb_version& version);
bool RuntimeVersionSupported();

}  // namespace Zarel::usbio::libusb
