/*
 * Plays a USB device to libusb: umockdev passes the usbfs ioctls made on the device node to State,
 * which answers in the kernel's place. Bulk URBs wait in a pending queue until Pump can finish
 * them, then move to their client's completed queue, where a reap collects them. Test threads
 * queue input, set switches and read counters under the same mutex. They do not fill URBs
 * themselves: they make the node poll writable, so that libusb reaps and the handler does the
 * work. The node is a pty whose output is stopped and started for this.
 */
#include "emulated_device.hpp"

#include "gobject_ptr.hpp"

#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Zarel::Testing {

namespace {

// Tells libusb what this usbfs can do. Reaping after a disconnect is matched by HandleReap, which
// still hands out finished URBs once the device is unplugged.
constexpr unsigned DeviceCapabilities = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr const char* KernelDriverName = "orvo_serial";

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("emulated device: " + what); }

// Builds the device descriptor (18 bytes) followed by the configuration block (9 + 9 + 7 + 7 = 32
// bytes, the total given in its third byte). The same bytes serve the sysfs descriptors file and
// the control requests, so the two cannot disagree.
std::vector<std::uint8_t> Descriptors(const DeviceOptions& options) {
    // USB descriptors are little-endian: a packet size of 512 (0x0200) is stored as 0x00, 0x02.
    auto lo = [](unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); };
    auto hi = [](unsigned value) { return static_cast<std::uint8_t>(value >> 8); };
    // The interface class is the one thing in the descriptors that tells a timing device from
    // another one.
    std::uint8_t interfaceClass = options.timingShape ? 0xFF : 0x0A;
    return {
        // device
        18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(options.vendorId), hi(options.vendorId), lo(options.productId),
        hi(options.productId), 0x00, 0x01, 1, 2, 3, 1,
        // configuration 1, one interface
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        // interface 0
        9, 4, 0, 0, 2, interfaceClass, 0, 0, 0,
        // bulk IN 0x81 and bulk OUT 0x01
        7, 5, 0x81, 0x02, lo(options.packetSize), hi(options.packetSize), 0,
        7, 5, 0x01, 0x02, lo(options.packetSize), hi(options.packetSize), 0};
}

// Pads with zeros on the left: 2 with width 3 gives "002", 0x100 in hex with width 4 gives "0100".
// A longer number is not cut.
std::string Padded(unsigned value, int width, bool hex) {
    std::ostringstream text;
    text << (hex ? std::hex : std::dec) << std::setw(width) << std::setfill('0') << value;
    return text.str();
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) text += Padded(byte, 2, true);
    return text;
}

// A length byte, the type 3, then each character as UTF-16 with a zero high byte, so the text must
// be ASCII. "Orvo" takes 2 + 2 * 4 = 10 bytes. The length has to fit one byte, which allows 126
// characters.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
    std::vector<std::uint8_t> descriptor{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

// A sysfs attribute line; the kernel ends attribute values with a newline, and leaves
// an empty one (bConfigurationValue of an unconfigured device) empty.
std::string Attribute(const std::string& name, const std::string& value) {
    // The backslash and n are written out, since a real newline would end the record line;
    // umockdev turns them back into one. The last newline does end the line.
    return "A: " + name + "=" + value + (value.empty() ? "\n" : "\\n\n");
}

// Follows the pointer stored at offset and fetches length bytes from the client's memory. Changes
// to the copy go back when the ioctl completes. Null when the memory cannot be read, which the
// handlers report as EFAULT.
GObjectPtr<UMockdevIoctlData> Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GErrorOut error;
    return GObjectPtr<UMockdevIoctlData>(umockdev_ioctl_data_resolve(data, offset, length, error.Out()));
}

template <class T>
T& As(UMockdevIoctlData* data) {
    return *reinterpret_cast<T*>(data->data);
}

}  // namespace

// Everything the handler thread and the test threads share, under one mutex. URB
// memory is touched only inside the handler (it is a copy that umockdev syncs back).
struct EmulatedDevice::State {
    struct Urb {
        GObjectPtr<UMockdevIoctlData> urb;
        GObjectPtr<UMockdevIoctlData> buffer;
        UMockdevIoctlClient* client = nullptr;
        // The URB's address in the client's memory. A discard names its URB by this address alone.
        gulong address = 0;
        bool in = false;
        std::size_t filled = 0;  // IN: bytes of the packets taken so far
        // The view points into the block that urb holds, so it stays valid when the Urb itself is
        // moved between queues.
        usbdevfs_urb& View() { return As<usbdevfs_urb>(urb.get()); }
    };
    struct Packet {
        std::string bytes;
        bool stall = false;  // not data: the endpoint halts here
    };

    DeviceOptions options;
    std::filesystem::path sysDir;
    UniqueFd master;
    UniqueFd slave;  // our own open of the node's pty, to stop and start its output

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // In order of submission: Pump walks from the front, so earlier reads get earlier packets.
    std::deque<Urb> pending;
    std::map<UMockdevIoctlClient*, std::deque<Urb>> completed;  // one entry per open file
    // From interface number to the open file that claimed it. Having the client as value lets a
    // repeated claim by its holder pass and one by another file fail.
    std::map<unsigned, UMockdevIoctlClient*> claims;
    std::deque<Packet> input;
    bool halted = false;
    int clearHalts = 0;
    bool goneAtClearHalt = false;
    std::string received;
    bool takesWrites = true;
    bool unplugged = false;
    bool kernelDriver = false;
    bool detached = false;
    // What was last asked of the pty, so that UpdateOutput makes a system call only on a change. A
    // fresh pty has its output running, hence true.
    bool outputOn = true;
    int setConfigurations = 0;
    int detaches = 0;
    int reattaches = 0;

    // Moves pending URBs that can finish now to their client's completed queue.
    void Pump() {
        // An IN URB that took full packets but is not finished stays in place with its bytes, and
        // a later call goes on filling it. The unplug is tested first, so it ends reads and writes
        // alike, whatever input is still queued.
        for (auto it = pending.begin(); it != pending.end();) {
            usbdevfs_urb& view = it->View();
            bool done = true;
            if (unplugged) {
                view.status = -ENODEV;
                view.actual_length = 0;
            } else if (it->in && (halted || !input.empty())) {
                done = TakePackets(*it);
            } else if (!it->in && takesWrites) {
                received.append(reinterpret_cast<const char*>(it->buffer ? it->buffer->data : nullptr),
                                static_cast<std::size_t>(view.buffer_length));
                view.status = 0;
                view.actual_length = view.buffer_length;
            } else {
                done = false;
            }
            if (done) {
                completed[it->client].push_back(std::move(*it));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // Also wakes the tests waiting for a pending read, since HandleSubmit adds the URB just
        // before it calls this.
        changed.notify_all();
    }

    // Sets status and length and returns true, so that TakePackets can return its result directly.
    // For an OUT URB filled is still 0, so a discarded write reports no bytes.
    static bool End(Urb& urb, int status) {
        urb.View().status = status;
        urb.View().actual_length = static_cast<int>(urb.filled);
        return true;
    }

    // Whole packets into an IN URB, as a host controller fills it; true when it is done.
    bool TakePackets(Urb& urb) {
        if (halted) return End(urb, -EPIPE);
        const auto length = static_cast<std::size_t>(urb.View().buffer_length);
        while (!input.empty()) {
            Packet& packet = input.front();
            if (packet.stall) {
                // Data already taken is delivered first, as a success. The stall stays at the
                // front of the queue and fails the next read.
                if (urb.filled > 0) return End(urb, 0);
                input.pop_front();
                // Stays set until the client clears the halt on 0x81; until then each read ends
                // with -EPIPE, even if data is queued behind the stall.
                halted = true;
                return End(urb, -EPIPE);
            }
            // With 64-byte packets and a URB of 128 bytes, packets of 64 and 10 bytes end the
            // transfer at 74: the first is full and lets it go on, the second is short and ends
            // it. A packet of 20 bytes for a URB of 16 fills it, loses the other 4 and ends with
            // -EOVERFLOW.
            const std::size_t room = length - urb.filled;
            const std::size_t count = std::min(room, packet.bytes.size());
            // The guard matters for an empty packet or a URB of length 0, which has no buffer at
            // all.
            if (count > 0) std::memcpy(urb.buffer->data + urb.filled, packet.bytes.data(), count);
            urb.filled += count;
            const bool overflow = packet.bytes.size() > room;
            // Shorter than a full packet, an empty one included, means the end of the transfer.
            const bool shortPacket = packet.bytes.size() < options.packetSize;
            input.pop_front();
            if (overflow) return End(urb, -EOVERFLOW);
            if (shortPacket || urb.filled == length) return End(urb, 0);
        }
        return false;  // full packets so far: the transfer waits for more
    }

    void HandleClearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto data = Resolve(arg, 0, sizeof(unsigned));
        if (!data) return Complete(client, -1, EFAULT);
        if (unplugged) return Complete(client, -1, ENODEV);
        // Counted before the next test, so a request that finds the device gone is counted too.
        ++clearHalts;
        if (goneAtClearHalt) return Complete(client, -1, ENODEV);
        if (As<unsigned>(data.get()) == 0x81) halted = false;
        // Reads kept waiting by the halt can take the packets queued behind the stall now.
        Pump();
        Complete(client, 0, 0);
    }

    bool WouldComplete() const {
        for (const auto& [client, urbs] : completed)
            if (!urbs.empty()) return true;
        // Asks what Pump would do without doing it, because test threads call this as well and
        // must leave URB memory alone. It may say yes for a read that then needs more packets; the
        // reap uses up the input and the answer turns to no.
        return std::ranges::any_of(pending, [this](const Urb& urb) {
            return unplugged || (urb.in ? halted || !input.empty() : takesWrites);
        });
    }

    // The node polls writable exactly while libusb has something to reap.
    void UpdateOutput() {
        bool wanted = WouldComplete();
        // Nothing to do when the state is already right, or once the unplug has closed the
        // descriptor.
        if (wanted == outputOn || slave.Get() < 0) return;
        // A raw syscall: umockdev's preload would route an ioctl() on the node's pty back
        // to this very handler.
        syscall(SYS_ioctl, slave.Get(), TCXONC, wanted ? TCOON : TCOOFF);
        outputOn = wanted;
    }

    void Complete(UMockdevIoctlClient* client, long result, int error) {
        // Comes before the completion: the client runs on as soon as it has its answer and may
        // poll the node at once.
        UpdateOutput();
        umockdev_ioctl_client_complete(client, result, error);
    }

    void HandleSubmit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!urbData) return Complete(client, -1, EFAULT);
        if (unplugged) return Complete(client, -1, ENODEV);
        Urb urb;
        // Read before the move below leaves urbData empty.
        urb.address = urbData->client_addr;
        urb.client = client;
        urb.urb = std::move(urbData);
        usbdevfs_urb& view = urb.View();
        if (view.buffer_length > 0) {
            // The buffer is reached through the pointer inside the URB. A length of 0 has no
            // buffer to fetch, so the pointer is not followed.
            urb.buffer = Resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer),
                                 static_cast<std::size_t>(view.buffer_length));
            if (!urb.buffer) return Complete(client, -1, EFAULT);
        }
        if (view.type == USBDEVFS_URB_TYPE_CONTROL) {
            // Control requests are answered on the spot and go straight to the completed queue;
            // only bulk transfers wait for input or for the device to take them.
            AnswerControl(urb);
            completed[client].push_back(std::move(urb));
        } else if (view.type == USBDEVFS_URB_TYPE_BULK && (view.endpoint == 0x81 || view.endpoint == 0x01)) {
            urb.in = (view.endpoint & 0x80) != 0;
            pending.push_back(std::move(urb));
        } else {
            return Complete(client, -1, EINVAL);
        }
        // Input may have been queued before this read came, and a write can be taken at once, so
        // the URB may already be finished when the submission returns.
        Pump();
        Complete(client, 0, 0);
    }

    void AnswerControl(Urb& urb) {
        usbdevfs_urb& view = urb.View();
        view.actual_length = 0;
        // A stall is how a device refuses a control request. It stands for each early return below
        // and is replaced only when there is an answer.
        view.status = -EPIPE;
        if (!urb.buffer || view.buffer_length < 8) return;
        std::uint8_t* setup = urb.buffer->data;
        unsigned requestType = setup[0], request = setup[1];
        // The setup packet is little-endian. For the serial number value is 0x0303: type 3 in the
        // high byte, index 3 in the low one.
        unsigned value = setup[2] | (setup[3] << 8), length = setup[6] | (setup[7] << 8);
        if (requestType != 0x80 || request != 6) return;  // only GET_DESCRIPTOR
        std::vector<std::uint8_t> answer;
        unsigned type = value >> 8, index = value & 0xFF;
        if (type == 1) {
            answer = Descriptors(options);
            // Keeps just the device descriptor, the first 18 bytes of the block.
            answer.resize(18);
        } else if (type == 3) {
            // String 0 lists the languages, here the single one 0x0409, US English. The other
            // indexes match the bytes 1, 2, 3 in the device descriptor.
            if (index == 0) answer = {4, 3, 0x09, 0x04};
            else if (index == 1) answer = StringDescriptor("Orvo");
            else if (index == 2) answer = StringDescriptor("Orvo timing device");
            else if (index == 3) answer = StringDescriptor(options.serial);
        }
        if (answer.empty()) return;
        // The shortest of three: the answer, the length asked for, and the room after the 8 setup
        // bytes. Asking 255 bytes for "Orvo" gives 10.
        std::size_t count = std::min<std::size_t>({answer.size(), length, static_cast<std::size_t>(view.buffer_length - 8)});
        std::memcpy(setup + 8, answer.data(), count);
        view.actual_length = static_cast<int>(count);
        view.status = 0;
    }

    void HandleDiscard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        gulong address = 0;
        // For this ioctl the argument is itself the URB's address, not a pointer to one, so it is
        // copied as it is and not resolved.
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
        auto found = std::ranges::find_if(pending, [&](const Urb& urb) {
            return urb.client == client && urb.address == address;
        });
        // A URB that has finished is no longer pending, and the discard fails with EINVAL; the
        // client finds it by reaping. The client is compared too, as two processes may use the
        // same address.
        if (found == pending.end()) return Complete(client, -1, EINVAL);
        // Bytes already received are kept in the length, so a read cut off halfway still reports
        // them. The URB must be reaped like any other.
        End(*found, -ENOENT);
        completed[client].push_back(std::move(*found));
        pending.erase(found);
        changed.notify_all();
        Complete(client, 0, 0);
    }

    void HandleReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Input queued by a test since the last request is put into the URBs here, on the
        // handler's side.
        Pump();
        auto& done = completed[client];
        // Finished URBs are handed out first, even after an unplug. Only an empty queue gives
        // ENODEV or, while the device is there, EAGAIN.
        if (done.empty()) return Complete(client, -1, unplugged ? ENODEV : EAGAIN);
        auto slot = Resolve(arg, 0, sizeof(void*));
        if (!slot) return Complete(client, -1, EFAULT);
        Urb urb = std::move(done.front());
        done.pop_front();
        // Gives the client the address of its own URB; the filled copies of URB and buffer are
        // synced back with the completion.
        umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb.get());
        Complete(client, 0, 0);
    }

    bool ClaimedByOther(unsigned interface, UMockdevIoctlClient* client) const {
        auto found = claims.find(interface);
        return found != claims.end() && found->second != client;
    }

    void HandleClaim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool disconnectClaim) {
        // The two claim ioctls pass different structures, and fetching the larger one for a plain
        // claim would read past the client's number.
        auto data = Resolve(arg, 0, disconnectClaim ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned));
        if (!data) return Complete(client, -1, EFAULT);
        if (unplugged) return Complete(client, -1, ENODEV);
        unsigned interface = disconnectClaim ? As<usbdevfs_disconnect_claim>(data.get()).interface
                                             : As<unsigned>(data.get());
        if (interface != 0) return Complete(client, -1, ENOENT);
        if (ClaimedByOther(interface, client)) return Complete(client, -1, EBUSY);
        if (kernelDriver) {
            const auto& request = As<usbdevfs_disconnect_claim>(data.get());
            // disconnectClaim is tested first because for a plain claim the data is too short to
            // hold flags or a driver name. A request that spares "usbfs" detaches the driver bound
            // here, as the names differ; one that spares "orvo_serial" gets EBUSY.
            bool detach = disconnectClaim && (request.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) &&
                          std::strcmp(request.driver, KernelDriverName) != 0;
            if (!detach) return Complete(client, -1, EBUSY);
            kernelDriver = false;
            detached = true;
            ++detaches;
        }
        claims[interface] = client;
        changed.notify_all();
        Complete(client, 0, 0);
    }

    void HandleRelease(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto data = Resolve(arg, 0, sizeof(unsigned));
        if (!data) return Complete(client, -1, EFAULT);
        auto found = claims.find(As<unsigned>(data.get()));
        // An interface can be released by the file that claimed it and no other.
        if (found == claims.end() || found->second != client) return Complete(client, -1, EINVAL);
        claims.erase(found);
        changed.notify_all();
        Complete(client, 0, 0);
    }

    void HandleDriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto data = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (!data) return Complete(client, -1, EFAULT);
        int code = As<usbdevfs_ioctl>(data.get()).ioctl_code;
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            if (!kernelDriver) return Complete(client, -1, ENODATA);
            kernelDriver = false;
            detached = true;
            ++detaches;
        } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
            // Reattaches only what was detached here, and not while an interface is claimed; a
            // client has to release first.
            if (!detached || !claims.empty()) return Complete(client, -1, ENODATA);
            kernelDriver = true;
            detached = false;
            ++reattaches;
        } else {
            return Complete(client, -1, ENOTTY);
        }
        changed.notify_all();
        Complete(client, 0, 0);
    }

    void HandleGetDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!data) return Complete(client, -1, EFAULT);
        if (!kernelDriver) return Complete(client, -1, ENODATA);
        auto& request = As<usbdevfs_getdriver>(data.get());
        std::snprintf(request.driver, sizeof request.driver, "%s", KernelDriverName);
        Complete(client, 0, 0);
    }

    void HandleSetConfiguration(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto data = Resolve(arg, 0, sizeof(unsigned));
        if (!data) return Complete(client, -1, EFAULT);
        // A configuration change is refused while a driver or a client holds the interface, so a
        // client must select before it claims.
        if (!claims.empty() || kernelDriver) return Complete(client, -1, EBUSY);
        ++setConfigurations;
        // Written to the testbed's sysfs, where a later look at the active configuration finds the
        // new value.
        std::ofstream(sysDir / "bConfigurationValue") << As<unsigned>(data.get()) << '\n';
        changed.notify_all();
        Complete(client, 0, 0);
    }

    void Handle(UMockdevIoctlClient* client) {
        // Held for the whole request. The mutex is not recursive, so none of the functions called
        // from here may lock it again.
        std::lock_guard lock(mutex);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        gulong request = umockdev_ioctl_client_get_request(client);
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                auto data = Resolve(arg, 0, sizeof(std::uint32_t));
                if (!data) return Complete(client, -1, EFAULT);
                As<std::uint32_t>(data.get()) = DeviceCapabilities;
                return Complete(client, 0, 0);
            }
            case USBDEVFS_SUBMITURB: return HandleSubmit(client, arg);
            case USBDEVFS_DISCARDURB: return HandleDiscard(client, arg);
            case USBDEVFS_REAPURBNDELAY: return HandleReap(client, arg);
            case USBDEVFS_CLAIMINTERFACE: return HandleClaim(client, arg, false);
            case USBDEVFS_DISCONNECT_CLAIM: return HandleClaim(client, arg, true);
            case USBDEVFS_RELEASEINTERFACE: return HandleRelease(client, arg);
            case USBDEVFS_IOCTL: return HandleDriverIoctl(client, arg);
            case USBDEVFS_GETDRIVER: return HandleGetDriver(client, arg);
            case USBDEVFS_SETCONFIGURATION: return HandleSetConfiguration(client, arg);
            case USBDEVFS_CLEAR_HALT: return HandleClearHalt(client, arg);
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_RESETEP:
            // Accepted without any effect as long as the device is plugged in.
            case USBDEVFS_RESET: return Complete(client, unplugged ? -1 : 0, unplugged ? ENODEV : 0);
            default: return Complete(client, -1, ENOTTY);
        }
    }

    // The open file went away: the kernel drops its claims and URBs.
    void Forget(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex);
        std::erase_if(pending, [client](const Urb& urb) { return urb.client == client; });
        completed.erase(client);
        std::erase_if(claims, [client](const auto& claim) { return claim.second == client; });
        changed.notify_all();
        // The closed file may have been the only one with something to reap, so the output may
        // have to stop.
        UpdateOutput();
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<State*>(self)->Handle(client);
        return TRUE;
    }

    static void OnClientGone(gpointer self, GObject* client) {
        // The client is being destroyed: its address serves as a key for the queues and claims and
        // is not followed.
        static_cast<State*>(self)->Forget(reinterpret_cast<UMockdevIoctlClient*>(client));
    }

    static void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* state = static_cast<State*>(self);
        {
            std::lock_guard lock(state->mutex);
            // Makes the empty queue that stands for this open file.
            state->completed[client];
        }
        // "client-vanished" does not fire in this umockdev; the client's finalisation does.
        g_object_weak_ref(G_OBJECT(client), &State::OnClientGone, self);
    }
};

// Closes the old descriptor before taking the new one; a negative value means there is none.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

Testbed* Testbed::current_ = nullptr;

Testbed& Testbed::Instance() {
    if (!current_) throw std::logic_error("the umockdev testbed was not created");
    return *current_;
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {
    GCharPtr root(umockdev_testbed_get_root_dir(testbed_.get()));
    root_ = root.get();
    current_ = this;
}

Testbed::~Testbed() { current_ = nullptr; }

// Up to 100 devices on a bus, addresses from 2, since 1 belongs to the root hub. Index 0 gives bus
// 1, address 2; index 99 gives address 101; index 100 gives bus 2, address 2.
std::pair<int, int> Testbed::NextAddress() {
    int index = nextIndex_++;
    return {1 + index / 100, 2 + index % 100};
}

void Testbed::Keep(std::shared_ptr<EmulatedDevice::State> state) { states_.push_back(std::move(state)); }

std::unique_ptr<EmulatedDevice> EmulatedDevice::Plug(Testbed& testbed, DeviceOptions options) {
    return std::make_unique<EmulatedDevice>(Token{}, testbed, std::move(options));
}

EmulatedDevice::EmulatedDevice(Token, Testbed& testbed, DeviceOptions options)
    : testbed_(testbed), options_(std::move(options)), state_(std::make_shared<State>()) {
    auto [bus, address] = testbed.NextAddress();
    // The first device is at bus 1, address 2, so its port is 1, its path "1-1" and its node
    // /dev/bus/usb/001/002.
    int port = address - 1;
    busPath_ = std::to_string(bus) + "-" + std::to_string(port);
    sysPath_ = "/sys/devices/platform/orvo-hcd/usb" + std::to_string(bus) + "/" + busPath_;
    const std::string node = "/dev/bus/usb/" + Padded(static_cast<unsigned>(bus), 3, false) + "/" +
                             Padded(static_cast<unsigned>(address), 3, false);

    State& state = *state_;
    state.options = options_;
    state.kernelDriver = options_.kernelDriverBound;
    state.sysDir = testbed.RootDir() + sysPath_;

    state.master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    int master = state.master.Get();
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("no pty");
    std::string slaveName = ptsname(master);
    state.slave.Reset(open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (state.slave.Get() < 0) Fail("cannot open " + slaveName);
    state.UpdateOutput();  // nothing to reap yet: output stopped

    nodePath_ = testbed.RootDir() + node;
    std::filesystem::create_directories(nodePath_.parent_path());
    // The usbfs node is a link to the pty, so whoever opens the node polls the pty.
    std::filesystem::create_symlink(slaveName, nodePath_);

    GObjectPtr<UMockdevIoctlBase> handler(static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr)));
    // The signals carry a plain pointer to State, which does not keep it alive; the testbed takes
    // a share in it below, so late signals still find it when this object is gone.
    g_signal_connect(handler.get(), "handle-ioctl", G_CALLBACK(&State::OnIoctl), state_.get());
    g_signal_connect(handler.get(), "client-connected", G_CALLBACK(&State::OnClientConnected), state_.get());
    GErrorOut error;
    if (!umockdev_testbed_attach_ioctl(testbed.Raw(), node.c_str(), handler.get(), error.Out())) {
        GErrorPtr failure = error.Take();
        Fail(std::string("attach_ioctl: ") + (failure ? failure->message : "?"));
    }
    testbed.Keep(state_);

    auto hex4 = [](unsigned value) { return Padded(value, 4, true); };
    std::string busText = Padded(static_cast<unsigned>(bus), 3, false);
    std::string addressText = Padded(static_cast<unsigned>(address), 3, false);
    // The record goes in last, when node and ioctl handler are ready, because the device can be
    // found and opened from then on. The path line leaves off the leading "/sys" (4 characters).
    std::string record = "P: " + sysPath_.substr(4) + "\n" +
                         "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
                         "E: DEVNAME=" + node.c_str() + "\n" +
                         "E: BUSNUM=" + busText + "\nE: DEVNUM=" + addressText + "\n" +
                         "E: PRODUCT=" + hex4(options_.vendorId) + "/" + hex4(options_.productId) + "/100\n" +
                         Attribute("busnum", std::to_string(bus)) + Attribute("devnum", std::to_string(address)) +
                         Attribute("devpath", std::to_string(port)) + Attribute("idVendor", hex4(options_.vendorId)) +
                         Attribute("idProduct", hex4(options_.productId)) + Attribute("speed", options_.packetSize <= 64 ? "12" : "480") +
                         Attribute("bNumConfigurations", "1") +
                         Attribute("bConfigurationValue", options_.configured ? "1" : "") +
                         Attribute("serial", options_.serial) +
                         "H: descriptors=" + Hex(Descriptors(options_)) + "\n";
    if (!umockdev_testbed_add_from_string(testbed.Raw(), record.c_str(), error.Out())) {
        GErrorPtr failure = error.Take();
        Fail(std::string("add_from_string: ") + (failure ? failure->message : "?"));
    }
    plugged_ = true;
}

EmulatedDevice::~EmulatedDevice() { Unplug(); }

void EmulatedDevice::Unplug() {
    // Lets a test unplug by hand and the destructor call this again without effect.
    if (!plugged_) return;
    plugged_ = false;
    // The node goes first, as devtmpfs drops it: a freed pty number may soon belong to
    // someone else.
    std::error_code ignored;
    std::filesystem::remove(nodePath_, ignored);
    {
        std::lock_guard lock(state_->mutex);
        // Pending URBs now count as finishable, so the output starts and libusb comes to collect
        // them with -ENODEV.
        state_->unplugged = true;
        state_->UpdateOutput();
        state_->changed.notify_all();
    }
    // A hung-up pty polls POLLERR, as the node of a vanished device does.
    state_->master.Reset();
    {
        std::lock_guard lock(state_->mutex);
        // Under the lock, because the handler thread reads this descriptor in UpdateOutput and
        // must not use a number that was closed in between.
        state_->slave.Reset();
    }
    // The event is sent while the sysfs entry still exists, and the entry is removed after it.
    umockdev_testbed_uevent(testbed_.Raw(), sysPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_.Raw(), sysPath_.c_str());
}

void EmulatedDevice::Send(const std::string& bytes) {
    std::lock_guard lock(state_->mutex);
    const std::size_t size = options_.packetSize;
    // Cuts the bytes as a device would: 130 bytes with a packet size of 64 become 64, 64 and 2.
    // When the size divides evenly no empty packet is added, so a larger read goes on waiting.
    for (std::size_t start = 0; start < bytes.size(); start += size) state_->input.push_back({bytes.substr(start, size)});
    state_->UpdateOutput();
}

void EmulatedDevice::SendPacket(const std::string& packet) {
    std::lock_guard lock(state_->mutex);
    // Queued whole, whatever its size: an empty packet ends a transfer, and one larger than the
    // room left in the URB makes it overflow.
    state_->input.push_back({packet});
    state_->UpdateOutput();
}

void EmulatedDevice::Stall() {
    std::lock_guard lock(state_->mutex);
    // Takes its place in the queue behind earlier data, so that data is read before the endpoint
    // halts.
    state_->input.push_back({"", true});
    state_->UpdateOutput();
}

void EmulatedDevice::GoneAtClearHalt() {
    std::lock_guard lock(state_->mutex);
    state_->goneAtClearHalt = true;
}

int EmulatedDevice::ClearHaltRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->clearHalts;
}

void EmulatedDevice::SetTakesWrites(bool takes) {
    std::lock_guard lock(state_->mutex);
    state_->takesWrites = takes;
    // Writes held back are not taken here. The node turns writable, and the client's next reap
    // completes them.
    state_->UpdateOutput();
}

std::string EmulatedDevice::Received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool EmulatedDevice::WaitForReceived(std::size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Pump notifies after it has added to received, so no write is missed. False when the time
    // runs out first.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= bytes; });
}

bool EmulatedDevice::WaitForPendingReads(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        // Counts reads of all clients, partly filled ones too; writes held back are left out.
        return static_cast<std::size_t>(std::ranges::count_if(state_->pending, [](const State::Urb& urb) {
                   return urb.in;
               })) >= count;
    });
}

bool EmulatedDevice::WaitForNoClaims(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->claims.empty(); });
}

std::size_t EmulatedDevice::PendingReads() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(state_->pending, [](const State::Urb& urb) { return urb.in; }));
}

int EmulatedDevice::SetConfigurationRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->setConfigurations;
}

int EmulatedDevice::ClaimsHeld() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->claims.size());
}

int EmulatedDevice::Detaches() const {
    std::lock_guard lock(state_->mutex);
    return state_->detaches;
}

int EmulatedDevice::Reattaches() const {
    std::lock_guard lock(state_->mutex);
    return state_->reattaches;
}

bool EmulatedDevice::KernelDriverBound() const {
    std::lock_guard lock(state_->mutex);
    return state_->kernelDriver;
}

}  // namespace Zarel::Testing
