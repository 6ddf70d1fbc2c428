#pragma once

// One test body for the backend seam's contract (src/usbio/backend.hpp), run against
// every backend that can run here. A rig gives the test a backend of its own and one
// device on that backend's bus:
//   usbio::Backend& Backend();
//   void Plug();                      one timing device
//   void Send(const std::string&);    bytes the device sends on 0x81
//   std::string Received() const;     everything written to 0x01 so far
//   bool WaitForPendingRead();        a read waits on the device
//   std::size_t PendingReads();       reads waiting on the device now
//   void Unplug();
// Instantiate with INSTANTIATE_TYPED_TEST_SUITE_P(Name, BackendContract, RigType).

#include <zarel/guid.hpp>
#include <zarel/usbio.hpp>

#include "base/device_wire.hpp"
#include "support/wait.hpp"
#include "usbio/backend.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Zarel::Testing {

template <class Rig>
class BackendContract : public ::testing::Test {
protected:
    using HandlePtr = std::shared_ptr<usbio::DeviceHandle>;

    // A handle to the first listed device, bound to `endpoint` unless it is 0.
    HandlePtr Open(std::uint8_t endpoint = 0) {
        auto list = rig.Backend().CreateDeviceList(OrvoDeviceInterfaceGuid);
        EXPECT_TRUE(list);
        HandlePtr handle;
        if (!list) return handle;
        EXPECT_EQ(rig.Backend().Open(*list, 0, true, handle), UsbioStatusCode::Success);
        if (handle && endpoint != 0) {
            EXPECT_EQ(handle->BindPipe(endpoint), UsbioStatusCode::Success);
        }
        return handle;
    }

    static USBIO_SET_CONFIGURATION FirstConfiguration() {
        USBIO_SET_CONFIGURATION request{};
        request.NbOfInterfaces = 1;
        request.InterfaceList[0] = {0, 0, wire::kMaximumTransferSize};
        return request;
    }

    static UsbioStatus Read(usbio::DeviceHandle& handle, std::string& bytes, std::uint32_t timeoutMs) {
        std::array<std::uint8_t, wire::kReadChunkSize> buffer{};
        std::uint32_t transferred = 99;
        const UsbioStatus status = handle.ReadSync(buffer, transferred, timeoutMs);
        bytes.assign(buffer.begin(), buffer.begin() + transferred);
        return status;
    }

    // A read without limit on another thread, which holds the handle as CUsbIoPipe's
    // calls do.
    static std::future<UsbioStatus> ReadInBackground(const HandlePtr& handle) {
        return std::async(std::launch::async, [handle] {
            std::string ignored;
            return Read(*handle, ignored, InfiniteTimeout);
        });
    }

    Rig rig;
};

TYPED_TEST_SUITE_P(BackendContract);

namespace S = UsbioStatusCode;

TYPED_TEST_P(BackendContract, AListIsASnapshotWhoseEndOpensNoSuchDeviceInstance) {
    this->rig.Plug();
    auto list = this->rig.Backend().CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 1u);
    typename TestFixture::HandlePtr handle;
    EXPECT_EQ(this->rig.Backend().Open(*list, 1, true, handle), S::NoSuchDeviceInstance);
    EXPECT_FALSE(handle) << "a failed Open leaves the handle empty";
    ASSERT_EQ(this->rig.Backend().Open(*list, 0, true, handle), S::Success);
    USB_DEVICE_DESCRIPTOR descriptor{};
    ASSERT_EQ(handle->GetDeviceDescriptor(descriptor), S::Success);
    EXPECT_EQ(descriptor.bLength, 18);
    EXPECT_EQ(descriptor.bDescriptorType, 1);
}

TYPED_TEST_P(BackendContract, ADeviceIsConfiguredByOneHandleAtATime) {
    this->rig.Plug();
    auto first = this->Open();
    auto second = this->Open();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->SetConfiguration(this->FirstConfiguration()), S::Success);
    EXPECT_EQ(second->SetConfiguration(this->FirstConfiguration()), S::AlreadyConfigured);
    EXPECT_EQ(first->SetConfiguration(this->FirstConfiguration()), S::AlreadyConfigured);
    EXPECT_EQ(first->UnconfigureDevice(), S::Success);
    EXPECT_EQ(second->SetConfiguration(this->FirstConfiguration()), S::Success);
}

TYPED_TEST_P(BackendContract, PipesCarryTheBytesBothWays) {
    this->rig.Plug();
    auto device = this->Open();
    ASSERT_TRUE(device);
    ASSERT_EQ(device->SetConfiguration(this->FirstConfiguration()), S::Success);
    auto reader = this->Open(wire::kReadEndpoint);
    auto writer = this->Open(wire::kWriteEndpoint);
    ASSERT_TRUE(reader && writer);

    this->rig.Send("ORVO: 1\r");
    std::string bytes;
    EXPECT_EQ(this->Read(*reader, bytes, InfiniteTimeout), S::Success);
    EXPECT_EQ(bytes, "ORVO: 1\r");

    const std::string command = wire::CommandLine("ARM");
    std::vector<std::uint8_t> out(command.begin(), command.end());
    std::uint32_t transferred = 0;
    EXPECT_EQ(writer->WriteSync(out, transferred, wire::kWriteTimeoutMs), S::Success);
    EXPECT_EQ(transferred, command.size());
    EXPECT_TRUE(WaitUntil([&] { return this->rig.Received() == command; })) << this->rig.Received();
}

TYPED_TEST_P(BackendContract, AReadThatRunsOutOfTimeReturnsTimeoutAndNothing) {
    this->rig.Plug();
    auto reader = this->Open(wire::kReadEndpoint);
    ASSERT_TRUE(reader);
    std::string bytes = "x";
    EXPECT_EQ(this->Read(*reader, bytes, 50), S::Timeout);
    EXPECT_EQ(bytes, "");
}

TYPED_TEST_P(BackendContract, AnUnplugEndsAPendingReadWithADeviceGoneStatus) {
    this->rig.Plug();
    auto reader = this->Open(wire::kReadEndpoint);
    ASSERT_TRUE(reader);
    auto read = this->ReadInBackground(reader);
    ASSERT_TRUE(this->rig.WaitForPendingRead());
    this->rig.Unplug();
    ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
    const UsbioStatus status = read.get();
    EXPECT_TRUE(status == S::DeviceRemoved || status == S::DeviceGone) << std::hex << status;
}

// When Close() returns, the transfer is over on the device: nothing waits there.
TYPED_TEST_P(BackendContract, CloseEndsAPendingReadAndReturnsOnlyWhenItHasEnded) {
    this->rig.Plug();
    auto reader = this->Open(wire::kReadEndpoint);
    ASSERT_TRUE(reader);
    auto read = this->ReadInBackground(reader);
    ASSERT_TRUE(this->rig.WaitForPendingRead());
    reader->Close();
    EXPECT_EQ(this->rig.PendingReads(), 0u) << "Close returned before the read had ended";
    ASSERT_EQ(read.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(read.get(), S::Cancelled);

    auto closed = this->Open(wire::kReadEndpoint);
    ASSERT_TRUE(closed);
    closed->Close();
    std::string bytes;
    EXPECT_EQ(this->Read(*closed, bytes, 50), S::NotOpen);
    closed->Close();  // a second Close does nothing
}

REGISTER_TYPED_TEST_SUITE_P(BackendContract, AListIsASnapshotWhoseEndOpensNoSuchDeviceInstance,
                            ADeviceIsConfiguredByOneHandleAtATime, PipesCarryTheBytesBothWays,
                            AReadThatRunsOutOfTimeReturnsTimeoutAndNothing,
                            AnUnplugEndsAPendingReadWithADeviceGoneStatus,
                            CloseEndsAPendingReadAndReturnsOnlyWhenItHasEnded);

}  // namespace Zarel::Testing
