// What the library reports to the host: diagnostics through the process-wide hook (and
// the one default line without it), and the codes of its exceptions.

#include <zarel/diagnostics.hpp>
#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/sim_fixture.hpp"

#include <functional>
#include <stdexcept>

#ifndef _WIN32
#include "platform/posix/faults.hpp"
#endif

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;
using Sim::Operation;

// A diagnostic as the test keeps it (the views of Diagnostic die with the call).
struct Seen {
    DiagnosticKind kind;
    std::string message;
    int deviceId;
    // Optional, so that a report without a status differs from one whose status is 0.
    std::optional<UsbioStatus> status;
    std::string exception;
};

class DiagnosticsTest : public SimBusTest {
protected:
    // The hook goes first: its handler captures this fixture, and the base class may still stop
    // things that report.
    void TearDown() override {
        SetDiagnosticHandler({});
        SimBusTest::TearDown();
    }
    // The handler can run on the library's own threads, hence the mutex. The diagnostic is stored
    // before its kind is logged, so whoever is woken by the log finds it in seen_.
    void Install() {
        SetDiagnosticHandler([this](const Diagnostic& d) {
            std::lock_guard lock(mutex_);
            seen_.push_back({d.Kind, std::string(d.Message), d.DeviceId, d.Status, std::string(d.Exception)});
            log_.Add(std::string(DiagnosticKindName(d.Kind)));
        });
    }
    // The first diagnostic of `kind`, waiting for it.
    std::optional<Seen> First(DiagnosticKind kind) {
        // Waits before taking mutex_. Holding it here would block the handler, which needs the
        // same mutex to store what is being waited for.
        if (!log_.WaitFor(std::string(DiagnosticKindName(kind)))) return std::nullopt;
        std::lock_guard lock(mutex_);
        for (const auto& s : seen_)
            if (s.kind == kind) return s;
        return std::nullopt;
    }
    // Returns what has arrived so far without waiting, so the caller must first wait for something
    // that happens after the reports it expects.
    std::vector<Seen> All(DiagnosticKind kind) {
        std::lock_guard lock(mutex_);
        std::vector<Seen> matching;
        for (const auto& s : seen_)
            if (s.kind == kind) matching.push_back(s);
        return matching;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    // Holds kind names only and serves as the wake-up signal; the contents are in seen_.
    Recorder log_;
};

// One way of making the library notice something, and what it must report.
struct DiagnosticCase {
    const char* name;
    DiagnosticKind kind;
    // Must arm a fault before the action that meets it, since the library's threads may act at
    // once.
    std::function<void(OrvoUsb&, Sim::SimulatedBus&)> provoke;  // the manager is started
    std::function<void(const Seen&)> check;
};

// Each row runs against a started manager with one device plugged in beforehand, which is why the
// checks expect device id 1. The checks run on the test's thread after the report has arrived.
const DiagnosticCase kCases[] = {
    {"FailedWrite", DiagnosticKind::WriteFailed,
     [](OrvoUsb& manager, Sim::SimulatedBus& bus) {
         bus.Devices().front()->FailNext(Operation::Write, S::IoError);
         manager.Send("ARM");
     },
     [](const Seen& s) {
         EXPECT_EQ(s.message, "Writer->WriteSync failed.");
         EXPECT_EQ(s.status, S::IoError);
         EXPECT_EQ(s.deviceId, 1);
     }},
    {"HandlerThrowsOnTheReadingThread", DiagnosticKind::HandlerException,
     [](OrvoUsb& manager, Sim::SimulatedBus& bus) {
         // The exception must be caught on the reading thread. Its what() text arrives in the
         // exception field, while the message names the thread it came from.
         manager.LineReceived.Add([](OrvoUsb&, DataReceivedEventArgs&) { throw std::runtime_error("line boom"); });
         bus.Devices().front()->QueueChunk("x\r");
     },
     [](const Seen& s) {
         EXPECT_EQ(s.exception, "line boom");
         EXPECT_EQ(s.deviceId, 1);
         EXPECT_NE(s.message.find("\"Read\""), std::string::npos) << s.message;
     }},
    {"HandlerThrowsOnTheHotPlugThread", DiagnosticKind::HandlerException,
     [](OrvoUsb& manager, Sim::SimulatedBus& bus) {
         // Subscribed before the plug, because the hot-plug thread may raise the event as soon as
         // the device appears.
         manager.PnPDeviceAttached.Add([](OrvoUsb&, EventArgs&) { throw std::runtime_error("plug boom"); });
         bus.Plug();
     },
     [](const Seen& s) {
         EXPECT_EQ(s.exception, "plug boom");
         EXPECT_NE(s.message.find("\"PnP Notifications\""), std::string::npos) << s.message;
     }},
    {"ReadsFailAndAreRetried", DiagnosticKind::ReadFailing,
     [](OrvoUsb&, Sim::SimulatedBus& bus) {
         auto device = bus.Devices().front();
         // Five failures in a row, of which the check looks at the first report; the chunk that
         // follows lets reading succeed again.
         device->FailNext(Operation::Read, S::IoError, 5);
         device->QueueChunk("x\r");  // ends a read already waiting, if there is one
     },
     [](const Seen& s) {
         EXPECT_EQ(s.status, S::IoError);
         EXPECT_EQ(s.deviceId, 1);
     }},
    {"ADeviceIsRefused", DiagnosticKind::DeviceRefused,
     [](OrvoUsb& manager, Sim::SimulatedBus& bus) {
         manager.Dispose();  // no hot-plug pass sees the device before its fault is set
         bus.Plug()->FailNext(Operation::BindWriter, S::Busy);
         manager.Start();
     },
     [](const Seen& s) {
         EXPECT_NE(s.message.find("writer->Bind() failed."), std::string::npos) << s.message;
         EXPECT_EQ(s.status, S::Busy);
     }},
    {"AHotPlugPassFails", DiagnosticKind::HotPlug,
     [](OrvoUsb&, Sim::SimulatedBus& bus) {
         // Armed before the plug: the pass that the plug sets off is the one that must get no
         // list.
         bus.FailNextDeviceList();
         bus.Plug();
     },
     [](const Seen& s) {
         EXPECT_EQ(s.message, "A hot-plug pass failed: Unable to create device list. CreateDeviceList returned NULL.");
     }},
    {"HotPlugCannotBeSetUp", DiagnosticKind::HotPlug,
     [](OrvoUsb&, Sim::SimulatedBus&) {
         OrvoUsb second;  // the first manager holds the notification window
         // The failure shows up twice, as an exception for the caller of Start and as a diagnostic
         // for the hook.
         EXPECT_THROW(second.Start(), OrvoUsbException);
     },
     [](const Seen& s) {
         EXPECT_EQ(s.message,
                   "Hot-plug notification could not be set up: CPnPNotificator.EnableDeviceNotifcation failed.");
     }},
};

void PrintTo(const DiagnosticCase& c, std::ostream* os) { *os << c.name; }

class EachDiagnostic : public DiagnosticsTest, public testing::WithParamInterface<DiagnosticCase> {};

// The hook is installed before the manager exists, so reports from Start are seen as well.
// Standard output is captured over the same span to prove that an installed hook replaces the
// default line, which matters most for the failed write.
TEST_P(EachDiagnostic, ReachesTheHookAndNothingReachesStandardOutput) {
    const DiagnosticCase& c = GetParam();
    bus().Plug();
    Install();
    testing::internal::CaptureStdout();
    OrvoUsb manager;
    manager.Start();
    c.provoke(manager, bus());
    // Waits for the report before the capture ends, so that a line printed by a library thread
    // beside the report would still be caught.
    const auto seen = First(c.kind);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen.has_value()) << "no " << DiagnosticKindName(c.kind);
    c.check(*seen);
    EXPECT_EQ(out, "");
    manager.Dispose();
    // The connections are closed one by one after Dispose, while the recorder and the fixture that
    // their handlers use still exist.
    for (const auto& d : manager.GetConnectedDevices()) d->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachDiagnostic, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiagnosticCase>& info) { return info.param.name; });

// Six failures give two reports: the first failure at once, then one count of the 5 that followed
// it. This keeps a failing device from flooding the host with a report for each retry.
TEST_F(DiagnosticsTest, ReadFailuresAreReportedFirstThenAsACount) {
    auto device = bus().Plug();
    Install();
    Recorder lines;
    OrvoUsb manager;
    manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) { lines.Add(e.Data); });
    manager.Start();
    device->FailNext(Operation::Read, S::IoError, 6);
    // A read already waiting may take the first chunk before the failures begin; the
    // second one comes after them either way.
    device->QueueChunk("a\r");
    ASSERT_TRUE(lines.WaitFor("a"));
    device->QueueChunk("b\r");
    ASSERT_TRUE(lines.WaitFor("b"));
    // All does not wait, so this relies on the count being reported before line b is raised: the
    // successful read that brings b is also what ends the run of failures.
    const auto reports = All(DiagnosticKind::ReadFailing);
    ASSERT_EQ(reports.size(), 2u) << "the first failure, then one count when reads work again";
    EXPECT_NE(reports[1].message.find(" 5 "), std::string::npos) << reports[1].message;
    manager.Dispose();
    for (const auto& d : manager.GetConnectedDevices()) d->Close();
}

// Goes through a throwing handler, failed reads, a failed write, a refused device and a second
// manager in one run. The write alone may print, so a host without a hook sees the same single
// line whatever else goes wrong.
TEST_F(DiagnosticsTest, WithoutAHookOnlyAFailedWritePrintsItsOneLine) {
    auto device = bus().Plug();
    testing::internal::CaptureStdout();
    {
        OrvoUsb manager;
        Recorder lines;
        manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) {
            // Recorded before the throw, so the wait below succeeds although the handler fails.
            lines.Add(e.Data);
            throw std::runtime_error("dropped quietly");
        });
        manager.Start();
        device->FailNext(Operation::Read, S::IoError, 2);
        device->QueueChunk("x\r");
        EXPECT_TRUE(lines.WaitFor("x"));
        device->FailNext(Operation::Write, S::IoError);
        manager.Send("ARM");
        auto refused = bus().Plug();
        refused->FailNext(Operation::BindWriter, S::Busy);
        manager.Dispose();
        manager.Start();  // refuses the new device
        OrvoUsb second;
        EXPECT_THROW(second.Start(), OrvoUsbException);
        manager.Dispose();
        for (const auto& d : manager.GetConnectedDevices()) d->Close();
    }
    // Read after the scope has closed, so that anything printed while the managers are destroyed
    // counts too.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writer->WriteSync failed.\n");
}

// One failing operation, and the exception it must throw.
struct ExceptionCase {
    const char* name;
    // Runs inside the test body, not when the table is built, so the simulated bus is ready by
    // then.
    std::function<void()> fail;
    std::string message;
    OrvoUsbErrorCode code;
    // 0 where the failure does not come from a status of the USB layer.
    UsbioStatus status;
};

// Returns a copy, so the exception can be checked after the handler has ended. An exception of
// another type passes through and fails the test by itself. If nothing is thrown, the failure is
// noted and an empty exception lets the caller's comparisons run on.
OrvoUsbException Caught(const std::function<void()>& fail) {
    try {
        fail();
    } catch (const OrvoUsbException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return OrvoUsbException("");
}

// Connects the first device of the bus directly, as a pass would.
void ConnectFirstDevice() {
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    auto device = OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid);
    CUsbIo::DestroyDeviceList(list);
    device->Close();
}

// Gives back a function instead of acting, because the table is built during static
// initialization, before a fixture has set up the bus. The arguments are captured by value since
// they are gone by the time it runs.
std::function<void()> ConnectFailingAt(Operation operation, UsbioStatus status) {
    return [operation, status] {
        // Plugs and arms in one step, before the connection is tried. The new device has to be the
        // first on the bus, as ConnectFirstDevice opens index 0.
        Sim::SimulatedBus::Instance().Plug()->FailNext(operation, status);
        ConnectFirstDevice();
    };
}

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

// The simulated bus of the base class is also what the "Backend" row needs: the "sim" backend must
// be in use for the selection to be refused.
class EachException : public SimBusTest, public testing::WithParamInterface<ExceptionCase> {};

// Message, code and status are compared separately, so a host can rely on the code and the status
// without parsing text.
TEST_P(EachException, CarriesItsMessageCodeAndStatus) {
    const ExceptionCase& c = GetParam();
    const OrvoUsbException e = Caught(c.fail);
    EXPECT_STREQ(e.what(), c.message.c_str());
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Status(), c.status);
}

const ExceptionCase kExceptions[] = {
    {"DeviceList",
     [] {
         Sim::SimulatedBus::Instance().FailNextDeviceList();
         OrvoUsb manager;
         manager.Start();
     },
     "Unable to create device list. CreateDeviceList returned NULL.", OrvoUsbErrorCode::DeviceList, 0},
    {"NotificationRegistration",
     [] {
         // The first manager keeps the notification registration while the second asks for it, and
         // that is what makes the second Start throw.
         OrvoUsb first, second;
         first.Start();
         second.Start();
     },
     "CPnPNotificator.EnableDeviceNotifcation failed.", OrvoUsbErrorCode::NotificationRegistration, 0},
#ifndef _WIN32
    {"NotificationSetup",
     [] {
         // Makes the next thread start fail, so Start cannot bring up its hot-plug thread. The
         // fault hook belongs to the POSIX layer, hence the conditional block.
         platform::posix::FailNext(platform::posix::Fault::BeginThread);
         OrvoUsb manager;
         manager.Start();
     },
     "CPnPNotificator.Initialize failed", OrvoUsbErrorCode::NotificationSetup, 0},
#endif
    {"Open", ConnectFailingAt(Operation::Open, S::AccessDenied), "usbIo->Open() failed.", OrvoUsbErrorCode::UsbStatus,
     S::AccessDenied},
    {"Descriptor", ConnectFailingAt(Operation::GetDeviceDescriptor, S::IoError),
     "usbIo->GetDeviceDescriptor() failed.", OrvoUsbErrorCode::UsbStatus, S::IoError},
    {"Configuration", ConnectFailingAt(Operation::SetConfiguration, S::AlreadyConfigured),
     "Error on configuring device.", OrvoUsbErrorCode::UsbStatus, S::AlreadyConfigured},
    {"WritePipe", ConnectFailingAt(Operation::BindWriter, S::Busy), "writer->Bind() failed.",
     OrvoUsbErrorCode::UsbStatus, S::Busy},
    {"ReadPipe", ConnectFailingAt(Operation::BindReader, S::PipeStalled), "reader->Bind() failed.",
     OrvoUsbErrorCode::UsbStatus, S::PipeStalled},
    {"QueueStopped",
     [] {
         SynchronizationQueue queue;
         queue.Stop();
         std::exception_ptr failure;
         // An exception that leaves a thread's function ends the process, so it is carried out as
         // an exception_ptr and thrown again after the join, on the thread where Caught is
         // listening.
         std::thread([&] {
             try {
                 queue.Invoke([] {});
             } catch (...) {
                 failure = std::current_exception();
             }
         }).join();
         if (failure) std::rethrow_exception(failure);
     },
     "SynchronizationQueue stopped", OrvoUsbErrorCode::QueueStopped, 0},
    {"Backend", [] { SelectUsbBackend(UsbBackendKind::Libusb); },
     "The USB backend \"sim\" is already in use; select a backend before the first USB operation.",
     OrvoUsbErrorCode::Backend, 0},
};

INSTANTIATE_TEST_SUITE_P(Operations, EachException, testing::ValuesIn(kExceptions),
                         [](const testing::TestParamInfo<ExceptionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Zarel::Testing
