/*
 * Builds the hints as single lines with no newline at the end, filling in counts, ids and paths.
 */
#include "run/hints.hpp"

namespace orvo {

namespace {
// Only 1 takes the singular; 0 gives "0 timing devices".
std::string Devices(int count) { return std::to_string(count) + (count == 1 ? " timing device" : " timing devices"); }
}  // namespace

std::string NoDeviceHint() {
    return "no timing device found: plug one in (check with lsusb), set ORVO_USB_IDS=vvvv:pppp if yours uses "
           "other ids, or try --simulate 2";
}

std::string PermissionHint(int deniedDevices, const std::string& ids, const std::string& installedRule) {
    // The order of the commands matters: the rule is written, udev reloads its rules, and only
    // then does the trigger apply them to devices already plugged in.
    return Devices(deniedDevices) + " found but not opened (permission denied): give yourself access with a udev " +
           "rule: orvo udev-rule " + ids + " | sudo tee /etc/udev/rules.d/70-orvo-usb.rules && sudo udevadm " +
           "control --reload-rules && sudo udevadm trigger --subsystem-match=usb (the rule installed as " +
           installedRule + " names no device until then; without a login seat add --group plugdev)";
}

std::string InUseHint(int attachedDevices) {
    return Devices(attachedDevices) + " attached but not connected: is another program using it?";
}

}  // namespace orvo
