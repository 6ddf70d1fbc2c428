#pragma once

/// @file
/// The whole public interface of OrvoUsb in one include.
///
/// @namespace Zarel
/// OrvoUsb: the device manager OrvoUsb, the connections OrvoUsbDevice, their events and
/// arguments, synchronization targets, the choice of USB backend and the USB access
/// layer.
///
/// @namespace Zarel::Sim
/// The simulated bus: virtual timing devices for running and testing a host without
/// hardware (simulated_bus.hpp).

#include <zarel/device_clock.hpp>
#include <zarel/diagnostics.hpp>
#include <zarel/event.hpp>
#include <zarel/event_args.hpp>
#include <zarel/guid.hpp>
#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvo_usb_exception.hpp>
#include <zarel/simulated_bus.hpp>
#include <zarel/synchronize_invoke.hpp>
#include <zarel/usb_backend.hpp>
#include <zarel/usbio.hpp>
#include <zarel/usbio_status.hpp>
#include <zarel/version.hpp>
