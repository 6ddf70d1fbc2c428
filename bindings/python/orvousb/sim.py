"""orvousb.sim: the simulated bus, virtual timing devices for tests and demos.

Select it before the first USB operation: ``orvousb.select_backend("sim")`` (or set
ORVO_USB_BACKEND=sim). A started Manager then follows plugs and unplugs.

>>> device = orvousb.sim.plug(serial_number="A1")
>>> device.queue("ORVO: 471094000\\r")   # a heartbeat: "13:05:09.4"
"""

from __future__ import annotations

import ctypes
import enum
from typing import Literal

from . import _native
from .device import require_count, to_bytes
from .errors import check

__all__ = ["VirtualDevice", "Status", "Operation", "plug", "reset", "fail_next_device_list",
           "IO_ERROR", "TIMEOUT", "DEVICE_REMOVED", "PIPE_STALLED"]

Operation = Literal["open", "get_device_descriptor", "set_configuration", "unconfigure_device",
                    "bind_writer", "bind_reader", "read", "write"]
_OPERATIONS: dict[str, int] = {
    "open": 0, "get_device_descriptor": 1, "set_configuration": 2, "unconfigure_device": 3,
    "bind_writer": 4, "bind_reader": 5, "read": 6, "write": 7,
}

class Status(enum.IntEnum):
    """USB statuses for fail_next() (any other nonzero 32-bit status works as well)."""

    IO_ERROR = 0xE0002007        #: "Input/output error."
    TIMEOUT = 0xE000100C         #: "The request has been timed out."
    DEVICE_REMOVED = 0xE000100A  #: "Device is removed."
    PIPE_STALLED = 0xE0002006    #: "The endpoint is stalled."


IO_ERROR = Status.IO_ERROR
TIMEOUT = Status.TIMEOUT
DEVICE_REMOVED = Status.DEVICE_REMOVED
PIPE_STALLED = Status.PIPE_STALLED


class VirtualDevice:
    """One virtual device on the simulated bus; stays plugged until unplug()."""

    def __init__(self, handle: int) -> None:
        self._lib = _native.library()
        self._handle: int | None = handle

    def __del__(self) -> None:
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._lib.orvo_sim_device_free(handle)

    @property
    def path(self) -> str:
        """Its device path; ``Device.info.path`` of its connection is the same."""
        return _native.text(self._lib.orvo_sim_device_path(self._handle))

    @property
    def plugged(self) -> bool:
        return bool(self._lib.orvo_sim_is_plugged(self._handle))

    def queue(self, chunk: str | bytes) -> None:
        """Queues one chunk (1 byte or more) for the device's IN endpoint."""
        data = to_bytes(chunk)
        check(self._lib.orvo_sim_queue_chunk(self._handle, data, len(data)))

    def fail_next(self, operation: Operation, status: int = Status.IO_ERROR, times: int = 1) -> None:
        """The next `times` calls of `operation` fail with `status`; `times` 0 clears it."""
        if operation not in _OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}; one of {', '.join(_OPERATIONS)}")
        check(self._lib.orvo_sim_fail_next(self._handle, _OPERATIONS[operation], int(status), times))

    def unplug(self) -> None:
        """Unplugs it: its connection closes itself and the removal is announced."""
        check(self._lib.orvo_sim_unplug(self._handle))

    def writes(self) -> list[bytes]:
        """Every write the host made to it, one entry per transfer, oldest first."""
        count = ctypes.c_size_t()
        check(self._lib.orvo_sim_write_count(self._handle, ctypes.byref(count)))
        result = []
        for index in range(count.value):
            length = ctypes.c_size_t()
            check(self._lib.orvo_sim_get_write(self._handle, index, None, 0, ctypes.byref(length)))
            buffer = ctypes.create_string_buffer(max(length.value, 1))
            check(self._lib.orvo_sim_get_write(self._handle, index, buffer, length.value, ctypes.byref(length)))
            result.append(buffer.raw[: length.value])
        return result

    def clear_writes(self) -> None:
        check(self._lib.orvo_sim_clear_writes(self._handle))

    def wait_for_writes(self, count: int, timeout: float = 10.0) -> bool:
        """Waits up to `timeout` seconds until `count` writes are recorded."""
        require_count(count, "count", 0, ctypes.c_size_t(-1).value)
        return bool(self._lib.orvo_sim_wait_for_writes(self._handle, count, int(timeout * 1000)))

    def wait_until_input_drained(self, timeout: float = 10.0) -> bool:
        """Waits up to `timeout` seconds until every queued chunk has been read."""
        return bool(self._lib.orvo_sim_wait_until_input_drained(self._handle, int(timeout * 1000)))

    def __repr__(self) -> str:
        return f"<orvousb.sim.VirtualDevice {self.path}{'' if self.plugged else ' unplugged'}>"


def plug(vendor_id: int = 0, product_id: int = 0, serial_number: str = "") -> VirtualDevice:
    """Plugs a new virtual device in (0 ids take the defaults 16d0:0f1e)."""
    lib = _native.library()
    options = _native.SimOptions(vendor_id, product_id, serial_number.encode("latin-1"))
    handle = ctypes.c_void_p()
    check(lib.orvo_sim_plug(ctypes.byref(options), ctypes.byref(handle)))
    return VirtualDevice(handle.value)  # type: ignore[arg-type]


def reset() -> None:
    """Unplugs every virtual device and clears the bus's faults."""
    check(_native.library().orvo_sim_reset())


def fail_next_device_list(times: int = 1) -> None:
    """The next `times` device lists cannot be taken (a start then raises DeviceListError)."""
    check(_native.library().orvo_sim_fail_next_device_list(times))
