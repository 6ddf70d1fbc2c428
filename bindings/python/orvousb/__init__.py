"""orvousb: USB sports-timing devices from Python.

A pure-Python binding (ctypes) of OrvoUsb's C interface. The shared library is found
through the environment variable ORVOUSB_LIBRARY, beside this package, or on the
system's library path.

>>> import orvousb
>>> with orvousb.Manager() as m:
...     m.on_line(lambda e: print(f"device {e.device.id}: {e.text}"))
...     m.on_heartbeat(lambda e: print(f"device {e.device.id} at {e.time}"))
...     m.start()
...     m.send("STATUS")
"""

from __future__ import annotations

import atexit
import ctypes
from typing import Literal

from . import _native, sim
from ._native import LibraryNotFound
from .device import ClockEstimate, Device, DeviceInfo
from .diagnostics import Diagnostic, set_diagnostic_handler
from .errors import (BackendError, DeviceListError, DispatchError, Error, InvalidArgumentError, NotificationError,
                     ThreadError, UsbError, check)
from .events import Event, EventKind
from .manager import Manager, _open

# The package's version, which is the library's it was made with (version() gives the
# loaded library's).
__version__ = "0.1.0"

__all__ = [
    "__version__", "Manager", "Device", "DeviceInfo", "Event", "EventKind", "Diagnostic", "set_diagnostic_handler",
    "Error", "UsbError", "DeviceListError", "NotificationError", "BackendError", "ThreadError",
    "InvalidArgumentError", "DispatchError", "LibraryNotFound", "select_backend", "active_backend",
    "version", "sim", "ClockEstimate", "steady_time_ns",
]

Backend = Literal["sim", "libusb", "winusb"]
_BACKENDS: dict[str, int] = {"sim": 0, "libusb": 1, "winusb": 2}


def select_backend(backend: Backend) -> None:
    """Chooses the process's USB backend; call it before the first Manager.start()."""
    if backend not in _BACKENDS:
        raise ValueError(f"unknown backend {backend!r}; one of sim, libusb, winusb")
    check(_native.library().orvo_select_backend(_BACKENDS[backend]))


def active_backend() -> str:
    """The backend in use ("sim", "libusb" or "winusb"), choosing it now if needed."""
    lib = _native.library()
    value = ctypes.c_int()
    check(lib.orvo_active_backend(ctypes.byref(value)))
    return _native.text(lib.orvo_backend_name(value.value))


def steady_time_ns() -> int:
    """The host's steady clock now, in nanoseconds: the clock of Event.read_time_ns."""
    return int(_native.library().orvo_steady_time_ns())


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _native.text(_native.library().orvo_version_string())


@atexit.register
def _close_at_exit() -> None:
    # The library's threads would otherwise call into an interpreter that is going away.
    for manager in list(_open):
        try:
            manager.close()
        except BaseException:  # noqa: BLE001
            pass
    if _native._library is not None:
        try:
            set_diagnostic_handler(None)
        except BaseException:  # noqa: BLE001
            pass
