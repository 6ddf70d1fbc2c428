#pragma once

// A timing device on emulated usbfs: a sysfs record in the umockdev testbed and an
// ioctl handler that answers libusb's usbfs requests. Its node is a pty slave whose
// output is stopped while no URB waits to be reaped, so libusb's poll sleeps until
// there is something to reap, and a closed master reads as a vanished device.

#include "gobject_ptr.hpp"

#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Zarel::Testing {

class Testbed;

struct DeviceOptions {
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x7A01;
    std::string serial = "ORVO-0001";
    // A vendor-specific interface 0 with bulk 0x81 IN and 0x01 OUT; otherwise a CDC
    // data interface with the same endpoints.
    bool timingShape = true;
    // The first configuration is active already (sysfs bConfigurationValue 1).
    bool configured = true;
    // A kernel driver holds interface 0: claims fail with EBUSY unless it is detached.
    bool kernelDriverBound = false;
    // wMaxPacketSize of both bulk endpoints: 512 runs at high speed, 64 at full speed.
    std::uint16_t packetSize = 512;
};

class EmulatedDevice {
    struct Token {};

public:
    struct State;

    // Adds the device to the testbed and announces it ("add").
    static std::unique_ptr<EmulatedDevice> Plug(Testbed& testbed, DeviceOptions options = {});
    EmulatedDevice(Token, Testbed& testbed, DeviceOptions options);
    ~EmulatedDevice();  // unplugs it if still plugged
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // Bus path as the kernel names it, for example "1-2".
    const std::string& BusPath() const { return busPath_; }
    const DeviceOptions& Options() const { return options_; }

    // Bytes the device sends on 0x81, in packets of the endpoint's size (the last one
    // short); pending reads take them in order.
    void Send(const std::string& bytes);
    // One packet as it is, even one longer than the endpoint allows. A read takes whole
    // packets until it is full or a short packet ends it; a packet longer than the room
    // left in the read ends it with an overflow, and the packet is lost, as on a real bus.
    void SendPacket(const std::string& packet);
    // The IN endpoint stalls once the packets sent before have been read: every read
    // fails with a stall until the host clears the halt.
    void Stall();
    int ClearHaltRequests() const;
    // From now on the host's clear-halt requests find the device gone (ENODEV), as
    // when it is pulled out between a stall and the host's clearing of it.
    void GoneAtClearHalt();
    // When false, OUT transfers stay pending until cancelled (a device that does not take data).
    void SetTakesWrites(bool takes);
    // Everything written to 0x01 so far.
    std::string Received() const;

    // Waits (up to `timeout`) until the device has received `bytes` bytes in total.
    bool WaitForReceived(std::size_t bytes, std::chrono::milliseconds timeout) const;
    // Waits until `count` IN transfers are pending on the device.
    bool WaitForPendingReads(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until no interface is claimed by any open file.
    bool WaitForNoClaims(std::chrono::milliseconds timeout) const;

    std::size_t PendingReads() const;
    int SetConfigurationRequests() const;
    int ClaimsHeld() const;
    int Detaches() const;
    int Reattaches() const;
    bool KernelDriverBound() const;

    // Ends every pending transfer with "no device", hangs up the node and sends "remove".
    void Unplug();

private:
    Testbed& testbed_;
    DeviceOptions options_;
    std::string busPath_;
    std::string sysPath_;
    std::filesystem::path nodePath_;
    std::shared_ptr<State> state_;
    bool plugged_ = false;
};

// One umockdev testbed for the whole test process: libusb's udev monitor is
// process-wide, so the testbed must exist before the first libusb_init and outlive
// every libusb context.
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;
    // The one testbed of the process (made by main before anything else).
    static Testbed& Instance();

    UMockdevTestbed* Raw() const { return testbed_.get(); }
    std::string RootDir() const { return root_; }
    // A new bus number and address for the next device.
    std::pair<int, int> NextAddress();
    // Keeps a device's emulation state as long as the testbed's handlers may use it.
    void Keep(std::shared_ptr<EmulatedDevice::State> state);

private:
    static Testbed* current_;
    std::vector<std::shared_ptr<EmulatedDevice::State>> states_;  // outlive the testbed below
    GObjectPtr<UMockdevTestbed> testbed_;
    std::string root_;
    int nextIndex_ = 0;
};

}  // namespace Zarel::Testing
