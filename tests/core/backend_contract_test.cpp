// The backend contract (src/usbio/backend.hpp) on the simulated bus.

#include "support/backend_conformance.hpp"
#include "support/sim_fixture.hpp"
#include "usbio/sim/sim_backend.hpp"

namespace Zarel::Testing {
namespace {

class SimulatedBusRig {
public:
    SimulatedBusRig() { Sim::SimulatedBus::Instance().Reset(); }
    ~SimulatedBusRig() { Sim::SimulatedBus::Instance().Reset(); }

    usbio::Backend& Backend() { return *backend_; }
    void Plug() { device_ = Sim::SimulatedBus::Instance().Plug(); }
    void Send(const std::string& bytes) { device_->QueueChunk(bytes); }
    std::string Received() const {
        std::string all;
        for (const auto& write : device_->Writes()) all += write;
        return all;
    }
    bool WaitForPendingRead() { return device_->WaitForBlockedRead(kDeadline); }
    std::size_t PendingReads() const { return static_cast<std::size_t>(device_->BlockedReads()); }
    void Unplug() { Sim::SimulatedBus::Instance().Unplug(device_); }

private:
    // A backend of the test's own over the process's bus, with no listener.
    std::unique_ptr<usbio::Backend> backend_ = usbio::CreateSimulatedBackend();
    std::shared_ptr<Sim::VirtualDevice> device_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedBusContract, BackendContract, SimulatedBusRig);

}  // namespace
}  // namespace Zarel::Testing
