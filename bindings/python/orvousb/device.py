"""orvousb.Device: one connected timing device."""

from __future__ import annotations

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
