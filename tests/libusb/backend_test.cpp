// The libusb backend through the seam and the access layer's classes, on emulated usbfs.

#include "test_support.hpp"

#include "usbio/backend.hpp"
#include "usbio/device_filter.hpp"
#include "usbio/libusb/libusb_backend.hpp"
#include "usbio/libusb/matching.hpp"
#include "usbio/libusb/status_map.hpp"

#include <zarel/guid.hpp>
#include <zarel/usbio.hpp>

#include <libusb.h>

#include <future>
#include <string>
#include <vector>

namespace Zarel::Testing {
namespace {

using namespace Zarel;
namespace S = UsbioStatusCode;
using BackendPtr = std::unique_ptr<usbio::Backend>;
using HandlePtr = std::shared_ptr<usbio::DeviceHandle>;

// The one request the tests treat as valid. The braces zero whatever is not set here, and
// InvalidRequestsAreRefused spoils a single field of a copy at a time.
USBIO_SET_CONFIGURATION FirstConfiguration() {
    USBIO_SET_CONFIGURATION request{};
    request.ConfigurationIndex = 0;
    request.NbOfInterfaces = 1;
    request.InterfaceList[0] = {0, 0, 4096};
    return request;
}

// Reads into 16 bytes at most and returns just the part that was transferred, so a read that
// delivered nothing gives an empty string. The outcome goes to status, because an empty result
// alone does not tell a timeout from a closed handle.
std::string Read(usbio::DeviceHandle& handle, std::uint32_t timeoutMs, UsbioStatus& status) {
    std::vector<std::uint8_t> buffer(16);
    std::uint32_t transferred = 0;
    status = handle.ReadSync(buffer, transferred, timeoutMs);
    return std::string(buffer.begin(), buffer.begin() + transferred);
}

// Sends the text by its size, not up to a terminator, so zero bytes inside it are sent too. The
// caller sees both the status and the number of bytes taken.
UsbioStatus Write(usbio::DeviceHandle& handle, const std::string& text, std::uint32_t& transferred,
                  std::uint32_t timeoutMs = 500) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return handle.WriteSync(bytes, transferred, timeoutMs);
}

// The filter is process-wide: a test that sets it puts it back.
class ScopedFilter {
public:
    // The old filter is saved in the initialiser, which runs before the body replaces it.
    explicit ScopedFilter(std::vector<UsbId> ids) : previous_(UsbDeviceFilter()) { SetUsbDeviceFilter(std::move(ids)); }
    ~ScopedFilter() { SetUsbDeviceFilter(previous_); }
    // A copy would put the old filter back a second time, possibly over a newer one.
    ScopedFilter(const ScopedFilter&) = delete;
    ScopedFilter& operator=(const ScopedFilter&) = delete;

private:
    std::vector<UsbId> previous_;
};

class LibusbBackendTest : public EmulatedUsbTest {
protected:
    // A backend of the test's own: its own libusb context, as another process would have.
    static BackendPtr NewBackend(const usbio::LibusbBackendOptions& options = {}) {
        return usbio::CreateLibusbBackend(options);
    }

    // Returns null when there is no list, and records a failure. The checks are EXPECTs because
    // gtest's ASSERT macros need a function returning void, so callers check the handle
    // themselves.
    static HandlePtr OpenFirst(usbio::Backend& backend, UsbioStatus expected = S::Success) {
        auto list = backend.CreateDeviceList(OrvoDeviceInterfaceGuid);
        EXPECT_TRUE(list);
        if (!list) return nullptr;
        HandlePtr handle;
        EXPECT_EQ(backend.Open(*list, 0, true, handle), expected);
        return handle;
    }

    // Opens a handle of its own for one endpoint, as reader and writer each need one. A failed
    // bind is recorded as a test failure, but the handle is still returned.
    static HandlePtr OpenPipe(usbio::Backend& backend, std::uint8_t endpoint) {
        HandlePtr handle = OpenFirst(backend);
        if (handle) {
            EXPECT_EQ(handle->BindPipe(endpoint), S::Success);
        }
        return handle;
    }
};

TEST_F(LibusbBackendTest, ListHoldsTheDevicesOfTheTimingShapeOrTheFilterInBusOrder) {
    EmulatedDevice& first = Plug();
    // Differs from the other two in its interface class as well as its product id, so without a
    // filter it is left out.
    EmulatedDevice& other = Plug({.vendorId = 0x1209, .productId = 0x7A02, .timingShape = false});
    EmulatedDevice& second = Plug({.serial = "ORVO-0002"});
    BackendPtr backend = NewBackend();

    auto list = backend->CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 2u);
    std::vector<std::string> paths;
    for (int index = 0; index < 2; ++index) {
        HandlePtr handle;
        ASSERT_EQ(backend->Open(*list, index, true, handle), S::Success);
        paths.push_back(handle->Info().Path);
    }
    // Each Plug takes the next bus address, so the order of plugging is also the expected order of
    // the list.
    EXPECT_EQ(paths, (std::vector<std::string>{first.BusPath(), second.BusPath()}));
    HandlePtr none;
    // Valid indexes are 0 and 1. One past the end is refused and the handle stays null.
    EXPECT_EQ(backend->Open(*list, 2, true, none), S::NoSuchDeviceInstance);
    EXPECT_FALSE(none);

    {
        // A filter replaces the test of the shape instead of adding to it: the device left out
        // above is now the only one listed.
        ScopedFilter filter({{0x1209, 0x7A02}});
        auto filtered = backend->CreateDeviceList(OrvoDeviceInterfaceGuid);
        ASSERT_TRUE(filtered);
        ASSERT_EQ(filtered->Count(), 1u);
        HandlePtr handle;
        ASSERT_EQ(backend->Open(*filtered, 0, true, handle), S::Success);
        EXPECT_EQ(handle->Info().Path, other.BusPath());
    }

    // An unknown interface class gives an empty list, not a null one; null is kept for a list that
    // could not be made.
    auto otherClass = backend->CreateDeviceList(Guid{0x12345678, 0, 0, {}});
    ASSERT_TRUE(otherClass);
    EXPECT_EQ(otherClass->Count(), 0u);
}

TEST_F(LibusbBackendTest, AListIsASnapshotThatOutlivesAnUnplug) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    auto list = backend->CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 1u);
    device.Unplug();
    // The entry stays although the device is gone; it is the open that finds out.
    EXPECT_EQ(list->Count(), 1u);
    HandlePtr handle;
    EXPECT_EQ(backend->Open(*list, 0, true, handle), S::DeviceGone);
    // The removal may reach libusb a little later than Unplug returns, so new lists are made until
    // one is empty.
    EXPECT_TRUE(WaitUntil([&] { return backend->CreateDeviceList(OrvoDeviceInterfaceGuid)->Count() == 0; }));
}

TEST_F(LibusbBackendTest, OpenTellsIdentityAndDescriptor) {
    EmulatedDevice& device = Plug({.serial = "SN-4711"});
    BackendPtr backend = NewBackend();
    HandlePtr handle = OpenFirst(*backend);
    ASSERT_TRUE(handle);

    UsbDeviceInfo info = handle->Info();
    EXPECT_EQ(info.VendorId, 0x1209);
    EXPECT_EQ(info.ProductId, 0x7A01);
    EXPECT_EQ(info.Path, device.BusPath());
    EXPECT_EQ(info.SerialNumber, "SN-4711");

    USB_DEVICE_DESCRIPTOR descriptor{};
    ASSERT_EQ(handle->GetDeviceDescriptor(descriptor), S::Success);
    // 18 and 1 are the length and type with which the emulated device's descriptor block begins.
    EXPECT_EQ(descriptor.bLength, 18);
    EXPECT_EQ(descriptor.bDescriptorType, 1);
    EXPECT_EQ(descriptor.idVendor, 0x1209);
    EXPECT_EQ(descriptor.idProduct, 0x7A01);
    EXPECT_EQ(descriptor.bNumConfigurations, 1);

    handle->Close();
    EXPECT_EQ(handle->GetDeviceDescriptor(descriptor), S::NotOpen);
    // The identity was taken while the handle was open and survives Close; the descriptor call
    // needs an open handle.
    EXPECT_EQ(handle->Info().Path, device.BusPath());
}

TEST_F(LibusbBackendTest, ConfigurationClaimsInterfaceZeroOnceAcrossHandlesAndProcesses) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    // Two handles of one backend: the claim has to be kept per device, not per handle.
    HandlePtr first = OpenFirst(*backend);
    HandlePtr second = OpenFirst(*backend);
    ASSERT_TRUE(first && second);

    ASSERT_EQ(first->SetConfiguration(FirstConfiguration()), S::Success);
    EXPECT_EQ(device.ClaimsHeld(), 1);
    // The first configuration was active already: selecting it again would reset the device.
    EXPECT_EQ(device.SetConfigurationRequests(), 0);

    EXPECT_EQ(second->SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
    EXPECT_EQ(first->SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
    // A second backend has a libusb context and an open file of its own. The emulated usbfs
    // therefore sees another client and answers its claim with EBUSY, which must come out as
    // AlreadyConfigured.
    BackendPtr otherProcess = NewBackend();
    HandlePtr foreign = OpenFirst(*otherProcess);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
    // Only the handle that configured the device unconfigures it.
    EXPECT_EQ(second->UnconfigureDevice(), S::Busy);
    EXPECT_EQ(device.ClaimsHeld(), 1);

    EXPECT_EQ(first->UnconfigureDevice(), S::Success);
    EXPECT_EQ(device.ClaimsHeld(), 0);
    // Once released, the interface is free for whoever asks first, here the other context; the
    // handles of the first backend are then the ones refused.
    EXPECT_EQ(foreign->SetConfiguration(FirstConfiguration()), S::Success);
    EXPECT_EQ(second->SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
    // Closing the configuring handle gives the interface back, as closing a file does.
    foreign->Close();
    // The emulated device learns of the closed file through its client going away, which may come
    // after Close has returned, so the test waits for it.
    EXPECT_TRUE(device.WaitForNoClaims(kDeadline));
    EXPECT_EQ(second->SetConfiguration(FirstConfiguration()), S::Success);
}

TEST_F(LibusbBackendTest, AnInactiveFirstConfigurationIsSelected) {
    // An unconfigured device shows an empty bConfigurationValue in sysfs.
    EmulatedDevice& device = Plug({.configured = false});
    BackendPtr backend = NewBackend();
    HandlePtr handle = OpenFirst(*backend);
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->SetConfiguration(FirstConfiguration()), S::Success);
    // One request here, none in the test above. It has to come before the claim, since the
    // emulated device answers EBUSY to a configuration change while an interface is claimed.
    EXPECT_EQ(device.SetConfigurationRequests(), 1);
    EXPECT_EQ(device.ClaimsHeld(), 1);
}

TEST_F(LibusbBackendTest, InvalidRequestsAreRefused) {
    Plug();
    BackendPtr backend = NewBackend();
    HandlePtr handle = OpenFirst(*backend);
    ASSERT_TRUE(handle);
    USBIO_SET_CONFIGURATION request = FirstConfiguration();
    request.NbOfInterfaces = 0;
    EXPECT_EQ(handle->SetConfiguration(request), S::InvalidParameter);
    request = FirstConfiguration();
    request.InterfaceList[0].InterfaceIndex = 3;
    EXPECT_EQ(handle->SetConfiguration(request), S::InvalidParameter);
    // The descriptors name the endpoints 0x81 and 0x01 and no others. The refused bind leaves the
    // handle unbound, so a valid one can follow below.
    EXPECT_EQ(handle->BindPipe(0x82), S::InvalidParameter);
    UsbioStatus status = S::Success;
    Read(*handle, 10, status);
    EXPECT_EQ(status, S::InvalidParameter);  // not bound
    ASSERT_EQ(handle->BindPipe(0x01), S::Success);
    Read(*handle, 10, status);
    EXPECT_EQ(status, S::InvalidParameter);  // an OUT pipe does not read
}

TEST_F(LibusbBackendTest, ReadsComeInChunksOfAtMostTheRequestedLength) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    // One handle configures the device and another reads from it, as a device connection does.
    HandlePtr configured = OpenFirst(*backend);
    ASSERT_TRUE(configured);
    ASSERT_EQ(configured->SetConfiguration(FirstConfiguration()), S::Success);
    HandlePtr reader = OpenPipe(*backend, 0x81);
    ASSERT_TRUE(reader);

    // 20 bytes against a buffer of 16: the first read returns 16, the second the remaining 4
    // without waiting for more.
    device.Send("0123456789abcdefXYZ\r");
    // Starts as a failure, so that Success must have been written by the read.
    UsbioStatus status = S::BackendFailure;
    EXPECT_EQ(Read(*reader, InfiniteTimeout, status), "0123456789abcdef");
    EXPECT_EQ(status, S::Success);
    EXPECT_EQ(Read(*reader, InfiniteTimeout, status), "XYZ\r");
    EXPECT_EQ(status, S::Success);

    EXPECT_EQ(Read(*reader, 50, status), "");
    EXPECT_EQ(status, S::Timeout);
    EXPECT_EQ(device.PendingReads(), 0u);  // the timed-out read was cancelled
}

TEST_F(LibusbBackendTest, WritesReachTheOutEndpointByteForByte) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    HandlePtr configured = OpenFirst(*backend);
    ASSERT_TRUE(configured);
    ASSERT_EQ(configured->SetConfiguration(FirstConfiguration()), S::Success);
    HandlePtr writer = OpenPipe(*backend, 0x01);
    ASSERT_TRUE(writer);

    std::uint32_t transferred = 0;
    EXPECT_EQ(Write(*writer, "abc", transferred), S::Success);
    EXPECT_EQ(transferred, 3u);
    std::string every;
    // All 256 byte values, zero and carriage return among them: nothing may be translated, escaped
    // or cut short on the way.
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    EXPECT_EQ(Write(*writer, every, transferred), S::Success);
    EXPECT_EQ(transferred, 256u);
    EXPECT_EQ(device.Received(), "abc" + every);
}

TEST_F(LibusbBackendTest, AWriteThatIsNotTakenTimesOutAndIsCancelled) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    // No handle has set a configuration here; the test expects binding the pipe to be enough for
    // writing.
    HandlePtr writer = OpenPipe(*backend, 0x01);
    ASSERT_TRUE(writer);
    device.SetTakesWrites(false);
    // Starts at 99 so that the 0 below must come from the call.
    std::uint32_t transferred = 99;
    EXPECT_EQ(Write(*writer, "late\r", transferred, 100), S::Timeout);
    EXPECT_EQ(transferred, 0u);
    device.SetTakesWrites(true);
    EXPECT_EQ(Write(*writer, "now\r", transferred), S::Success);
    // The cancelled bytes must not turn up once the device takes writes again; they would stand
    // before the second text.
    EXPECT_EQ(device.Received(), "now\r");
}

TEST_F(LibusbBackendTest, UnplugDuringABlockedReadEndsItWithDeviceGone) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    HandlePtr reader = OpenPipe(*backend, 0x81);
    HandlePtr writer = OpenPipe(*backend, 0x01);
    ASSERT_TRUE(reader && writer);
    auto read = std::async(std::launch::async, [&] {
        UsbioStatus status = S::Success;
        Read(*reader, InfiniteTimeout, status);
        return status;
    });
    // The read must be with the device before the unplug, or the test would only show how a read
    // fails that starts too late.
    ASSERT_TRUE(device.WaitForPendingReads(1, kDeadline));
    device.Unplug();
    ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(read.get(), S::DeviceGone);

    // Calls made after the removal must fail at once, even a read with no time limit.
    UsbioStatus status = S::Success;
    Read(*reader, InfiniteTimeout, status);
    EXPECT_EQ(status, S::DeviceGone);
    std::uint32_t transferred = 0;
    EXPECT_EQ(Write(*writer, "x", transferred), S::DeviceGone);
}

TEST_F(LibusbBackendTest, CloseDuringABlockedReadEndsItAndReturns) {
    EmulatedDevice& device = Plug();
    BackendPtr backend = NewBackend();
    HandlePtr reader = OpenPipe(*backend, 0x81);
    ASSERT_TRUE(reader);
    auto read = std::async(std::launch::async, [&] {
        UsbioStatus status = S::Success;
        Read(*reader, InfiniteTimeout, status);
        return status;
    });
    ASSERT_TRUE(device.WaitForPendingReads(1, kDeadline));
    reader->Close();  // returns only once the transfer has ended
    ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
    // The read in flight ends with Cancelled, while one started after Close gets NotOpen: callers
    // can tell an interrupted read from a misuse.
    EXPECT_EQ(read.get(), S::Cancelled);
    EXPECT_EQ(device.PendingReads(), 0u);
    UsbioStatus status = S::Success;
    Read(*reader, InfiniteTimeout, status);
    EXPECT_EQ(status, S::NotOpen);
}

TEST_F(LibusbBackendTest, AKernelDriverIsDetachedOnlyFromFilteredDevices) {
    EmulatedDevice& device = Plug({.kernelDriverBound = true});
    {
        BackendPtr backend = NewBackend();
        HandlePtr handle = OpenFirst(*backend);
        ASSERT_TRUE(handle);
        // The bound driver holds the interface, and a device found by its shape alone gives no
        // right to push that driver aside.
        EXPECT_EQ(handle->SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
        EXPECT_EQ(device.Detaches(), 0);
        EXPECT_TRUE(device.KernelDriverBound());
    }
    {
        // Naming the device's own ids in the filter is what permits the detach. The first backend
        // is gone by now, so this one starts afresh.
        ScopedFilter filter({{device.Options().vendorId, device.Options().productId}});
        BackendPtr backend = NewBackend();
        HandlePtr handle = OpenFirst(*backend);
        ASSERT_TRUE(handle);
        ASSERT_EQ(handle->SetConfiguration(FirstConfiguration()), S::Success);
        EXPECT_EQ(device.Detaches(), 1);
        EXPECT_FALSE(device.KernelDriverBound());
        EXPECT_EQ(handle->UnconfigureDevice(), S::Success);
        // The driver can come back only after the claim is released: the emulated device refuses a
        // reattach while an interface is claimed.
        EXPECT_EQ(device.Reattaches(), 1);
        EXPECT_TRUE(device.KernelDriverBound());
    }
}

// Records the backend's device-change notices.
class Notices {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the
    // backend. The tests declare it first, and it is destroyed last.
    usbio::DeviceChangeListener Listener() {
        return [this](usbio::DeviceChange change, const Guid& interfaceClass, const std::string& path) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(interfaceClass, OrvoDeviceInterfaceGuid);
            entries_.push_back((change == usbio::DeviceChange::Arrival ? "arrival " : "removal ") + path);
            changed_.notify_all();
        };
    }
    // Counts all notices since construction, not new ones: 1 after the arrival, 2 after the
    // removal. False if they do not come within the deadline.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return entries_.size() >= count; });
    }
    // Returns a copy made under the lock, as the listener may still add to the original.
    std::vector<std::string> Entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

TEST_F(LibusbBackendTest, ArrivalAndRemovalOfTimingDevicesAreNoticed) {
    Notices notices;
    BackendPtr backend = NewBackend();
    backend->SetDeviceChangeListener(notices.Listener());
    // A notice for this device would be the first entry and make the comparison at the end fail.
    Plug({.timingShape = false});  // not one of ours: no notice
    EmulatedDevice& device = Plug();
    ASSERT_TRUE(notices.WaitFor(1));
    device.Unplug();
    ASSERT_TRUE(notices.WaitFor(2));
    EXPECT_EQ(notices.Entries(), (std::vector<std::string>{"arrival " + device.BusPath(), "removal " + device.BusPath()}));
}

TEST_F(LibusbBackendTest, WithoutHotplugChangesAreFoundByPolling) {
    Notices notices;
    BackendPtr backend = NewBackend({.forcePolling = true, .pollInterval = 20ms});
    backend->SetDeviceChangeListener(notices.Listener());
    EmulatedDevice& device = Plug();
    // The arrival must be seen before the unplug: a device that comes and goes between two polls
    // leaves no difference to find.
    ASSERT_TRUE(notices.WaitFor(1));
    device.Unplug();
    ASSERT_TRUE(notices.WaitFor(2));
    EXPECT_EQ(notices.Entries(), (std::vector<std::string>{"arrival " + device.BusPath(), "removal " + device.BusPath()}));
}

// The access layer's classes over the process's backend, used as a device connection uses them.
TEST_F(LibusbBackendTest, LayerClassesShareOneClaimAcrossTheConnectionsHandles) {
    EmulatedDevice& device = Plug();
    ASSERT_EQ(ActiveUsbBackend(), UsbBackendKind::Libusb);
    DeviceListHandle list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 1u);

    CUsbIo usbIo;
    ASSERT_EQ(usbIo.Open(0, list, OrvoDeviceInterfaceGuid, true), S::Success);
    EXPECT_EQ(usbIo.Open(0, list, OrvoDeviceInterfaceGuid, true), S::AlreadyOpened);
    // An object already open is refused before its index is looked at: index 1 does not exist, as
    // the fresh object below shows, yet the answer here is AlreadyOpened.
    EXPECT_EQ(usbIo.Open(1, list, OrvoDeviceInterfaceGuid, true), S::AlreadyOpened);
    CUsbIo probe;
    EXPECT_EQ(probe.Open(1, list, OrvoDeviceInterfaceGuid, true), S::NoSuchDeviceInstance);
    ASSERT_EQ(usbIo.SetConfiguration(FirstConfiguration()), S::Success);
    CUsbIoWriter writer;
    CUsbIoReader reader;
    ASSERT_EQ(writer.Bind(0, 0x01, list, OrvoDeviceInterfaceGuid, true), S::Success);
    ASSERT_EQ(reader.Bind(0, 0x81, list, OrvoDeviceInterfaceGuid, true), S::Success);
    // The list may go while its devices are in use; the open object and both pipes carry on
    // without it.
    CUsbIo::DestroyDeviceList(list);

    CUsbIo second;
    ASSERT_EQ(second.Open(0, CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid), OrvoDeviceInterfaceGuid), S::Success);
    EXPECT_EQ(second.SetConfiguration(FirstConfiguration()), S::AlreadyConfigured);
    second.Close();

    // Going in, the number of bytes to write; coming back, the number written.
    std::uint32_t count = 3;
    EXPECT_EQ(writer.WriteSync("hi\r", count, 500), S::Success);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(device.WaitForReceived(3, kDeadline));
    EXPECT_EQ(device.Received(), "hi\r");

    // Exactly 16 bytes, so the text fills the buffer and arrives in one read.
    device.Send("ORVO: 471094000\r");
    std::array<char, 16> buffer{};
    count = 16;
    EXPECT_EQ(reader.ReadSync(buffer.data(), count, InfiniteTimeout), S::Success);
    EXPECT_EQ(std::string(buffer.data(), count), "ORVO: 471094000\r");

    writer.Close();
    reader.ShutdownThread();
    reader.Close();
    // Both pipes are closed by now, but the claim was made through this object, so it is the one
    // to release it.
    EXPECT_EQ(usbIo.UnconfigureDevice(), S::Success);
    EXPECT_EQ(device.ClaimsHeld(), 0);
    usbIo.Close();
}

TEST(DeviceFilterTest, ParsesVendorProductPairs) {
    EXPECT_EQ(usbio::ParseUsbIdList("1209:7a01"), (std::vector<UsbId>{{0x1209, 0x7A01}}));
    // Spaces around entries, digits in either case and a trailing comma are accepted.
    EXPECT_EQ(usbio::ParseUsbIdList(" 1209:7A01 , 0403:6001,"),
              (std::vector<UsbId>{{0x1209, 0x7A01}, {0x0403, 0x6001}}));
    // Fewer than four digits are enough, and a repeated pair is kept once.
    EXPECT_EQ(usbio::ParseUsbIdList("1:2,1:2"), (std::vector<UsbId>{{1, 2}}));
    EXPECT_TRUE(usbio::ParseUsbIdList("").empty());
    // A bad entry is dropped without spoiling the rest: not hexadecimal, five digits, no colon, no
    // vendor, and three parts. Only the last entry remains.
    EXPECT_EQ(usbio::ParseUsbIdList("xyz,12345:1,1209,:1,1209:7a01:3,0403:6001"),
              (std::vector<UsbId>{{0x0403, 0x6001}}));
}

TEST(LibusbMappingTest, ErrorsAndTransferEndsBecomeLayerStatuses) {
    using usbio::libusb::StatusFromError;
    using usbio::libusb::StatusFromTransfer;
    // The reads and the unplug test depend on this mapping: a vanished device must give DeviceGone
    // whether the submission fails or a running transfer ends, so both tables hold it.
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_NO_DEVICE), S::DeviceGone);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_ACCESS), S::AccessDenied);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_BUSY), S::Busy);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_PIPE), S::PipeStalled);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_IO), S::IoError);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_TIMEOUT), S::Timeout);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_NO_MEM), S::OutOfMemory);
    EXPECT_EQ(StatusFromError(LIBUSB_ERROR_OTHER), S::BackendFailure);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_COMPLETED), S::Success);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_TIMED_OUT), S::Timeout);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_CANCELLED), S::Cancelled);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_NO_DEVICE), S::DeviceGone);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_STALL), S::PipeStalled);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_OVERFLOW), S::Overflow);
    EXPECT_EQ(StatusFromTransfer(LIBUSB_TRANSFER_ERROR), S::IoError);

    using usbio::libusb::RuntimeVersionSupported;
    // The lowest version accepted is 1.0.21. Version 1.1.0 passes although its micro number is 0,
    // so the numbers must be compared from the major one down.
    EXPECT_FALSE(RuntimeVersionSupported(libusb_version{1, 0, 20, 0, "", ""}));
    EXPECT_TRUE(RuntimeVersionSupported(libusb_version{1, 0, 21, 0, "", ""}));
    EXPECT_TRUE(RuntimeVersionSupported(libusb_version{1, 1, 0, 0, "", ""}));
    EXPECT_TRUE(RuntimeVersionSupported());
}

}  // namespace
}  // namespace Zarel::Testing
