// Uses a little of every public header, so that each one is compiled against the
// installed tree.
#include <zarel/zarel.hpp>

#include <cstdio>

int main() {
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    auto device = Zarel::Sim::SimulatedBus::Instance().Plug();
    Zarel::OrvoUsb manager;
    manager.Start();
    const int connected = manager.ConnectedDevicesCount();
    manager.Dispose();
    for (const auto& d : manager.GetConnectedDevices()) d->Close();
    std::printf("%s %s %d\n", Zarel::ToString(Zarel::OrvoDeviceInterfaceGuid).c_str(),
                Zarel::UsbioStatusText(Zarel::UsbioStatusCode::NoSuchDeviceInstance), connected);
    return connected == 1 ? 0 : 1;
}
