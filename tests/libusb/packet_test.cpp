// Packets of any size reach the host whole and in order, and an IN endpoint recovers
// from a stall: the connection's reading thread on the libusb backend, emulated usbfs.

#include "test_support.hpp"

#include <zarel/diagnostics.hpp>
#include <zarel/orvo_usb.hpp>

#include "support/recorder.hpp"
#include "usbio/backend.hpp"

#include <string>
#include <utility>
#include <vector>

namespace Zarel::Testing {
namespace {

using namespace Zarel;

// What a connection raised, and the diagnostics of the process.
class Received {
public:
    // The tests create this before Start(), so that nothing a connection raises is missed.
    explicit Received(OrvoUsb& manager) {
        manager.RawReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) { chunks_.Add(e.Data); });
        manager.LineReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) { lines_.Add(e.Data); });
        // There is one diagnostic handler for the process, so two of these objects at once would
        // take it from each other. The message is made into a string of its own because the tests
        // read it after the handler has returned.
        SetDiagnosticHandler([this](const Diagnostic& d) { diagnostics_.Add({d.Kind, std::string(d.Message)}); });
    }
    // The handler holds a pointer to this object and has to go before the recorders do.
    ~Received() { SetDiagnosticHandler({}); }
    // A copy would get no events, since the handlers point at the original, and its destructor
    // would remove the original's diagnostic handler.
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    bool WaitForLines(std::size_t count) { return lines_.WaitForSize(count); }
    std::string Raw() {
        std::string raw;
        for (const auto& chunk : chunks_.Entries()) raw += chunk;
        return raw;
    }
    std::vector<std::string> Chunks() { return chunks_.Entries(); }
    std::vector<std::string> Lines() { return lines_.Entries(); }
    std::vector<std::string> Messages(DiagnosticKind kind) {
        std::vector<std::string> messages;
        for (const auto& [k, message] : diagnostics_.Entries())
            if (k == kind) messages.push_back(message);
        return messages;
    }

private:
    Recorder chunks_;
    Recorder lines_;
    EventRecorder<std::pair<DiagnosticKind, std::string>> diagnostics_;
};

// Distinct, printable text of `length` bytes ending in a carriage return.
std::string Line(char first, std::size_t length) {
    // The length includes the carriage return: Line('a', 6) is "abcde" and the return, and
    // Line('A', 41) runs A to Z and on from A to N. Letters advance up to 25 places from `first`,
    // so a start such as 'k' stays printable only for short lines. Lengths 0 and 1 both give a
    // lone carriage return.
    std::string line;
    for (std::size_t i = 0; i + 1 < length; ++i) line += static_cast<char>(first + static_cast<char>(i % 26));
    return line + '\r';
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    // Text after the last carriage return is not a line yet and is left out; two returns in a row
    // give an empty line.
    for (std::size_t start = 0, end; (end = text.find('\r', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class LibusbPacketTest : public EmulatedUsbTest {
protected:
    // The process's backend keeps one libusb context across tests: wait until it no
    // longer lists the devices that earlier tests unplugged.
    void SetUp() override {
        ASSERT_TRUE(WaitUntil([] { return CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid)->Count() == 0; }));
    }
};

struct PacketCase {
    const char* name;
    // No packet in the cases below is longer than this; the longer one has a test of its own.
    std::uint16_t packetSize;
    // Each string is sent as one packet. A line may span several of them, so packets and expected
    // lines need not match in number.
    std::vector<std::string> packets;
};

// GoogleTest finds this by its name and argument type and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const PacketCase& c, std::ostream* out) { *out << c.name; }

class LongPacketTest : public LibusbPacketTest, public testing::WithParamInterface<PacketCase> {};

TEST_P(LongPacketTest, EveryByteArrivesInOrderInChunksOfAtMostSixteen) {
    const PacketCase& c = GetParam();
    EmulatedDevice& device = Plug({.packetSize = c.packetSize});
    OrvoUsb manager;
    Received received(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    std::string sent;
    for (const std::string& packet : c.packets) {
        device.SendPacket(packet);
        sent += packet;
    }
    // Taken from the joined text, not packet by packet: the run of four 64-byte packets holds a
    // single carriage return and so makes one line of 255 characters.
    const std::vector<std::string> lines = LinesOf(sent);
    ASSERT_TRUE(received.WaitForLines(lines.size())) << "raw so far: " << received.Raw().size() << " bytes";
    // Nothing is waited for after the last line, so this relies on raw data being raised before
    // the line it completes.
    EXPECT_EQ(received.Raw(), sent);
    EXPECT_EQ(received.Lines(), lines);
    for (const std::string& chunk : received.Chunks()) EXPECT_LE(chunk.size(), 16u);
    EXPECT_TRUE(received.Messages(DiagnosticKind::ReadOverflow).empty());
    manager.GetConnectedDevices().front()->Close();
}

// The sizes sit around the limits: 17 is one byte more than a chunk, 41 is no multiple of 16, and
// 64 and 512 fill a packet exactly. The names become part of the test names, where GoogleTest
// takes letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packets, LongPacketTest,
    testing::Values(PacketCase{"Short6Long41Short6", 64, {Line('a', 6), Line('A', 41), Line('k', 6)}},
                    PacketCase{"Of17", 64, {Line('a', 17)}},
                    PacketCase{"Of41", 64, {Line('A', 41)}},
                    PacketCase{"Of64", 64, {Line('a', 64)}},
                    // One line across full packets: each fills a read of its own.
                    PacketCase{"RunOfFullPackets", 64,
                               {std::string(64, 'x'), std::string(64, 'y'), std::string(64, 'z'), Line('a', 64)}},
                    PacketCase{"RunOfFullHighSpeedPackets", 512,
                               {std::string(512, 'x'), std::string(512, 'y'), Line('a', 512), Line('A', 17)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibusbPacketTest, APacketLongerThanTheEndpointAllowsIsReportedAndReadingGoesOn) {
    EmulatedDevice& device = Plug({.packetSize = 64});
    OrvoUsb manager;
    Received received(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    device.SendPacket(Line('a', 100));  // babble: no read of 64 bytes can take it
    device.SendPacket(Line('A', 10));
    // The overlong packet must yield no line at all, so the first line to arrive is the ten-byte
    // one sent after it.
    ASSERT_TRUE(received.WaitForLines(1));
    EXPECT_EQ(received.Lines(), LinesOf(Line('A', 10)));
    const auto overflows = received.Messages(DiagnosticKind::ReadOverflow);
    ASSERT_EQ(overflows.size(), 1u);
    EXPECT_NE(overflows[0].find(device.BusPath()), std::string::npos) << overflows[0];
    // The size in the message is that of the read, which follows the endpoint's packet size of 64,
    // not the 100 bytes sent.
    EXPECT_NE(overflows[0].find("64-byte"), std::string::npos) << overflows[0];
    manager.GetConnectedDevices().front()->Close();
}

TEST_F(LibusbPacketTest, AStalledEndpointHasItsHaltClearedAndDeliversWhatFollows) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    Received received(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    device.Send("before\r");
    device.Stall();
    device.Send("after\r");
    ASSERT_TRUE(received.WaitForLines(2)) << "halts cleared: " << device.ClearHaltRequests();
    EXPECT_EQ(received.Lines(), (std::vector<std::string>{"before", "after"}));
    // One stall takes one request; more would mean that the halt was cleared again without need.
    EXPECT_EQ(device.ClearHaltRequests(), 1);
    const auto stalls = received.Messages(DiagnosticKind::EndpointStalled);
    ASSERT_EQ(stalls.size(), 1u);
    // In 0x81 the top bit marks the IN direction and the rest is endpoint number 1.
    EXPECT_EQ(stalls[0], "The IN endpoint 0x81 of device " + device.BusPath() + " stalled; its halt was cleared.");
    manager.GetConnectedDevices().front()->Close();
}

// A stall whose halt cannot be cleared because the device went in between is the
// device gone: the connection ends, and no stall is reported.
TEST_F(LibusbPacketTest, AStallOnADeviceThatIsGoneIsReportedAsTheDeviceGone) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    Received received(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    device.Send("before\r");
    // Set before the stall: the device has to disappear at the moment the host asks to clear the
    // halt, not earlier.
    device.GoneAtClearHalt();
    device.Stall();
    ASSERT_TRUE(received.WaitForLines(1));
    // The connection ends on its reading thread, some time after the line arrived, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectedDevicesCount() == 0; }));
    // The request was made and failed, so the connection ended by way of the stall and not by an
    // ordinary read error.
    EXPECT_EQ(device.ClearHaltRequests(), 1);
    EXPECT_EQ(received.Messages(DiagnosticKind::EndpointStalled), std::vector<std::string>{});
}

}  // namespace
}  // namespace Zarel::Testing
