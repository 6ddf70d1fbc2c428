"""orvousb.Device: one connected timing device."""

from __future__ import annotations

import ctypes
import functools
import threading
import traceback
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, TypeVar

from . import _native
from .errors import check
from .events import Event, EventKind

if TYPE_CHECKING:
    from .manager import Manager

F = TypeVar("F", bound=Callable[["Event"], object])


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
    """Text for a device: str as 8-bit characters (latin-1), bytes unchanged. Anything
    else is refused: bytes(123) would be 123 zero bytes."""
    if isinstance(data, str):
        return data.encode("latin-1")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"the data must be str or bytes, not {type(data).__name__}")


def require_callable(callback: object) -> None:
    """Refuses a callback that cannot be called when it is given, not at every event later."""
    if not callable(callback):
        raise TypeError(f"the callback must be callable, not {type(callback).__name__}")


def require_count(value: object, name: str, least: int, most: int) -> int:
    """An int from `least` to `most`; refused otherwise (ctypes would wrap it)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not least <= value <= most:
        raise ValueError(f"{name} must be from {least} to {most}, not {value}")
    return value


class Device:
    """One connection to one timing device.

    Devices come from a Manager's events and from ``Manager.devices()``; the same
    connection is always the same Device object while anyone holds it. A closed device
    stays a valid object.

    A device has events of its own (``on_line`` and the rest), delivered with its
    manager's, right after the manager's callbacks
    for the same event. Its callbacks stay while the connection is open and its manager
    is, whether or not the program holds the Device; after the disconnection none begins.
    """

    __slots__ = ("_handle", "_callbacks", "_key", "_manager", "__weakref__")

    def __init__(self, handle: int) -> None:
        # Not for programs: devices come from device_for(), which holds the C handle's
        # reference for the object's life.
        self._handle = handle
        self._callbacks: dict[int, list[Callable[[Event], object]]] = {}
        self._key = 0  # while it has callbacks: its number in _subscribed
        # The manager that delivers its events (a weak reference), once one has seen it.
        self._manager: "weakref.ref[Manager] | None" = None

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
        """Closes the connection; the on_disconnected callbacks of the manager and of this
        device have run when it returns (called from a callback: right after the events
        delivered before it)."""
        check(_native.library().orvo_device_close(self._handle))
        manager = self._manager() if self._manager is not None else None
        if manager is not None:
            manager._delivery.flush()

    # -- the device's own events --------------------------------------------------------
    def on(self, kind: EventKind, callback: F) -> F:
        """Calls `callback(event)` for every event of `kind` of this device (RAW, LINE,
        HEARTBEAT or DISCONNECTED); returns it (usable as a decorator)."""
        if kind not in _DEVICE_KINDS:
            raise ValueError(f"{kind!r} is no event of a device; one of RAW, LINE, HEARTBEAT, DISCONNECTED")
        require_callable(callback)
        global _next_key
        with _lock:
            kinds = [] if kind in self._callbacks else [kind]
            if not self._key:
                _next_key += 1
                self._key = _next_key
                _subscribed[self._key] = self  # held while subscribed: the callbacks stay
                if kind != EventKind.DISCONNECTED:
                    kinds.append(EventKind.DISCONNECTED)  # the last event lets go of the device
            self._callbacks.setdefault(kind, []).append(callback)
        manager = self._manager() if self._manager is not None else None
        if manager is None or not manager._subscribe_for_device(kinds):
            # No manager delivers its events (closed): straight from the library's threads.
            lib = _native.library()
            for k in kinds:
                check(lib.orvo_device_set_callback(self._handle, int(k), _device_trampoline(), self._key))
        if self.closed:  # no disconnection is coming any more
            with _lock:
                _subscribed.pop(self._key, None)
        return callback

    def on_raw(self, callback: F) -> F:
        """Every chunk as read (``event.data``, 1 to 16 bytes)."""
        return self.on(EventKind.RAW, callback)

    def on_line(self, callback: F) -> F:
        """Every complete line that is not a heartbeat (``event.text``)."""
        return self.on(EventKind.LINE, callback)

    def on_heartbeat(self, callback: F) -> F:
        """Every heartbeat (``event.time``, e.g. ``"13:05:09.4"``)."""
        return self.on(EventKind.HEARTBEAT, callback)

    def on_disconnected(self, callback: F) -> F:
        """The connection was closed; the last event of the device."""
        return self.on(EventKind.DISCONNECTED, callback)

    def remove(self, kind: EventKind, callback: Callable[[Event], object]) -> None:
        """Stops calling `callback` for `kind`. When the last callback of a kind goes, a
        call running on another thread is waited for."""
        with _lock:
            callbacks = self._callbacks.get(kind, [])
            if callback not in callbacks:
                return
            callbacks.remove(callback)
            last = not callbacks and kind != EventKind.DISCONNECTED
            if last:
                del self._callbacks[kind]
        if last:
            check(_native.library().orvo_device_set_callback(self._handle, int(kind), _native.EVENT_FN(0), None))
            manager = self._manager() if self._manager is not None else None
            if manager is not None:
                with manager._delivery.lock:  # a delivery under way on its thread ends first
                    pass

    def _deliver(self, raw: _native.Event) -> None:
        data = ctypes.string_at(raw.data, raw.length) if raw.length else b""
        self._deliver_event(Event(EventKind(raw.kind), self, data, int(raw.read_time_ns), int(raw.device_ticks)))

    def _deliver_event(self, event: Event) -> None:
        kind = event.kind
        with _lock:
            callbacks = list(self._callbacks.get(kind, ()))
        if callbacks:
            for callback in callbacks:
                try:
                    callback(event)
                except BaseException as error:  # noqa: BLE001 - reported, never into the library
                    report_failure(self.id, error)
        if kind == EventKind.DISCONNECTED:
            with _lock:  # the last event: nothing holds the device for its callbacks any more
                _subscribed.pop(self._key, None)

    # -- the clock ------------------------------------------------------------------------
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


_DEVICE_KINDS = frozenset({EventKind.RAW, EventKind.LINE, EventKind.HEARTBEAT, EventKind.DISCONNECTED})

# Over the cache, the subscribed devices and their callback lists. Reentrant: a weak
# reference's callback may run on a thread that holds it (a collection inside an allocation).
_lock = threading.RLock()
# Every Device object alive, by its C handle. The C reference is let go by the weak
# reference's callback, which runs only once the object can no longer be reached: a
# lookup never meets an object on its way out (a __del__ runs while weak references still
# find the object, and would hand out a Device whose handle was gone).
_known: dict[int, "weakref.ref[Device]"] = {}
# Devices with callbacks of their own, by number (the C callbacks' user_data).
_subscribed: dict[int, Device] = {}
_next_key = 0
_trampoline: object = None


def _forget(handle: int, ref: "weakref.ref[Device]") -> None:
    try:
        with _lock:
            if _known.get(handle) is ref:
                del _known[handle]
        _native.library().orvo_device_unref(handle)
    except BaseException:  # noqa: BLE001 - at interpreter exit anything may be gone
        pass


def device_for(handle: int | None) -> Device | None:
    """The Device of a C handle: the existing object for the connection, or a new one
    that holds a C reference of its own."""
    if not handle:
        return None
    with _lock:
        ref = _known.get(handle)
        device = ref() if ref is not None else None
        if device is None:
            device = Device(_native.library().orvo_device_ref(handle))
            _known[handle] = weakref.ref(device, functools.partial(_forget, handle))
        return device


def _device_trampoline() -> object:
    """The one C callback of every device's events, for the life of the process: a device's
    callbacks may still be running when it lets go of them."""
    global _trampoline
    with _lock:
        if _trampoline is None:
            def deliver(user_data: int | None, raw: "ctypes._Pointer[_native.Event]") -> None:
                try:
                    with _lock:
                        device = _subscribed.get(user_data or 0)
                    if device is not None:
                        device._deliver(raw.contents)
                except BaseException as error:  # noqa: BLE001 - never into the library
                    report_failure(0, error)

            _trampoline = _native.EVENT_FN(deliver)
        return _trampoline


def report_failure(device_id: int, error: BaseException) -> None:
    """Hands a callback's exception to the diagnostic handler (it must not reach the library)."""
    try:
        described = "".join(traceback.format_exception_only(type(error), error)).strip()
        payload = described.encode("utf-8", "replace")
        _native.library().orvo_report_callback_failure(device_id, payload, len(payload))
    except BaseException:  # noqa: BLE001 - nothing may leave a callback
        pass
