/*
 * Translates between the Windows picture of a USB device and the USBIO one. Each function works on
 * its arguments alone, so the calls share no state and need no order. Path parsing searches the
 * wide text with small ASCII helpers and passes the serial number through the UTF-8 conversion,
 * and the path key uses the same lower-casing as that search. Input that lacks something is
 * answered with zero fields, an empty string or an empty optional, and a request that cannot be
 * served with a status, so callers have to test what they get back.
 */
#include "usbio/winusb/winusb_rules.hpp"

#include <algorithm>

#include "platform/windows_sdk.hpp"

namespace Zarel::usbio::winusb {

namespace S = UsbioStatusCode;

// ERROR_NO_SUCH_DEVICE, which not every SDK's headers define.
constexpr std::uint32_t kErrorNoSuchDevice = 433;

// The step matters for two groups of codes, the sharing and busy errors and the CRC and I/O
// errors. ERROR_BUSY, for example, gives AlreadyConfigured at Step::SetConfiguration but Busy at
// Step::Open. A code that is not listed becomes IoError.
UsbioStatus StatusFromWin32Error(Step step, std::uint32_t error) {
    if (error == kErrorNoSuchDevice) return S::DeviceGone;
    switch (error) {
        case ERROR_SUCCESS: return S::Success;
        // A pipe's own time-out policy; our waits report Timeout themselves.
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT: return S::Timeout;
        case ERROR_OPERATION_ABORTED: return S::Cancelled;
        // What a transfer or an open meets once the device has been unplugged.
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_COMMAND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return S::DeviceGone;
        case ERROR_ACCESS_DENIED: return S::AccessDenied;
        // In use elsewhere: at configuration that is the driver's "already configured".
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: return step == Step::SetConfiguration ? S::AlreadyConfigured : S::Busy;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: return S::OutOfMemory;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_LENGTH: return S::InvalidParameter;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return S::NotSupported;
        case ERROR_MORE_DATA:
        case ERROR_INSUFFICIENT_BUFFER: return S::Overflow;
        case ERROR_CRC:
        case ERROR_IO_DEVICE: return step == Step::Transfer ? S::PipeStalled : S::IoError;
        default: return S::IoError;
    }
}

namespace {

// The value of the four hexadecimal digits at the start of `text`, if they are there.
std::optional<std::uint16_t> Hex16(std::wstring_view text) {
    if (text.size() < 4) return std::nullopt;
    std::uint16_t value = 0;
    for (wchar_t c : text.substr(0, 4)) {
        int digit = 0;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return std::nullopt;
        // Four digits fill the 16 bits exactly, so nothing overflows: 16D0 goes through 0x1, 0x16
        // and 0x16D to 0x16D0. Text after the fourth digit is not looked at.
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

// Changes the ASCII capitals and leaves every other character as it is, so the result does not
// depend on the locale.
wchar_t Lower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Finds `token` (ASCII, lower case) in `text` without regard to case.
std::size_t FindNoCase(std::wstring_view text, std::wstring_view token, std::size_t from = 0) {
    if (token.size() > text.size()) return std::wstring_view::npos;
    for (std::size_t i = from; i + token.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < token.size() && match; ++k) match = Lower(text[i + k]) == token[k];
        if (match) return i;
    }
    return std::wstring_view::npos;
}

}  // namespace

DevicePathInfo ParseDevicePath(std::wstring_view path) {
    DevicePathInfo info;
    // \\?\ then the device instance id with '#' for '\', then '#' and the class GUID.
    std::wstring_view rest = path;
    if (rest.starts_with(L"\\\\?\\") || rest.starts_with(L"\\\\.\\")) rest.remove_prefix(4);
    const std::size_t firstHash = rest.find(L'#');
    if (firstHash == std::wstring_view::npos) return info;
    // In USB#VID_16D0&PID_0F1E#A1B2C3#{...} the first # is at 3 and the second at 21, so the 17
    // characters from 4 on are taken. Without a second # the length comes out huge, and substr
    // stops at the end of the text.
    const std::wstring_view hardwareId = rest.substr(firstHash + 1, rest.find(L'#', firstHash + 1) - firstHash - 1);
    // An id that is absent, or not followed by four hexadecimal digits, stays 0; the other id is
    // still read.
    if (const std::size_t vid = FindNoCase(hardwareId, L"vid_"); vid != std::wstring_view::npos)
        info.VendorId = Hex16(hardwareId.substr(vid + 4)).value_or(0);
    if (const std::size_t pid = FindNoCase(hardwareId, L"pid_"); pid != std::wstring_view::npos)
        info.ProductId = Hex16(hardwareId.substr(pid + 4)).value_or(0);

    const std::size_t secondHash = rest.find(L'#', firstHash + 1);
    if (secondHash == std::wstring_view::npos) return info;
    std::wstring_view instance = rest.substr(secondHash + 1);
    // Cuts off the class GUID. With no further # the search gives npos, and the whole rest is the
    // instance id.
    instance = instance.substr(0, instance.find(L'#'));
    // Windows makes up an instance id, with '&' in it, for a device without a serial number.
    if (!instance.empty() && instance.find(L'&') == std::wstring_view::npos) info.SerialNumber = ToUtf8(instance);
    return info;
}

std::wstring DevicePathKey(std::wstring_view path) {
    std::wstring key(path);
    std::transform(key.begin(), key.end(), key.begin(), Lower);
    return key;
}

std::string ToUtf8(std::wstring_view text) {
    static_assert(sizeof(wchar_t) == 2, "Windows strings are UTF-16");
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below
                // as the bytes F0 9F 98 80. The extra step of i skips the low half, which has been
                // used here.
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // unpaired
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::optional<USB_DEVICE_DESCRIPTOR> ParseDeviceDescriptor(std::span<const std::uint8_t> bytes) {
    constexpr std::uint8_t kLength = 18;
    constexpr std::uint8_t kDeviceDescriptorType = 1;
    // The size is tested first, so that bytes[0] and bytes[1] exist when they are read. Bytes
    // after the eighteenth are accepted and ignored.
    if (bytes.size() < kLength || bytes[0] != kLength || bytes[1] != kDeviceDescriptorType) return std::nullopt;
    // Multi-byte fields are little-endian on the wire.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = bytes[0];
    d.bDescriptorType = bytes[1];
    d.bcdUSB = u16(2);
    d.bDeviceClass = bytes[4];
    d.bDeviceSubClass = bytes[5];
    d.bDeviceProtocol = bytes[6];
    d.bMaxPacketSize0 = bytes[7];
    // The bytes D0 16 at offsets 8 and 9 give 0x16D0.
    d.idVendor = u16(8);
    d.idProduct = u16(10);
    d.bcdDevice = u16(12);
    d.iManufacturer = bytes[14];
    d.iProduct = bytes[15];
    d.iSerialNumber = bytes[16];
    d.bNumConfigurations = bytes[17];
    return d;
}

std::optional<std::uint8_t> ChoosePipe(std::span<const PipeDescription> pipes, std::uint8_t endpointAddress) {
    for (const auto& pipe : pipes) {
        if (pipe.EndpointAddress == endpointAddress && (pipe.Kind == PipeKind::Bulk || pipe.Kind == PipeKind::Interrupt))
            return pipe.EndpointAddress;
    }
    return std::nullopt;
}

UsbioStatus CheckConfigurationRequest(const USBIO_SET_CONFIGURATION& request) {
    // Has to come before the loop, which would read past the end of InterfaceList for a count
    // above its size.
    if (request.NbOfInterfaces == 0 || request.NbOfInterfaces > std::size(request.InterfaceList))
        return S::InvalidParameter;
    if (request.ConfigurationIndex != 0) return S::NotSupported;
    for (std::size_t i = 0; i < request.NbOfInterfaces; ++i)
        if (request.InterfaceList[i].InterfaceIndex != 0) return S::NotSupported;
    // Several entries that all name interface 0 are well formed, so they get NotSupported here and
    // not InvalidParameter.
    return request.NbOfInterfaces == 1 ? S::Success : S::NotSupported;
}

}  // namespace Zarel::usbio::winusb
