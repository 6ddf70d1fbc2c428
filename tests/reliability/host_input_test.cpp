// What the host hands to Send reaches the device byte for byte, whatever it holds, and
// neither the host's text nor the device's is ever taken as a format or a path.

#include <zarel/orvo_usb.hpp>

#include "support/sim_fixture.hpp"

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {
namespace {

using namespace std::string_literals;

// Every byte value, then a megabyte of pseudo-random bytes.
std::vector<std::string> Texts() {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    std::string megabyte(1 << 20, '\0');
    std::mt19937 random(20240601);
    for (auto& c : megabyte) c = static_cast<char>(random());
    return {"", "\0"s, "a\0b\0\0"s, "\x80\xff\xfe\x7f\xa0"s, everyByte, megabyte};
}

class HostInputTest : public SimBusTest {};

TEST_F(HostInputTest, AConnectionWritesExactlyTheBytesItIsGiven) {
    auto device = bus().Plug();
    OrvoUsb manager;
    manager.Start();
    auto connection = manager.GetConnectedDevices().at(0);
    const auto texts = Texts();
    for (const auto& text : texts) connection->Send(text);
    EXPECT_EQ(device->Writes(), texts);
    EXPECT_FALSE(connection->IsClosed());
}

TEST_F(HostInputTest, TheManagerAddsOnlyTheMissingCarriageReturn) {
    auto first = bus().Plug(), second = bus().Plug();
    OrvoUsb manager;
    manager.Start();
    std::vector<std::string> expected;
    for (const auto& text : Texts()) {
        manager.Send(text);
        expected.push_back(text + "\r");
    }
    manager.Send("ends\r"s);
    expected.push_back("ends\r");
    EXPECT_EQ(first->Writes(), expected);
    EXPECT_EQ(second->Writes(), expected);
}

// Conversions and path-like text, from the host and from the device: a format that was
// interpreted would read or write through garbage (the sanitizers catch that), and a path
// that was used would leave a file behind.
// A new folder of this test's own (made, not found: nobody else can have planted it).
class PrivateFolder {
public:
    PrivateFolder() {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("orvo-host-input-" + std::to_string(random()));
            if (std::filesystem::create_directory(path_)) return;
        }
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST_F(HostInputTest, TextIsNeverAFormatNorAPath) {
    const PrivateFolder folder;
    const auto path = folder.Path() / "probe";
    const std::vector<std::string> texts{"%s%s%s%n%n%x%p%99999999d", "%1$s%2$n", path.string(), "..\\..\\CON",
                                         "{}{0}{:>999999}"};
    auto device = bus().Plug();
    Recorder heard;
    OrvoUsb manager;
    manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) { heard.Add("line:" + e.Data); });
    manager.HeartbeatReceived.Add([&](OrvoUsb&, HeartbeatReceivedEventArgs& e) { heard.Add("heartbeat:" + e.Time); });
    manager.Start();
    auto connection = manager.GetConnectedDevices().at(0);

    std::vector<std::string> written;
    for (const auto& text : texts) {
        connection->Send(text);
        manager.Send(text);
        written.push_back(text);
        written.push_back(text + "\r");
    }
    EXPECT_EQ(device->Writes(), written);

    // A failed write prints its fixed line, not the text.
    device->FailNext(Sim::Operation::Write, UsbioStatusCode::IoError, static_cast<int>(texts.size()));
    ::testing::internal::CaptureStdout();
    for (const auto& text : texts) connection->Send(text);
    std::string expectedOutput;
    for (std::size_t i = 0; i < texts.size(); ++i) expectedOutput += "Writer->WriteSync failed.\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedOutput);

    for (const auto& text : texts) {
        for (std::size_t at = 0; at < text.size(); at += 16) device->QueueChunk(text.substr(at, 16));
        device->QueueChunk("\r");
        ASSERT_TRUE(heard.WaitFor("line:" + text)) << text;
    }
    device->QueueChunk("ORVO: %s%n\r");  // not a number: nothing at all
    device->QueueChunk("ORVO: 36000000\r");
    ASSERT_TRUE(heard.WaitFor("heartbeat:01:00:00.0"));
    EXPECT_EQ(heard.Size(), texts.size() + 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    connection->Close();
}

// Host threads may send to one device at the same time; each write must end cleanly, so
// that closing the connection afterwards returns.
TEST_F(HostInputTest, ConcurrentSendsToOneDeviceLeaveItClosable) {
    for (int round = 0; round < 20; ++round) {
        auto device = bus().Plug();
        OrvoUsb manager;
        manager.Start();
        auto connection = manager.GetConnectedDevices().at(0);
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < 500; ++i) connection->Send("x");
            });
        for (auto& t : senders) t.join();
        EXPECT_EQ(device->Writes().size(), 1500u);

        // On its own thread, so that a Close that hangs fails the test instead of the run.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        std::thread([connection, closed] {
            connection->Close();
            closed->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready)
            << "Close hangs after concurrent sends, round " << round;
        EXPECT_EQ(device->OpenHandleCount(), 0);
        bus().Reset();
    }
}

}  // namespace
}  // namespace Zarel::Testing
