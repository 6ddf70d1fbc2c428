// The WinUSB backend: its rules, which need no device, and what a system without a
// timing device gives. Its transfers need WinUSB and a device, which Wine lacks.

#include "usbio/winusb/system_library.hpp"
#include "usbio/winusb/winusb_backend.hpp"
#include "usbio/winusb/winusb_rules.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/usb_backend.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace Zarel::usbio::winusb {
namespace {

namespace S = UsbioStatusCode;

// The step belongs to the key, because one Win32 error can mean different things depending on the
// operation that failed.
struct ErrorCase {
    Step step;
    DWORD error;
    UsbioStatus expected;
};

TEST(WinUsbRules, Win32ErrorsBecomeTheStatusesTheLibraryActsOn) {
    // ERROR_BUSY shows why the step matters: it is Busy at Open but AlreadyConfigured at
    // SetConfiguration. Likewise ERROR_IO_DEVICE is a stalled pipe during a transfer and a plain
    // IoError at Open. ERROR_OPERATION_ABORTED is the code that means Cancelled; the similar
    // ERROR_CANCELLED ends as IoError.
    const ErrorCase cases[] = {
        {Step::Transfer, ERROR_SUCCESS, S::Success},
        {Step::Transfer, ERROR_SEM_TIMEOUT, S::Timeout},
        {Step::Transfer, ERROR_OPERATION_ABORTED, S::Cancelled},
        // Unplugged: the reading thread closes the connection on these.
        {Step::Transfer, ERROR_DEVICE_NOT_CONNECTED, S::DeviceGone},
        {Step::Transfer, ERROR_GEN_FAILURE, S::DeviceGone},
        {Step::Transfer, ERROR_BAD_COMMAND, S::DeviceGone},
        {Step::Transfer, 433 /* ERROR_NO_SUCH_DEVICE */, S::DeviceGone},
        {Step::Open, ERROR_FILE_NOT_FOUND, S::DeviceGone},
        {Step::Open, ERROR_ACCESS_DENIED, S::AccessDenied},
        {Step::Open, ERROR_SHARING_VIOLATION, S::Busy},
        {Step::Open, ERROR_BUSY, S::Busy},
        // In use by someone else at configuration: the driver's "already configured".
        {Step::SetConfiguration, ERROR_SHARING_VIOLATION, S::AlreadyConfigured},
        {Step::SetConfiguration, ERROR_BUSY, S::AlreadyConfigured},
        {Step::SetConfiguration, ERROR_ACCESS_DENIED, S::AccessDenied},
        {Step::GetDescriptor, ERROR_NOT_ENOUGH_MEMORY, S::OutOfMemory},
        {Step::BindPipe, ERROR_INVALID_PARAMETER, S::InvalidParameter},
        {Step::Transfer, ERROR_NOT_SUPPORTED, S::NotSupported},
        {Step::Transfer, ERROR_MORE_DATA, S::Overflow},
        {Step::Transfer, ERROR_IO_DEVICE, S::PipeStalled},
        {Step::Open, ERROR_IO_DEVICE, S::IoError},
        {Step::Transfer, ERROR_CANCELLED, S::IoError},
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(testing::Message() << "error " << c.error << " at step " << static_cast<int>(c.step));
        EXPECT_EQ(StatusFromWin32Error(c.step, c.error), c.expected);
    }
}

TEST(WinUsbRules, ADevicePathTellsVendorProductAndSerialNumber) {
    const auto info = ParseDevicePath(L"\\\\?\\usb#vid_16d0&pid_0f1e#A1B2C3#{325ddf96-938c-11d3-9e34-0080c82727f4}");
    EXPECT_EQ(info.VendorId, 0x16D0);
    EXPECT_EQ(info.ProductId, 0x0F1E);
    EXPECT_EQ(info.SerialNumber, "A1B2C3");

    // Covers upper-case hex digits and an interface suffix after the product id. The instance part
    // here contains ampersands, as ids generated by Windows do, while a serial number reported by
    // the device, like A1B2C3 above, is kept.
    const auto upper = ParseDevicePath(L"\\\\?\\USB#VID_ABCD&PID_00EF&MI_00#7&1f2e3d4c&0&0000#{guid}");
    EXPECT_EQ(upper.VendorId, 0xABCD);
    EXPECT_EQ(upper.ProductId, 0x00EF);
    EXPECT_EQ(upper.SerialNumber, "") << "an instance id that Windows made up is no serial number";
}

TEST(WinUsbRules, PathsThatSayLittleGiveEmptyParts) {
    // The fourth path has the right shape but bad numbers: "12" is too short for a vendor id and
    // "zz99" is not hexadecimal. Both must come out as 0, not as a partly read value.
    for (const wchar_t* path : {L"", L"\\\\?\\", L"\\\\?\\usb", L"\\\\?\\usb#vid_12&pid_zz99#", L"garbage#x#y"}) {
        SCOPED_TRACE(testing::Message() << static_cast<const void*>(path));
        const auto info = ParseDevicePath(path);
        EXPECT_EQ(info.VendorId, 0);
        EXPECT_EQ(info.ProductId, 0);
    }
    // The path stops after the ids, so there is no instance part to take a serial number from.
    EXPECT_EQ(ParseDevicePath(L"\\\\?\\usb#vid_16d0&pid_0f1e").SerialNumber, "");
}

TEST(WinUsbRules, ADeviceIsKnownByItsPathWithoutRegardToCase) {
    // Case differs in the instance part too (Ab1 against aB1), not only in the prefix and the ids.
    EXPECT_EQ(DevicePathKey(L"\\\\?\\USB#VID_16D0&PID_0F1E#Ab1#{GUID}"),
              DevicePathKey(L"\\\\?\\usb#vid_16d0&pid_0f1e#aB1#{guid}"));
    // Two devices of the same product differ only in the instance part, so the key has to keep it.
    EXPECT_NE(DevicePathKey(L"\\\\?\\usb#vid_16d0&pid_0f1e#1#{guid}"),
              DevicePathKey(L"\\\\?\\usb#vid_16d0&pid_0f1e#2#{guid}"));
}

TEST(WinUsbRules, PathsBecomeUtf8) {
    EXPECT_EQ(ToUtf8(L"\\\\?\\usb#1"), "\\\\?\\usb#1");
    // One UTF-16 unit can take two bytes (U+00E9) or three (U+20AC), so the output length cannot
    // be taken from the input length.
    EXPECT_EQ(ToUtf8(L"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
    // The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // which takes four bytes.
    EXPECT_EQ(ToUtf8(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
    // Half a surrogate pair has no UTF-8 form; it becomes the replacement character U+FFFD instead
    // of failing the conversion.
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(WinUsbRules, ADeviceDescriptorIsReadLittleEndian) {
    // Two-byte fields have their low byte first: 0xD0, 0x16 at offsets 8 and 9 give the vendor id
    // 0x16D0, and 0x34, 0x12 at offsets 12 and 13 give 0x1234.
    const std::array<std::uint8_t, 18> bytes{18, 1, 0x00, 0x02, 0xFF, 0x01, 0x02, 64, 0xD0, 0x16,
                                             0x1E, 0x0F, 0x34, 0x12, 1, 2, 3, 1};
    const auto d = ParseDeviceDescriptor(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bLength, 18);
    EXPECT_EQ(d->bDescriptorType, 1);
    EXPECT_EQ(d->bcdUSB, 0x0200);
    EXPECT_EQ(d->bDeviceClass, 0xFF);
    EXPECT_EQ(d->bMaxPacketSize0, 64);
    EXPECT_EQ(d->idVendor, 0x16D0);
    EXPECT_EQ(d->idProduct, 0x0F1E);
    EXPECT_EQ(d->bcdDevice, 0x1234);
    EXPECT_EQ(d->iSerialNumber, 3);
    EXPECT_EQ(d->bNumConfigurations, 1);

    EXPECT_FALSE(ParseDeviceDescriptor(std::span(bytes.data(), 17))) << "cut short";
    auto other = bytes;
    other[1] = 2;
    EXPECT_FALSE(ParseDeviceDescriptor(other)) << "a configuration descriptor";
    // Starts again from the good bytes, so that the length byte alone is wrong and the type
    // changed above cannot cause the refusal.
    other = bytes;
    other[0] = 9;
    EXPECT_FALSE(ParseDeviceDescriptor(other)) << "a wrong length";
}

TEST(WinUsbRules, AnEndpointIsServedByTheBulkOrInterruptPipeOfItsAddress) {
    // Bit 7 of an endpoint address is its direction, so 0x01 and 0x81 are two different pipes of
    // endpoint number 1. The whole address must match: asking for 0x02 must not find 0x82.
    const std::vector<PipeDescription> pipes{
        {PipeKind::Isochronous, 0x82}, {PipeKind::Bulk, 0x01}, {PipeKind::Bulk, 0x81}, {PipeKind::Interrupt, 0x83}};
    EXPECT_EQ(ChoosePipe(pipes, 0x81), std::optional<std::uint8_t>(0x81));
    EXPECT_EQ(ChoosePipe(pipes, 0x01), std::optional<std::uint8_t>(0x01));
    EXPECT_EQ(ChoosePipe(pipes, 0x83), std::optional<std::uint8_t>(0x83));
    EXPECT_FALSE(ChoosePipe(pipes, 0x82)) << "isochronous";
    EXPECT_FALSE(ChoosePipe(pipes, 0x02)) << "absent";
    EXPECT_FALSE(ChoosePipe({}, 0x81));
}

TEST(WinUsbRules, OnlyTheFirstConfigurationsInterfaceZeroCanBeSelected) {
    USBIO_SET_CONFIGURATION request{};
    request.NbOfInterfaces = 1;
    request.InterfaceList[0].MaximumTransferSize = 4096;
    EXPECT_EQ(CheckConfigurationRequest(request), S::Success) << "the library's own request";
    request.InterfaceList[0].AlternateSettingIndex = 1;
    EXPECT_EQ(CheckConfigurationRequest(request), S::Success) << "another alternate setting";

    // Each refused request is a copy of the accepted one with one field changed, so the status can
    // be put down to that field.
    auto other = request;
    other.ConfigurationIndex = 1;
    EXPECT_EQ(CheckConfigurationRequest(other), S::NotSupported);
    other = request;
    other.InterfaceList[0].InterfaceIndex = 1;
    EXPECT_EQ(CheckConfigurationRequest(other), S::NotSupported);
    other = request;
    // An interface count out of range is InvalidParameter, whereas a well-formed request for
    // another configuration or interface is NotSupported.
    other.NbOfInterfaces = 0;
    EXPECT_EQ(CheckConfigurationRequest(other), S::InvalidParameter);
    other.NbOfInterfaces = 33;
    EXPECT_EQ(CheckConfigurationRequest(other), S::InvalidParameter);
}

TEST(WinUsbSystem, BothLibrariesLoadFromTheSystemFolderWithEveryEntryPoint) {
    EXPECT_NE(SystemApi::Load(), nullptr);
    // A library that cannot be found gives an object that tests false, not an exception.
    EXPECT_FALSE(SystemLibrary(L"orvo-no-such-library.dll"));
}

TEST(WinUsbSystem, ASystemWithoutTimingDevicesListsNone) {
    const auto backend = CreateWinUsbBackend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->Kind(), UsbBackendKind::WinUsb);
    const auto list = backend->CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_NE(list, nullptr);
    // This holds only while no device of this interface class is attached to the machine running
    // the test.
    EXPECT_EQ(list->Count(), 0u);
    std::shared_ptr<DeviceHandle> handle;
    // With a count of 0 even index 0 is past the end. Open must report that and leave the handle
    // null.
    EXPECT_EQ(backend->Open(*list, 0, true, handle), S::NoSuchDeviceInstance);
    EXPECT_EQ(handle, nullptr);
}

TEST(WinUsbSystem, TheManagerStartsOnWinUsbByDefault) {
    // An empty variable counts as unset. With a value in it the default would not be what is
    // tested, so the test is skipped.
    if (const char* chosen = std::getenv("ORVO_USB_BACKEND"); chosen && *chosen)
        GTEST_SKIP() << "ORVO_USB_BACKEND chooses the backend";
    EXPECT_TRUE(UsbBackendAvailable(UsbBackendKind::WinUsb));
    EXPECT_EQ(ActiveUsbBackend(), UsbBackendKind::WinUsb);
    OrvoUsb manager;
    // Start must succeed with nothing attached: an empty list is a normal result that leaves both
    // counts at 0.
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 0);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    manager.Dispose();
}

}  // namespace
}  // namespace Zarel::usbio::winusb
