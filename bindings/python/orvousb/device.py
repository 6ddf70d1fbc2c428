"""orvousb.Device: one connected timing device."""

from __future__ import annotations

import ctypes
import threading
import weakref
from dataclasses import dataclass

from . import _native
from .errors import check


@dataclass(frozen=True)
class DeviceInfo:
    """What the USB backend knows of a device."""

    vendor_id: int
    product_id: int
    path: str
    serial_number: str

    def __str__(self) -> str:
        return f"{self.vendor_id:04x}:{self.product_id:04x} {self.path}"


@dataclass(frozen=True)
class ClockEstimate:
    """What a device's clock says at one host instant (``Device.clock_estimate()``),
    fitted to its earliest-arriving heartbeats. Times in nanoseconds. The fixed part of
    the delivery delay cannot be seen from the host: the estimate reads the device's
    clock that much late."""

    host_time_ns: int           #: the host instant, on its steady clock
    device_time_of_day_ns: int  #: the device's time of day then, [0, 24 h)
    offset_from_steady_ns: int  #: the device's clock minus the host's steady clock
    offset_from_utc_ns: int     #: the device's time of day minus UTC's, within [-12 h, 12 h)
    drift_ppm: float            #: how fast the device's clock gains on the host's
    uncertainty_ns: int         #: a bound on the error, the fixed delivery delay aside
    heartbeats: int             #: the heartbeats the estimate rests on


def to_bytes(data: str | bytes) -> bytes:
    """Text for a device: str as 8-bit characters (latin-1), bytes unchanged."""
    return data.encode("latin-1") if isinstance(data, str) else bytes(data)


class Device:
    """One connection to one timing device.

    Devices come from a Manager's events and from ``Manager.devices()``; the same
    connection is always the same Device object. A closed device stays a valid object.
    """

    __slots__ = ("_handle", "__weakref__")

    def __init__(self, handle: int) -> None:
        # Takes a reference of its own; handed back when the object goes.
        self._handle = _native.library().orvo_device_ref(handle)

    def __del__(self) -> None:
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            _native.library().orvo_device_unref(handle)

    @property
    def id(self) -> int:
        """The manager's number: 1, 2, 3, ... in connection order, never reused."""
        return int(_native.library().orvo_device_id(self._handle))

    @property
    def info(self) -> DeviceInfo:
        """Vendor and product id, path and serial number."""
        lib = _native.library()
        return DeviceInfo(int(lib.orvo_device_vendor_id(self._handle)), int(lib.orvo_device_product_id(self._handle)),
                          _native.text(lib.orvo_device_path(self._handle)),
                          _native.text(lib.orvo_device_serial_number(self._handle)))

    @property
    def closed(self) -> bool:
        """True once the connection has been closed."""
        return bool(_native.library().orvo_device_is_closed(self._handle))

    def send(self, data: str | bytes) -> None:
        """Writes `data` exactly as given (no carriage return added) with a 500 ms time-out.

        A failed write is reported to the diagnostic handler, not raised.
        """
        payload = to_bytes(data)
        check(_native.library().orvo_device_send(self._handle, payload, len(payload)))

    def close(self) -> None:
        """Closes the connection; the manager's on_disconnected callbacks run before it returns."""
        check(_native.library().orvo_device_close(self._handle))

    def start_clock_estimate(self) -> None:
        """Starts keeping an estimate of the device's clock from its heartbeats; counted:
        kept until as many stop_clock_estimate() calls. A step of the device's clock
        restarts it and is reported as a "ClockStep" diagnostic."""
        check(_native.library().orvo_device_start_clock_estimate(self._handle))

    def stop_clock_estimate(self) -> None:
        """Ends one start_clock_estimate(); the last one drops the estimate."""
        check(_native.library().orvo_device_stop_clock_estimate(self._handle))

    def clock_estimate(self, at_ns: int | None = None) -> ClockEstimate | None:
        """The device's clock at host time `at_ns` (an event's read_time_ns; now by
        default); None without start_clock_estimate() or before a heartbeat since."""
        lib = _native.library()
        raw = _native.ClockEstimate()
        at = lib.orvo_steady_time_ns() if at_ns is None else at_ns
        if not lib.orvo_device_clock_estimate(self._handle, at, ctypes.byref(raw)):
            return None
        return ClockEstimate(raw.host_time_ns, raw.device_time_of_day_ns, raw.offset_from_steady_ns,
                             raw.offset_from_utc_ns, raw.drift_ppm, raw.uncertainty_ns, raw.heartbeats)

    def __repr__(self) -> str:
        return f"<orvousb.Device {self.id} {self.info}{' closed' if self.closed else ''}>"


_lock = threading.Lock()
_known: "weakref.WeakValueDictionary[int, Device]" = weakref.WeakValueDictionary()


def device_for(handle: int | None) -> Device | None:
    """The Device of a C handle: the existing object for the connection, or a new one."""
    if not handle:
        return None
    with _lock:
        device = _known.get(handle)
        if device is None:
            device = Device(handle)
            _known[handle] = device
        return device
