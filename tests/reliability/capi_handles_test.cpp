// The C interface's device handles: each lives exactly as long as something refers to it.
// A leaked handle stays reachable through the library's registry, so LeakSanitizer says
// nothing; what shows it is the connection the handle keeps alive. Each test watches that
// connection through a weak reference and waits for it to go.

#include <zarel/orvousb.h>

#include "capi/device.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>

namespace Zarel::Testing {
namespace {

class CapiHandlesTest : public SimBusTest {};

orvo_manager* StartedManager() {
    orvo_manager* manager = nullptr;
    EXPECT_EQ(orvo_manager_create(nullptr, &manager), ORVO_OK);
    EXPECT_EQ(orvo_manager_start(manager), ORVO_OK);
    return manager;
}

// Held by the host, by its connection until that closes: the host's last unref frees it.
TEST_F(CapiHandlesTest, TheLastUnrefFreesAHandleOnceItsConnectionHasClosed) {
    bus().Plug();
    orvo_manager* manager = StartedManager();
    orvo_device** devices = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(orvo_manager_connected_devices(manager, &devices, &count), ORVO_OK);
    ASSERT_EQ(count, 1u);
    orvo_device* device = orvo_device_ref(devices[0]);
    orvo_device_list_free(devices);
    const std::weak_ptr<OrvoUsbDevice> connection = device->device;

    EXPECT_EQ(orvo_device_close(device), ORVO_OK);  // the connection's own hold ends
    orvo_manager_destroy(manager);
    EXPECT_FALSE(connection.expired()) << "freed while the host still holds it";
    orvo_device_unref(device);
    EXPECT_TRUE(WaitUntil([&] { return connection.expired(); })) << "the handle outlives its last reference";
}

// Made first for a connection that has closed already (in its DeviceDisconnected): only
// the callback's reference holds it, and it goes with the callback.
TEST_F(CapiHandlesTest, AHandleMadeForAClosedConnectionHoldsNothing) {
    auto sim = bus().Plug();
    orvo_manager* manager = nullptr;
    ASSERT_EQ(orvo_manager_create(nullptr, &manager), ORVO_OK);
    struct Seen {
        std::mutex mutex;
        std::weak_ptr<OrvoUsbDevice> connection;
        bool closed = false;
    } seen;
    ASSERT_EQ(orvo_manager_set_callback(
                  manager, ORVO_EVENT_DEVICE_DISCONNECTED,
                  [](void* user, const orvo_event* e) {
                      auto& s = *static_cast<Seen*>(user);
                      std::lock_guard lock(s.mutex);
                      s.connection = e->device->device;
                      s.closed = orvo_device_is_closed(e->device) != 0;
                  },
                  &seen),
              ORVO_OK);
    ASSERT_EQ(orvo_manager_start(manager), ORVO_OK);
    bus().Unplug(sim);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(seen.mutex);
        return seen.closed;
    }));
    orvo_manager_destroy(manager);
    std::weak_ptr<OrvoUsbDevice> connection;
    {
        std::lock_guard lock(seen.mutex);
        connection = seen.connection;
    }
    EXPECT_TRUE(WaitUntil([&] { return connection.expired(); })) << "the handle holds the closed connection";
}

}  // namespace
}  // namespace Zarel::Testing

namespace Zarel::Testing {
namespace {

// Replacing the diagnostic handler returns only once the old one, running on another
// thread, has returned: then the host may free what the old one uses. The old handler
// stays in for a while after the replacement has begun and notes whether it returned.
TEST_F(CapiHandlesTest, ReplacingTheDiagnosticHandlerWaitsForTheOldOneOnAnotherThread) {
    struct Old {
        std::atomic<bool> entered{false}, replacing{false}, replaced{false}, replacedWhileInside{false}, left{false};
    } old;
    ASSERT_EQ(orvo_set_diagnostic_handler(
                  [](void* user, const orvo_diagnostic*) {
                      auto& o = *static_cast<Old*>(user);
                      if (o.entered.exchange(true)) return;
                      WaitUntil([&] { return o.replacing.load(); });
                      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                      while (std::chrono::steady_clock::now() < until)
                          if (o.replaced) o.replacedWhileInside = true;
                      o.left = true;
                  },
                  &old),
              ORVO_OK);
    auto sim = bus().Plug();
    orvo_manager* manager = StartedManager();
    sim->QueueReadStatus(0xE0001234);  // a failing read: a diagnostic on the reading thread
    ASSERT_TRUE(WaitUntil([&] { return old.entered.load(); }));
    std::thread replacer([&] {
        old.replacing = true;
        EXPECT_EQ(orvo_set_diagnostic_handler(nullptr, nullptr), ORVO_OK);
        old.replaced = true;
    });
    replacer.join();
    ASSERT_TRUE(WaitUntil([&] { return old.left.load(); }));
    EXPECT_FALSE(old.replacedWhileInside) << "the replacement returned while the old handler still ran";
    orvo_manager_destroy(manager);
}

}  // namespace
}  // namespace Zarel::Testing

namespace Zarel::Testing {
namespace {

// Counts what the library asks of the host's dispatch target; runs the work at once.
struct CountingDispatch {
    std::atomic<int> asked{0}, invoked{0};
    orvo_dispatch Dispatch() {
        return {[](void* user) {
                    ++static_cast<CountingDispatch*>(user)->asked;
                    return 1;
                },
                [](void* user, orvo_work_fn work, void* data) {
                    ++static_cast<CountingDispatch*>(user)->invoked;
                    work(data);
                    return 0;
                },
                this};
    }
};

// A callback set and then cleared is neither called nor handed to the host's thread: an
// event without a callback is not raised at all.
TEST_F(CapiHandlesTest, AClearedCallbackIsNoLongerDispatchedToTheHostsThread) {
    auto sim = bus().Plug();
    CountingDispatch target;
    const orvo_dispatch dispatch = target.Dispatch();
    orvo_manager* manager = nullptr;
    ASSERT_EQ(orvo_manager_create(&dispatch, &manager), ORVO_OK);
    std::atomic<int> lines{0};
    auto count = [](void* user, const orvo_event*) { ++*static_cast<std::atomic<int>*>(user); };
    ASSERT_EQ(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, count, &lines), ORVO_OK);
    ASSERT_EQ(orvo_manager_start(manager), ORVO_OK);
    sim->QueueChunk("SEEN\r");
    ASSERT_TRUE(WaitUntil([&] { return lines.load() == 1; }));
    EXPECT_GT(target.invoked, 0);

    ASSERT_EQ(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, nullptr, nullptr), ORVO_OK);
    const int asked = target.asked, invoked = target.invoked;
    for (int i = 0; i < 20; ++i) sim->QueueChunk("UNSEEN\r");
    ASSERT_TRUE(sim->WaitUntilInputDrained(kDeadline));
    orvo_manager_destroy(manager);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(target.asked, asked) << "the host's invoke_required was asked for a cleared callback";
    EXPECT_EQ(target.invoked, invoked) << "work was handed to the host's thread for a cleared callback";
}

}  // namespace
}  // namespace Zarel::Testing
