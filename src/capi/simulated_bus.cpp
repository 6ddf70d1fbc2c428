/*
 * Lets a C host drive a simulated USB bus: plug in virtual devices, queue input for them, make
 * their operations fail and look at what was written to them. Plugging gives a handle that holds a
 * shared pointer to the virtual device; later calls reach the device through it, while plug,
 * unplug, reset and device list faults go to the one bus instance. Functions that return an
 * orvo_error check their arguments first and do the rest inside Guard. The two waits return a
 * plain int, so they catch exceptions themselves. A handle is freed once and not used afterwards.
 */
#include "capi/errors.hpp"

#include <zarel/simulated_bus.hpp>

#include <chrono>
#include <cstring>
#include <memory>

struct orvo_sim_device {
    std::shared_ptr<Zarel::Sim::VirtualDevice> device;
};

namespace Zarel::capi {
namespace {

// Switches on the raw integer, since a C caller can pass a number that is no enumerator. For such
// a number it returns false and leaves `out` unset, so the caller must not read it then.
bool ToOperation(const orvo_sim_operation& operation, Sim::Operation& out) {
    switch (RawValue(operation)) {
        case ORVO_SIM_OPEN: out = Sim::Operation::Open; return true;
        case ORVO_SIM_GET_DEVICE_DESCRIPTOR: out = Sim::Operation::GetDeviceDescriptor; return true;
        case ORVO_SIM_SET_CONFIGURATION: out = Sim::Operation::SetConfiguration; return true;
        case ORVO_SIM_UNCONFIGURE_DEVICE: out = Sim::Operation::UnconfigureDevice; return true;
        case ORVO_SIM_BIND_WRITER: out = Sim::Operation::BindWriter; return true;
        case ORVO_SIM_BIND_READER: out = Sim::Operation::BindReader; return true;
        case ORVO_SIM_READ: out = Sim::Operation::Read; return true;
        case ORVO_SIM_WRITE: out = Sim::Operation::Write; return true;
    }
    return false;
}

// A negative timeout counts as zero: -5 gives 0 ms, 20 gives 20 ms.
std::chrono::milliseconds Milliseconds(int timeout) { return std::chrono::milliseconds(timeout < 0 ? 0 : timeout); }

}  // namespace
}  // namespace Zarel::capi

using namespace Zarel;
using namespace Zarel::capi;

extern "C" {

orvo_error orvo_sim_plug(const orvo_sim_options* options, orvo_sim_device** device) {
    if (!device) return NullArgument("orvo_sim_plug", "device");
    *device = nullptr;
    return Guard([&] {
        Sim::VirtualDeviceOptions plugged;
        // Null options, or a field that is null or zero, keep the default from
        // VirtualDeviceOptions.
        if (options) {
            if (options->vendor_id) plugged.VendorId = options->vendor_id;
            if (options->product_id) plugged.ProductId = options->product_id;
            if (options->serial_number) plugged.SerialNumber = options->serial_number;
        }
        // Allocated before the plug: if this throws, no device has been left on the bus without a
        // handle to it.
        auto handle = std::make_unique<orvo_sim_device>();
        handle->device = Sim::SimulatedBus::Instance().Plug(std::move(plugged));
        *device = handle.release();
    });
}

// Drops only this handle's share of the device and does not call Unplug. Null is accepted.
void orvo_sim_device_free(orvo_sim_device* device) { std::unique_ptr<orvo_sim_device> owned(device); }

orvo_error orvo_sim_unplug(orvo_sim_device* device) {
    if (!device) return NullArgument("orvo_sim_unplug", "device");
    return Guard([&] { Sim::SimulatedBus::Instance().Unplug(device->device); });
}

orvo_error orvo_sim_reset(void) {
    return Guard([] { Sim::SimulatedBus::Instance().Reset(); });
}

const char* orvo_sim_device_path(const orvo_sim_device* device) { return device ? device->device->Path().c_str() : ""; }

int orvo_sim_is_plugged(const orvo_sim_device* device) { return device && device->device->IsPlugged() ? 1 : 0; }

orvo_error orvo_sim_queue_chunk(orvo_sim_device* device, const char* data, size_t length) {
    if (!device) return NullArgument("orvo_sim_queue_chunk", "device");
    if (!data) return NullArgument("orvo_sim_queue_chunk", "data");
    if (!length) return InvalidArgument("orvo_sim_queue_chunk", "a chunk has at least one byte.");
    // Built from pointer and length, so zero bytes inside the chunk are kept.
    return Guard([&] { device->device->QueueChunk(std::string(data, length)); });
}

orvo_error orvo_sim_fail_next(orvo_sim_device* device, orvo_sim_operation operation, uint32_t status, int times) {
    if (!device) return NullArgument("orvo_sim_fail_next", "device");
    Sim::Operation op;
    // `op` has no value until this succeeds, so the check must come before its use.
    if (!ToOperation(operation, op)) return InvalidArgument("orvo_sim_fail_next", "unknown operation.");
    if (status == 0) return InvalidArgument("orvo_sim_fail_next", "status 0 is success, not a fault.");
    if (times < 0) return InvalidArgument("orvo_sim_fail_next", "times is negative.");
    return Guard([&] { device->device->FailNext(op, status, times); });
}

orvo_error orvo_sim_fail_next_device_list(int times) {
    if (times < 0) return InvalidArgument("orvo_sim_fail_next_device_list", "times is negative.");
    return Guard([&] { Sim::SimulatedBus::Instance().FailNextDeviceList(times); });
}

orvo_error orvo_sim_write_count(const orvo_sim_device* device, size_t* count) {
    if (!device) return NullArgument("orvo_sim_write_count", "device");
    if (!count) return NullArgument("orvo_sim_write_count", "count");
    return Guard([&] { *count = device->device->Writes().size(); });
}

orvo_error orvo_sim_get_write(const orvo_sim_device* device, size_t index, char* buffer, size_t capacity,
                              size_t* length) {
    if (!device) return NullArgument("orvo_sim_get_write", "device");
    if (!length) return NullArgument("orvo_sim_get_write", "length");
    if (!buffer && capacity) return NullArgument("orvo_sim_get_write", "buffer");
    // The lambda returns nothing, so a bad index is carried out in `result`; an error from Guard
    // itself takes precedence.
    orvo_error result = ORVO_OK;
    orvo_error guarded = Guard([&] {
        const auto writes = device->device->Writes();
        if (index >= writes.size()) {
            result = InvalidArgument("orvo_sim_get_write", "no write with that index.");
            return;
        }
        const std::string& write = writes[index];
        // Copies what fits, adds no terminator and reports the full size: a 10-byte write with
        // capacity 4 copies 4 bytes and sets length to 10. Capacity 0 with a null buffer just asks
        // for the length.
        if (capacity) std::memcpy(buffer, write.data(), write.size() < capacity ? write.size() : capacity);
        *length = write.size();
    });
    return guarded != ORVO_OK ? guarded : result;
}

orvo_error orvo_sim_clear_writes(orvo_sim_device* device) {
    if (!device) return NullArgument("orvo_sim_clear_writes", "device");
    return Guard([&] { device->device->ClearWrites(); });
}

// 0 can mean a null handle, a wait that did not succeed or an exception; the caller cannot tell
// them apart.
int orvo_sim_wait_for_writes(const orvo_sim_device* device, size_t count, int timeout_ms) {
    if (!device) return 0;
    try {
        return device->device->WaitForWrites(count, Milliseconds(timeout_ms)) ? 1 : 0;
    } catch (...) {
        // A forced unwind, as in thread cancellation, has to go on: swallowing it here would end
        // the process.
        if (IsForcedUnwind()) throw;
        return 0;
    }
}

int orvo_sim_wait_until_input_drained(const orvo_sim_device* device, int timeout_ms) {
    if (!device) return 0;
    try {
        return device->device->WaitUntilInputDrained(Milliseconds(timeout_ms)) ? 1 : 0;
    } catch (...) {
        if (IsForcedUnwind()) throw;
        return 0;
    }
}

}  // extern "C"
