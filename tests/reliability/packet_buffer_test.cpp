// The whole-packet reading that the device backends share, and what they report about
// an endpoint's troubles, without a device.

#include "usbio/packet_buffer.hpp"
#include "usbio/read_trouble.hpp"

#include <zarel/diagnostics.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace Zarel::usbio {
namespace {

namespace S = UsbioStatusCode;

// A device endpoint that hands out queued packets, one per transfer.
struct FakeEndpoint {
    // The status defaults to Success, so a test may list the bytes alone, as in {first}, and names
    // a status only where the transfer is to fail.
    struct Result {
        std::string bytes;
        UsbioStatus status = S::Success;
    };
    std::deque<Result> results;
    std::vector<std::size_t> requested;  // the length of each transfer

    // Takes the front result without checking for one: a test must queue a result for each
    // transfer it expects, since front() on an empty deque is undefined.
    UsbioStatus operator()(std::span<std::uint8_t> into, std::uint32_t& got) {
        requested.push_back(into.size());
        Result result = results.front();
        results.pop_front();
        // Bytes beyond the buffer are dropped with the popped result, not kept for the next
        // transfer.
        got = static_cast<std::uint32_t>(std::min(into.size(), result.bytes.size()));
        std::copy_n(result.bytes.begin(), got, into.begin());
        // The bytes are handed over whatever the status is, so a test can pair data with a
        // failure.
        return result.status;
    }
};

// Makes one Read with a buffer of the given size and returns only the bytes reported as
// transferred; the status comes back through the reference.
std::string ReadOnce(PacketBuffer& packets, FakeEndpoint& endpoint, std::size_t size, UsbioStatus& status) {
    std::vector<std::uint8_t> buffer(size);
    std::uint32_t transferred = 0;
    // std::ref keeps the queue and the record of lengths in the test's own endpoint, where they
    // carry over from one read to the next.
    status = packets.Read(buffer, transferred, std::ref(endpoint));
    return std::string(buffer.begin(), buffer.begin() + transferred);
}

TEST(PacketBufferTest, ShortReadsAreServedFromWholePacketsInOrder) {
    PacketBuffer packets;
    packets.SetPacketSize(64);
    FakeEndpoint endpoint;
    const std::string first(41, 'a'), second = "xyz\r";
    endpoint.results = {{first}, {second}};
    std::string joined;
    UsbioStatus status = S::BackendFailure;
    // The four reads return 16, 16 and 9 bytes of the 41-byte packet, then the 4 bytes of the
    // second: the 9 are not topped up from the next packet.
    for (int i = 0; i < 4; ++i) {
        const std::string chunk = ReadOnce(packets, endpoint, 16, status);
        EXPECT_EQ(status, S::Success);
        EXPECT_LE(chunk.size(), 16u);
        joined += chunk;
    }
    EXPECT_EQ(joined, first + second);
    // One transfer per packet, each as long as a packet; the 16-byte reads took three
    // serves of the first.
    EXPECT_EQ(endpoint.requested, (std::vector<std::size_t>{64, 64}));
    EXPECT_EQ(packets.Buffered(), 0u);
}

TEST(PacketBufferTest, AReadOfWholePacketsGoesStraightToTheCaller) {
    PacketBuffer packets;
    packets.SetPacketSize(64);
    FakeEndpoint endpoint;
    // Room for 150 bytes holds two whole packets, so one transfer of 2 x 64 = 128 is asked for and
    // the last 22 bytes stay unused.
    endpoint.results = {{std::string(100, 'q')}};
    UsbioStatus status = S::BackendFailure;
    EXPECT_EQ(ReadOnce(packets, endpoint, 150, status), std::string(100, 'q'));
    EXPECT_EQ(endpoint.requested, (std::vector<std::size_t>{128}));
}

TEST(PacketBufferTest, StatusesPassAndAnOverflowDeliversNothing) {
    PacketBuffer packets;
    packets.SetPacketSize(0);  // an endpoint that tells no size
    EXPECT_EQ(packets.PacketSize(), PacketBuffer::kDefaultPacketSize);
    FakeEndpoint endpoint;
    // The overflow carries 64 bytes on purpose: Read must report none of them and keep none, or
    // the next read would return them instead of "late".
    endpoint.results = {{"", S::PipeStalled}, {std::string(64, 'o'), S::Overflow}, {"late", S::Timeout}};
    UsbioStatus status = S::Success;
    EXPECT_EQ(ReadOnce(packets, endpoint, 16, status), "");
    EXPECT_EQ(status, S::PipeStalled);
    EXPECT_EQ(ReadOnce(packets, endpoint, 16, status), "");
    EXPECT_EQ(status, S::Overflow);
    EXPECT_EQ(packets.Buffered(), 0u);
    EXPECT_EQ(ReadOnce(packets, endpoint, 16, status), "late");  // data taken with the time-out
    EXPECT_EQ(status, S::Timeout);
}

TEST(RepeatTallyTest, ReportsTheFirstAndThenEachPowerOfTen) {
    RepeatTally tally;
    std::vector<std::uint64_t> reported;
    for (int i = 0; i < 1000; ++i)
        if (tally.Count()) reported.push_back(tally.Total());
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 10, 100, 1000}));
    // End() returns the length of the run and resets the tally, so the next Count() is a first one
    // again and returns true.
    EXPECT_EQ(tally.End(), 1000u);
    EXPECT_TRUE(tally.Count()) << "a new run is reported from its start";
}

class ReadTroubleTest : public testing::Test {
protected:
    ReadTroubleTest() {
        SetDiagnosticHandler([this](const Diagnostic& d) { reports.push_back({d.Kind, std::string(d.Message)}); });
    }
    // The handler captures this, so it is taken out before reports is destroyed; a later
    // diagnostic would otherwise write into a dead vector.
    ~ReadTroubleTest() override { SetDiagnosticHandler({}); }
    std::vector<std::pair<DiagnosticKind, std::string>> reports;
};

TEST_F(ReadTroubleTest, AStallIsReportedFirstThenCountedUntilTheEndpointSendsAgain) {
    ReadTrouble trouble("1-2", 0x81);
    trouble.Delivered();
    // Of these 12 stalls only the 1st and the 10th are reported; the delivery that follows ends
    // the run and reports the total of 12.
    for (int i = 0; i < 12; ++i) trouble.Stalled(true);
    trouble.Delivered();
    trouble.Stalled(false);
    trouble.Delivered();  // one stall: its report said all
    const auto K = DiagnosticKind::EndpointStalled;
    EXPECT_EQ(reports, (std::vector<std::pair<DiagnosticKind, std::string>>{
                           {K, "The IN endpoint 0x81 of device 1-2 stalled; its halt was cleared."},
                           {K, "The IN endpoint 0x81 of device 1-2 stalled 10 times in a row; its halt is cleared each time."},
                           {K, "The IN endpoint 0x81 of device 1-2 sends again after 12 stalls."},
                           {K, "The IN endpoint 0x81 of device 1-2 stalled; clearing its halt failed."}}));
}

// Unlike stalls, a delivery in between neither resets the count nor reports anything: ten
// overflows, each followed by one, still give reports at the 1st and the 10th.
TEST_F(ReadTroubleTest, OverflowsAreCountedOverTheLifeOfThePipe) {
    ReadTrouble trouble("1-2", 0x81);
    for (int i = 0; i < 10; ++i) {
        trouble.Overflowed(64);
        trouble.Delivered();
    }
    const auto K = DiagnosticKind::ReadOverflow;
    EXPECT_EQ(reports, (std::vector<std::pair<DiagnosticKind, std::string>>{
                           {K, "The IN endpoint 0x81 of device 1-2 sent a packet longer than its 64-byte packet size; "
                               "the packet was lost."},
                           {K, "The IN endpoint 0x81 of device 1-2 sent a packet longer than its 64-byte packet size; "
                               "the packet was lost (10 such packets so far)."}}));
}

}  // namespace
}  // namespace Zarel::usbio
