/*
 * Drives a single device connection without a manager: a virtual device is plugged in,
 * OrvoUsbDevice::Create opens it and subscribes handlers before reading starts, and the recorder
 * notes what the reading thread raises. Queued chunks become raw events, then lines or heartbeats,
 * while Send goes the other way and is checked against the device's list of writes. The remaining
 * tests cover the end of a connection by Close, by an unplug or by both at once, and failures in
 * reads, writes, handlers and construction. Handles and configuration must be given back exactly
 * once each time.
 */
#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/exceptions.hpp"
#include "support/sim_fixture.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <future>
#include <thread>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;
using Sim::Operation;
using namespace std::string_literals;

// A connection that a test owns: closed, and its reading thread ended, when the test
// leaves the scope, also when an assertion returns early. Declared after everything that
// its handlers touch, so none of that is gone while the reading thread may still run.
class OwnedConnection {
public:
    explicit OwnedConnection(std::shared_ptr<OrvoUsbDevice> connection) : connection_(std::move(connection)) {}
    ~OwnedConnection() {
        try {
            // Close raises DeviceDisconnected on this thread, so a throwing handler would
            // otherwise throw out of a destructor and end the process.
            connection_->Close();
        } catch (...) {
            // a test's DeviceDisconnected handler that throws on purpose
        }
        // The connection stays alive as long as the reading thread holds it, so an expired weak
        // pointer shows that the thread has let go. The wrapper's own reference has to be dropped
        // first, or the wait could not succeed.
        const std::weak_ptr<OrvoUsbDevice> ended = connection_;
        connection_.reset();
        EXPECT_TRUE(WaitUntil([&] { return ended.expired(); })) << "the reading thread did not end";
    }
    // With two owners, each destructor would wait for the reference that the other still holds.
    // Connect can return one all the same, since a returned temporary is built in place.
    OwnedConnection(const OwnedConnection&) = delete;
    OwnedConnection& operator=(const OwnedConnection&) = delete;
    OrvoUsbDevice* operator->() const { return connection_.get(); }

private:
    std::shared_ptr<OrvoUsbDevice> connection_;
};

class OrvoUsbDeviceTest : public SimBusTest {
protected:
    // Connects the device at index 0 with the recorder subscribed before reading starts.
    static OwnedConnection Connect(Recorder& events) {
        auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
        // The callback runs inside Create, ahead of the first read, so not even the first chunk
        // can be missed.
        return OwnedConnection(OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid, [&](const auto& device) {
            device->RawReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs& e) { events.Add("raw:" + e.Data); });
            device->LineReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs& e) { events.Add("line:" + e.Data); });
            device->HeartbeatReceived.Add(
                [&](OrvoUsbDevice&, HeartbeatReceivedEventArgs& e) { events.Add("heartbeat:" + e.Time); });
            device->DeviceDisconnected.Add([&](OrvoUsbDevice& sender, DeviceChangedEventArgs& e) {
                EXPECT_EQ(&sender, e.Device.get());
                EXPECT_FALSE(e.Connected);
                events.Add("disconnected");
            });
        }));
    }
    // Checks at once, without waiting, so it suits only points where the release must already be
    // complete.
    static void ExpectReleased(const Sim::VirtualDevice& device) {
        EXPECT_EQ(device.OpenHandleCount(), 0);
        EXPECT_FALSE(device.IsConfigured());
    }
};

TEST_F(OrvoUsbDeviceTest, TurnsChunksIntoRawLineAndHeartbeatEvents) {
    auto device = bus().Plug();
    Recorder events;
    auto connection = Connect(events);
    EXPECT_EQ(device->OpenHandleCount(), 3);  // device object, writer, reader
    EXPECT_TRUE(device->IsConfigured());
    // A line may span chunks, and a chunk may hold several. "ORVO: 47109400" joined with "0" reads
    // 471094000, in ten-thousandths of a second: 47109.4 s is 13:05:09.4. The line feed after X is
    // dropped, so the next carriage return yields an empty line.
    for (auto chunk : {"AB", "C\r", "ORVO: 47109400", "0\rX\r\n", "\rbad"}) device->QueueChunk(chunk);
    // Raises its raw event only: neither "bad" nor the malformed "ORVO: 1a" comes out as a line or
    // a heartbeat.
    device->QueueChunk("ORVO: 1a\rO");
    // The O left from the previous chunk and this one come out as the line "OO" without waiting
    // for a carriage return.
    device->QueueChunk("O");
    ASSERT_TRUE(events.WaitForSize(12));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"raw:AB", "raw:C\r", "line:ABC", "raw:ORVO: 47109400",
                                                          "raw:0\rX\r\n", "heartbeat:13:05:09.4", "line:X",
                                                          "raw:\rbad", "line:", "raw:ORVO: 1a\rO", "raw:O",
                                                          "line:OO"}));
    connection->Close();
}

#if defined(__linux__)
// The pause after every read is 1 ms: the reading thread asks for no timer slack, which
// would otherwise let each pause run late (50 µs by default).
TEST_F(OrvoUsbDeviceTest, TheReadingThreadRunsWithoutTimerSlack) {
    auto device = bus().Plug();
    // Can be set once, which is why a single chunk is queued.
    std::promise<long> slack;
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    auto connection = OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid, [&](const auto& created) {
        created->RawReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs&) {
            // prctl answers for the calling thread, so the question has to be asked inside a
            // handler.
            slack.set_value(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));  // on the reading thread
        });
    });
    device->QueueChunk("x");
    auto result = slack.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // 1 ns is the smallest slack that can be set, because a value of 0 means going back to the
    // default.
    EXPECT_EQ(result.get(), 1);
    connection->Close();
}
#endif

struct ConstructionFailure {
    Operation operation;
    const char* message;
};

class ConstructionFailureTest : public OrvoUsbDeviceTest,
                                public ::testing::WithParamInterface<ConstructionFailure> {};

// Fails one step at a time, so each one proves that the steps before it are undone. When the
// reader cannot be bound, for example, the device is already open and configured and the writer
// bound.
TEST_P(ConstructionFailureTest, ThrowsItsMessageAndReleasesWhatItAcquired) {
    auto device = bus().Plug();
    device->FailNext(GetParam().operation, 0xE0001234);
    Recorder events;
    EXPECT_TRUE(ThrowsOrvoUsbException([&] { Connect(events); }, GetParam().message));
    ExpectReleased(*device);
    // Nothing was connected, so no disconnected event may appear either.
    EXPECT_EQ(events.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ConstructionFailureTest,
    ::testing::Values(ConstructionFailure{Operation::Open, "usbIo->Open() failed."},
                      ConstructionFailure{Operation::GetDeviceDescriptor, "usbIo->GetDeviceDescriptor() failed."},
                      ConstructionFailure{Operation::SetConfiguration, "Error on configuring device."},
                      ConstructionFailure{Operation::BindWriter, "writer->Bind() failed."},
                      ConstructionFailure{Operation::BindReader, "reader->Bind() failed."}),
    [](const auto& info) { return "Step" + std::to_string(static_cast<int>(info.param.operation)); });

TEST_F(OrvoUsbDeviceTest, ASecondConnectionFailsAndLeavesTheFirstWorking) {
    auto device = bus().Plug();
    Recorder first, second;
    auto connection = Connect(first);
    // The first connection holds the configuration, so the second fails at that step. Its clean-up
    // must give back its own handle but leave the configuration of the first alone, as the next
    // two checks confirm.
    EXPECT_TRUE(ThrowsOrvoUsbException([&] { Connect(second); }, "Error on configuring device."));
    EXPECT_TRUE(device->IsConfigured());
    EXPECT_EQ(device->OpenHandleCount(), 3);
    device->QueueChunk("still\r");
    EXPECT_TRUE(first.WaitFor("line:still"));
    connection->Send("cmd");
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"cmd"});
    connection->Close();
}

TEST_F(OrvoUsbDeviceTest, SendWritesExactlyTheBytesGiven) {
    auto device = bus().Plug();
    Recorder events;
    auto connection = Connect(events);
    connection->Send("abc");
    // Empty text is still one write, not a call that is skipped.
    connection->Send("");
    // The s suffix keeps the text's full length; as a plain C string it would end at the leading
    // zero byte.
    connection->Send("\0\xff\x7f\r"s);
    EXPECT_EQ(device->Writes(), (std::vector<std::string>{"abc", "", "\0\xff\x7f\r"s}));
    connection->Close();
}

TEST_F(OrvoUsbDeviceTest, AFailedWriteIsReportedOnTheConsoleAndTheConnectionStaysOpen) {
    auto device = bus().Plug();
    Recorder events;
    auto connection = Connect(events);
    // The stalled write must have failed by the time Send returns, because the captured output is
    // read right after it.
    device->SetWriteStalled(true);
    ::testing::internal::CaptureStdout();
    connection->Send("late");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Writer->WriteSync failed.\n");
    EXPECT_FALSE(connection->IsClosed());
    device->SetWriteStalled(false);
    connection->Send("ok");
    // "late" is missing: a failed write is neither kept nor tried again.
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"ok"});

    connection->Close();
    ::testing::internal::CaptureStdout();
    // Sending on a closed connection behaves like any failed write, with the same line and no
    // exception.
    connection->Send("closed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Writer->WriteSync failed.\n");
}

TEST_F(OrvoUsbDeviceTest, CloseReleasesOnceAndRaisesOnTheCallingThread) {
    auto device = bus().Plug();
    Recorder events;
    // Starts out equal to no thread, so the comparison also fails if the event is never raised.
    std::thread::id raisedOn;
    auto connection = Connect(events);
    connection->DeviceDisconnected.Add([&](OrvoUsbDevice&, DeviceChangedEventArgs&) { raisedOn = std::this_thread::get_id(); });
    connection->Dispose();
    EXPECT_EQ(raisedOn, std::this_thread::get_id());
    // Close and Dispose can be mixed and repeated; the first of them does the work and the later
    // ones raise nothing.
    connection->Close();
    connection->Dispose();
    EXPECT_EQ(events.Entries(), std::vector<std::string>{"disconnected"});
    EXPECT_TRUE(connection->IsClosed());
    ExpectReleased(*device);
}

TEST_F(OrvoUsbDeviceTest, CloseFromAHandlerOnTheReadingThread) {
    auto device = bus().Plug();
    Recorder events;
    auto connection = Connect(events);
    // Subscribed after the recorder, so "line:bye" is noted before the connection closes.
    connection->LineReceived.Add([](OrvoUsbDevice& sender, DataReceivedEventArgs&) { sender.Close(); });
    device->QueueChunk("bye\rnot seen\r");
    ASSERT_TRUE(events.WaitFor("disconnected"));
    // Closing takes effect within the chunk: its second line is complete but is no longer raised.
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"raw:bye\rnot seen\r", "line:bye", "disconnected"}));
    // Does not wait, so the handles must have been given back before the disconnected event was
    // raised.
    ExpectReleased(*device);
}

TEST_F(OrvoUsbDeviceTest, UnplugWithEitherGoneStatusClosesOnTheReadingThread) {
    for (UsbioStatus gone : {S::DeviceRemoved, S::DeviceGone}) {
        auto device = bus().Plug();
        Recorder events;
        const auto host = std::this_thread::get_id();
        auto connection = Connect(events);
        connection->DeviceDisconnected.Add([&](OrvoUsbDevice&, DeviceChangedEventArgs&) {
            events.Add(std::this_thread::get_id() == host ? "on host thread" : "on reading thread");
        });
        // Makes sure that a read is pending, so the unplug has to end a blocked read and not
        // merely fail the next one.
        ASSERT_TRUE(device->WaitForBlockedRead(kDeadline));
        bus().Unplug(device, gone);
        // Two entries, as both handlers run for the one event: first the recorder's, then the one
        // that tells the threads apart.
        ASSERT_TRUE(events.WaitForSize(2));
        EXPECT_TRUE(WaitUntil([&] { return device->OpenHandleCount() == 0; }));
        EXPECT_EQ(events.Entries(), (std::vector<std::string>{"disconnected", "on reading thread"}));
    }
}

TEST_F(OrvoUsbDeviceTest, OtherReadFailuresAreRetriedSilently) {
    auto device = bus().Plug();
    Recorder events;
    auto connection = Connect(events);
    // Twenty errors and a timeout come before the data. None of them may close the connection or
    // raise an event, unlike the two statuses for a device that is gone.
    for (int i = 0; i < 20; ++i) device->QueueReadStatus(0xE0001234);
    device->QueueReadStatus(S::Timeout);
    device->QueueChunk("A\r");
    ASSERT_TRUE(events.WaitFor("line:A"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"raw:A\r", "line:A"}));
    connection->Close();
}

TEST_F(OrvoUsbDeviceTest, FailingHandlersDoNotStopTheReadingThread) {
    auto device = bus().Plug();
    Recorder events;
    int laterHeartbeatSubscriber = 0;
    auto connection = Connect(events);
    // These run after the recorder's subscriptions; a throw ends that one raise only.
    connection->RawReceived.Add([](OrvoUsbDevice&, DataReceivedEventArgs&) { throw std::runtime_error("raw"); });
    // An int is not a std::exception, so the reading thread has to catch more than that type.
    connection->LineReceived.Add([](OrvoUsbDevice&, DataReceivedEventArgs&) { throw 42; });
    connection->HeartbeatReceived.Add([](OrvoUsbDevice&, HeartbeatReceivedEventArgs&) { throw std::bad_alloc(); });
    connection->HeartbeatReceived.Add([&](OrvoUsbDevice&, HeartbeatReceivedEventArgs&) { ++laterHeartbeatSubscriber; });
    connection->DeviceDisconnected.Add([](OrvoUsbDevice&, DeviceChangedEventArgs&) { throw std::runtime_error("gone"); });
    // One chunk leads through the raw, line and heartbeat handlers that throw, and "two" shows
    // that parsing goes on after each of them.
    device->QueueChunk("one\rORVO: 9\rtwo\r");
    ASSERT_TRUE(events.WaitFor("line:two"));
    bus().Unplug(device);
    ASSERT_TRUE(events.WaitFor("disconnected"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"raw:one\rORVO: 9\rtwo\r", "line:one",
                                                          "heartbeat:00:00:00.0", "line:two", "disconnected"}));
    // It was subscribed after the handler that throws, so the raise ended before reaching it.
    EXPECT_EQ(laterHeartbeatSubscriber, 0);
}

// Close, unplug and Send meet on three threads in each of 100 rounds. Whether Close or the unplug
// comes first decides which thread raises the event, but there must be one event and no handle
// left over.
TEST_F(OrvoUsbDeviceTest, CloseRacingUnplugReleasesExactlyOnce) {
    for (int round = 0; round < 100; ++round) {
        auto device = bus().Plug();
        Recorder events;
        auto connection = Connect(events);
        std::thread unplugger([&] { bus().Unplug(device, round % 2 ? S::DeviceGone : S::DeviceRemoved); });
        // The write may succeed or fail depending on timing, so its result is not checked; it must
        // only not disturb the closing.
        std::thread sender([&] { connection->Send("x"); });
        connection->Close();
        unplugger.join();
        sender.join();
        ASSERT_TRUE(events.WaitFor("disconnected"));
        // Polled, because the reading thread may still be finishing when the event has already
        // been seen.
        EXPECT_TRUE(WaitUntil([&] { return device->OpenHandleCount() == 0; }));
        EXPECT_EQ(events.Entries(), std::vector<std::string>{"disconnected"}) << "round " << round;
    }
}

}  // namespace
}  // namespace Zarel::Testing
