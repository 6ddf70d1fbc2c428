/*
 * Builds the one-line advice for timing devices that are missing, cannot be opened or stay
 * unconnected; the functions only return text and leave printing to the caller.
 */
#include "hints.hpp"

namespace orvo {

namespace {
// Just 1 takes the singular, so 0 gives "0 timing devices".
std::string Devices(int count) { return std::to_string(count) + (count == 1 ? " timing device" : " timing devices"); }
}  // namespace

std::string NoDeviceHint() {
    return "no timing device found: plug one in (check with lsusb), set ORVO_USB_IDS=vvvv:pppp if yours uses "
           "other ids, or try --simulate 2";
}

std::string PermissionHint(int deniedDevices) {
    return Devices(deniedDevices) +
           " found but not opened (permission denied): install the udev rule "
           "(sudo cp packaging/udev/70-orvo-usb.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
           "sudo udevadm trigger) or join the plugdev group (sudo usermod -aG plugdev $USER, then log in again)";
}

std::string InUseHint(int attachedDevices) {
    return Devices(attachedDevices) + " attached but not connected: is another program using it?";
}

}  // namespace orvo
