#include <zarel/orvo_usb.hpp>

#include "api/manager_core.hpp"
#include "base/device_wire.hpp"

namespace Zarel {

OrvoUsb::OrvoUsb() : OrvoUsb(nullptr) {}

OrvoUsb::OrvoUsb(ISynchronizeInvoke* synchronizeInvoke)
    : core_(std::make_shared<detail::ManagerCore>(*this, synchronizeInvoke)),
      PnPDeviceAttached(core_->PnPDeviceAttached),
      PnPDeviceDetached(core_->PnPDeviceDetached),
      DeviceConnected(core_->DeviceConnected),
      DeviceDisconnected(core_->DeviceDisconnected),
      RawReceived(core_->RawReceived),
      LineReceived(core_->LineReceived),
      HeartbeatReceived(core_->HeartbeatReceived) {}

OrvoUsb::~OrvoUsb() { core_->Destroy(); }

void OrvoUsb::Start() {
    // A DeviceConnected handler may destroy this object during the pass: the pass then
    // finishes on a core of its own and announces nothing more.
    const auto core = core_;
    core->Start();
}
void OrvoUsb::Send(std::string_view command) { core_->Send(command); }
std::string OrvoUsb::CommandLine(std::string_view command) { return wire::CommandLine(command); }
std::vector<std::shared_ptr<OrvoUsbDevice>> OrvoUsb::GetConnectedDevices() const {
    return core_->GetConnectedDevices();
}
std::int32_t OrvoUsb::AttachedDevicesCount() const { return core_->AttachedDevicesCount(); }
std::int32_t OrvoUsb::ConnectedDevicesCount() const { return core_->ConnectedDevicesCount(); }
void OrvoUsb::Dispose() { core_->Dispose(); }
void OrvoUsb::Shutdown() {
    const auto core = core_;  // a DeviceDisconnected handler may destroy this object
    core->Shutdown();
}

}  // namespace Zarel
