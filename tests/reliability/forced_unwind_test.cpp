// Host code that ends the thread it runs on from inside the library: pthread_exit() in a
// handler, or a handler cancelled at a cancellation point (pthread_cancel), as an
// interpreter does to the threads that call into it while it finalizes. The thread
// unwinds through the library's frames: the library must let it (a catch that swallows
// it aborts the process) and clean up on the way, so that the manager afterwards still
// disposes, starts again, connects devices and is destroyed. POSIX threads only.

#include <zarel/diagnostics.hpp>
#include <zarel/orvo_usb.hpp>
#include <zarel/orvousb.h>
#include <zarel/synchronize_invoke.hpp>

#include "support/sim_fixture.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

namespace Zarel::Testing {
namespace {

using DevicePtr = std::shared_ptr<Sim::VirtualDevice>;

enum class Ending { Exit, Cancel };

// A thread cancelled inside a sanitizer's interceptor (nanosleep here) unwinds past the
// sanitizer's bookkeeping: ASan then finds its stack still poisoned, TSan misses the
// locks it takes on the way. Those builds check the exits only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizersFollowCancellation = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizersFollowCancellation = false;
#else
constexpr bool kSanitizersFollowCancellation = true;
#endif
#else
constexpr bool kSanitizersFollowCancellation = true;
#endif

// Ends the first thread that calls EndThisThread(), unless it is the one that made it
// (the test's); later calls return at once.
class ThreadEnder {
public:
    explicit ThreadEnder(Ending how) : how_(how) {}

    void EndThisThread() {
        if (std::this_thread::get_id() == spared_ || used_.exchange(true)) return;
        if (how_ == Ending::Exit) {
            reached_ = true;
            pthread_exit(nullptr);
        }
        victim_ = pthread_self();
        reached_ = true;
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nanosleep: a cancellation point
    }

    // Waits until a thread has reached EndThisThread(), and cancels it if that is the way.
    bool WaitAndEnd() {
        if (!WaitUntil([&] { return reached_.load(); })) return false;
        if (how_ == Ending::Cancel) pthread_cancel(victim_);
        return true;
    }

private:
    const Ending how_;
    const std::thread::id spared_ = std::this_thread::get_id();
    std::atomic<bool> used_{false};
    std::atomic<bool> reached_{false};
    pthread_t victim_{};
};

DevicePtr Plug(const char* serial) {
    Sim::VirtualDeviceOptions options;
    options.SerialNumber = serial;
    return Sim::SimulatedBus::Instance().Plug(options);
}

// The manager after a thread that served it has ended: it disposes, starts again (a new
// hot-plug thread, should the old one be the one that ended), connects a device plugged
// in then, shuts down (which waits for every reading thread, the ended one too) and is
// destroyed (which waits for every raise in flight: the ended one must have left).
void ExpectTheManagerGoesOn(std::unique_ptr<OrvoUsb>& manager) {
    manager->Dispose();
    manager->Start();
    auto fresh = Plug("fresh");
    EXPECT_TRUE(WaitUntil([&] { return fresh->IsConfigured(); })) << "a device plugged in afterwards is not connected";
    manager->Shutdown();
    manager.reset();
}

// Each event of the manager, raised on the library's thread for it, and what raises it.
struct EventCase {
    const char* name;
    void (*subscribe)(OrvoUsb&, ThreadEnder&);
    void (*raise)(const DevicePtr& connected);
};

template <class Args>
auto EndingHandler(ThreadEnder& ender) {
    return [&ender](OrvoUsb&, Args&) { ender.EndThisThread(); };
}

const EventCase kEvents[] = {
    {"Raw", [](OrvoUsb& m, ThreadEnder& e) { m.RawReceived.Add(EndingHandler<DataReceivedEventArgs>(e)); },
     [](const DevicePtr& d) { d->QueueChunk("R"); }},
    {"Line", [](OrvoUsb& m, ThreadEnder& e) { m.LineReceived.Add(EndingHandler<DataReceivedEventArgs>(e)); },
     [](const DevicePtr& d) { d->QueueChunk("L\r"); }},
    {"Heartbeat",
     [](OrvoUsb& m, ThreadEnder& e) { m.HeartbeatReceived.Add(EndingHandler<HeartbeatReceivedEventArgs>(e)); },
     [](const DevicePtr& d) { d->QueueChunk("ORVO: 471094000\r"); }},
    {"Connected", [](OrvoUsb& m, ThreadEnder& e) { m.DeviceConnected.Add(EndingHandler<DeviceChangedEventArgs>(e)); },
     [](const DevicePtr&) { Plug("plugged"); }},
    {"Disconnected",
     [](OrvoUsb& m, ThreadEnder& e) { m.DeviceDisconnected.Add(EndingHandler<DeviceChangedEventArgs>(e)); },
     [](const DevicePtr& d) { Sim::SimulatedBus::Instance().Unplug(d); }},
    {"Attached", [](OrvoUsb& m, ThreadEnder& e) { m.PnPDeviceAttached.Add(EndingHandler<EventArgs>(e)); },
     [](const DevicePtr&) { Plug("plugged"); }},
    {"Detached", [](OrvoUsb& m, ThreadEnder& e) { m.PnPDeviceDetached.Add(EndingHandler<EventArgs>(e)); },
     [](const DevicePtr& d) { Sim::SimulatedBus::Instance().Unplug(d); }},
};

struct EndingCase {
    const char* name;
    Ending how;
};

const EndingCase kEndings[] = {{"Exit", Ending::Exit}, {"Cancel", Ending::Cancel}};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class ForcedUnwindTest : public SimBusTest {
protected:
    Watchdog watchdog_{std::chrono::seconds(60)};  // a thread left waiting for the ended one
    static bool Skipped(Ending how) { return how == Ending::Cancel && !kSanitizersFollowCancellation; }
};

class ForcedUnwindEventTest : public ForcedUnwindTest,
                              public ::testing::WithParamInterface<std::tuple<EventCase, EndingCase>> {};

TEST_P(ForcedUnwindEventTest, AHandlerThatEndsItsThreadLeavesTheManagerWorking) {
    const auto& [event, ending] = GetParam();
    if (Skipped(ending.how)) GTEST_SKIP() << "the sanitizers lose track of a cancelled thread";
    ThreadEnder ender(ending.how);
    auto device = Plug("streaming");
    auto manager = std::make_unique<OrvoUsb>();
    event.subscribe(*manager, ender);
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return device->IsConfigured(); }));
    event.raise(device);
    ASSERT_TRUE(ender.WaitAndEnd()) << "the handler did not run";
    ExpectTheManagerGoesOn(manager);
}

INSTANTIATE_TEST_SUITE_P(EveryEvent, ForcedUnwindEventTest,
                         ::testing::Combine(::testing::ValuesIn(kEvents), ::testing::ValuesIn(kEndings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

class ForcedUnwindEndingTest : public ForcedUnwindTest, public ::testing::WithParamInterface<EndingCase> {};

// A diagnostic handler on the reading thread (a read that fails), as the C++ and the C
// interface install it; the C one is then replaced, which waits for it on other threads.
TEST_P(ForcedUnwindEndingTest, ADiagnosticHandlerThatEndsItsThread) {
    if (Skipped(GetParam().how)) GTEST_SKIP() << "the sanitizers lose track of a cancelled thread";
    for (const bool c : {false, true}) {
        SCOPED_TRACE(c ? "C interface" : "C++");
        ThreadEnder ender(GetParam().how);
        if (c)
            orvo_set_diagnostic_handler([](void* e, const orvo_diagnostic*) { static_cast<ThreadEnder*>(e)->EndThisThread(); },
                                        &ender);
        else
            SetDiagnosticHandler([&](const Diagnostic&) { ender.EndThisThread(); });
        auto device = Plug("failing");
        auto manager = std::make_unique<OrvoUsb>();
        manager->Start();
        ASSERT_TRUE(WaitUntil([&] { return device->IsConfigured(); }));
        device->QueueReadStatus(0xE0001234);
        ASSERT_TRUE(ender.WaitAndEnd()) << "the diagnostic handler did not run";
        if (c)
            orvo_set_diagnostic_handler(nullptr, nullptr);
        else
            SetDiagnosticHandler({});
        ExpectTheManagerGoesOn(manager);
        bus().UnplugAll();
    }
}

// A C callback, on the reading thread: the library's frames of the C interface too.
TEST_P(ForcedUnwindEndingTest, ACCallbackThatEndsItsThread) {
    if (Skipped(GetParam().how)) GTEST_SKIP() << "the sanitizers lose track of a cancelled thread";
    ThreadEnder ender(GetParam().how);
    auto device = Plug("streaming");
    orvo_manager* manager = nullptr;
    ASSERT_EQ(orvo_manager_create(nullptr, &manager), ORVO_OK);
    ASSERT_EQ(orvo_manager_set_callback(
                  manager, ORVO_EVENT_LINE_RECEIVED,
                  [](void* e, const orvo_event*) { static_cast<ThreadEnder*>(e)->EndThisThread(); }, &ender),
              ORVO_OK);
    ASSERT_EQ(orvo_manager_start(manager), ORVO_OK);
    ASSERT_TRUE(WaitUntil([&] { return device->IsConfigured(); }));
    device->QueueChunk("L\r");
    ASSERT_TRUE(ender.WaitAndEnd()) << "the callback did not run";
    orvo_device** devices = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(orvo_manager_connected_devices(manager, &devices, &count), ORVO_OK);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(orvo_device_close(devices[i]), ORVO_OK);
    orvo_device_list_free(devices);
    orvo_manager_destroy(manager);  // waits for the callback in flight: it must have left
}

// The host's thread that pumps a SynchronizationQueue ends inside a handler: the reading
// thread waiting for it is let go (the queue stopped for it) and reads on, so a pump
// started afterwards gets the next line.
TEST_P(ForcedUnwindEndingTest, AThreadPumpingTheSynchronizationQueueEndsInAHandler) {
    if (Skipped(GetParam().how)) GTEST_SKIP() << "the sanitizers lose track of a cancelled thread";
    ThreadEnder ender(GetParam().how);
    SynchronizationQueue queue;
    auto device = Plug("streaming");
    auto manager = std::make_unique<OrvoUsb>(&queue);
    Recorder lines;
    manager->LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) {
        if (e.Data == "END") ender.EndThisThread();
        lines.Add(e.Data);
    });
    manager->Start();
    ASSERT_TRUE(WaitUntil([&] { return device->IsConfigured(); }));
    std::thread first([&] {
        queue.SetOwnerThread(std::this_thread::get_id());
        queue.RunUntilStopped();
    });
    device->QueueChunk("END\r");
    ASSERT_TRUE(ender.WaitAndEnd()) << "the handler did not run";
    first.join();
    std::thread second([&] {
        queue.SetOwnerThread(std::this_thread::get_id());
        queue.RunUntilStopped();
    });
    device->QueueChunk("NEXT\r");
    EXPECT_TRUE(lines.WaitFor("NEXT")) << "the reading thread still waits for the ended pump";
    queue.Stop();
    second.join();
    queue.Restart();
    queue.SetOwnerThread(std::this_thread::get_id());
    ExpectTheManagerGoesOn(manager);
}

INSTANTIATE_TEST_SUITE_P(BothEndings, ForcedUnwindEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zarel::Testing
