"""Loading liborvousb and declaring the C interface (zarel/orvousb.h) to ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path

LIBRARY_VARIABLE = "ORVOUSB_LIBRARY"

c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
c_int = ctypes.c_int
c_size_t = ctypes.c_size_t
c_uint16 = ctypes.c_uint16
c_uint32 = ctypes.c_uint32
c_int32 = ctypes.c_int32


class Event(ctypes.Structure):
    _fields_ = [
        ("kind", c_int),
        ("device", c_void_p),
        ("data", ctypes.POINTER(ctypes.c_char)),
        ("length", c_size_t),
        ("connected", c_int),
        ("read_time_ns", ctypes.c_int64),
        ("device_ticks", c_int32),
    ]


class ClockEstimate(ctypes.Structure):
    _fields_ = [
        ("host_time_ns", ctypes.c_int64),
        ("device_time_of_day_ns", ctypes.c_int64),
        ("offset_from_steady_ns", ctypes.c_int64),
        ("offset_from_utc_ns", ctypes.c_int64),
        ("drift_ppm", ctypes.c_double),
        ("uncertainty_ns", ctypes.c_int64),
        ("heartbeats", c_int),
    ]


class Diagnostic(ctypes.Structure):
    _fields_ = [
        ("kind", c_int),
        ("message", ctypes.POINTER(ctypes.c_char)),
        ("message_length", c_size_t),
        ("device_id", c_int),
        ("has_status", c_int),
        ("status", c_uint32),
        ("exception", ctypes.POINTER(ctypes.c_char)),
        ("exception_length", c_size_t),
    ]


class SimOptions(ctypes.Structure):
    _fields_ = [("vendor_id", c_uint16), ("product_id", c_uint16), ("serial_number", c_char_p)]


class UsbId(ctypes.Structure):
    _fields_ = [("vendor_id", c_uint16), ("product_id", c_uint16)]


# ctypes takes the GIL itself when the library calls one of these from its threads.
EVENT_FN = ctypes.CFUNCTYPE(None, c_void_p, ctypes.POINTER(Event))
DIAGNOSTIC_FN = ctypes.CFUNCTYPE(None, c_void_p, ctypes.POINTER(Diagnostic))
# The events' address as a number: ctypes makes a pointer argument through its type's
# constructor, several times the cost.
DRAIN_FN = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, c_size_t)
THREAD_END_FN = ctypes.CFUNCTYPE(None, c_void_p)

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "orvo_strerror": (c_char_p, [c_int]),
    "orvo_last_error_message": (c_char_p, []),
    "orvo_last_error_status": (c_uint32, []),
    "orvo_usb_status_text": (c_char_p, [c_uint32]),
    "orvo_version_string": (c_char_p, []),
    "orvo_select_backend": (c_int, [c_int]),
    "orvo_active_backend": (c_int, [ctypes.POINTER(c_int)]),
    "orvo_backend_name": (c_char_p, [c_int]),
    "orvo_backend_available": (c_int, [c_int]),
    "orvo_set_device_filter": (c_int, [ctypes.POINTER(UsbId), c_size_t]),
    "orvo_get_device_filter": (c_int, [ctypes.POINTER(UsbId), c_size_t, ctypes.POINTER(c_size_t)]),
    "orvo_set_diagnostic_handler": (c_int, [DIAGNOSTIC_FN, c_void_p]),
    "orvo_diagnostic_kind_name": (c_char_p, [c_int]),
    "orvo_report_callback_failure": (None, [c_int, c_char_p, c_size_t]),
    "orvo_device_ref": (c_void_p, [c_void_p]),
    "orvo_device_unref": (None, [c_void_p]),
    "orvo_device_send": (c_int, [c_void_p, c_char_p, c_size_t]),
    "orvo_device_close": (c_int, [c_void_p]),
    "orvo_device_set_callback": (c_int, [c_void_p, c_int, EVENT_FN, c_void_p]),
    "orvo_device_is_closed": (c_int, [c_void_p]),
    "orvo_device_id": (c_int, [c_void_p]),
    "orvo_device_vendor_id": (c_uint16, [c_void_p]),
    "orvo_device_product_id": (c_uint16, [c_void_p]),
    "orvo_device_path": (c_char_p, [c_void_p]),
    "orvo_device_serial_number": (c_char_p, [c_void_p]),
    "orvo_steady_time_ns": (ctypes.c_int64, []),
    "orvo_device_start_clock_estimate": (c_int, [c_void_p]),
    "orvo_device_stop_clock_estimate": (c_int, [c_void_p]),
    "orvo_device_clock_estimate": (c_int, [c_void_p, ctypes.c_int64, ctypes.POINTER(ClockEstimate)]),
    "orvo_manager_create": (c_int, [c_void_p, ctypes.POINTER(c_void_p)]),
    "orvo_manager_destroy": (None, [c_void_p]),
    "orvo_manager_set_callback": (c_int, [c_void_p, c_int, EVENT_FN, c_void_p]),
    "orvo_manager_start": (c_int, [c_void_p]),
    "orvo_manager_dispose": (c_int, [c_void_p]),
    "orvo_manager_shutdown": (c_int, [c_void_p]),
    "orvo_manager_send": (c_int, [c_void_p, c_char_p, c_size_t]),
    "orvo_manager_connected_devices": (c_int, [c_void_p, ctypes.POINTER(ctypes.POINTER(c_void_p)),
                                               ctypes.POINTER(c_size_t)]),
    "orvo_device_list_free": (None, [ctypes.POINTER(c_void_p)]),
    "orvo_manager_attached_count": (c_int32, [c_void_p]),
    "orvo_manager_connected_count": (c_int32, [c_void_p]),
    "orvo_sim_plug": (c_int, [ctypes.POINTER(SimOptions), ctypes.POINTER(c_void_p)]),
    "orvo_sim_device_free": (None, [c_void_p]),
    "orvo_sim_unplug": (c_int, [c_void_p]),
    "orvo_sim_reset": (c_int, []),
    "orvo_sim_device_path": (c_char_p, [c_void_p]),
    "orvo_sim_is_plugged": (c_int, [c_void_p]),
    "orvo_sim_queue_chunk": (c_int, [c_void_p, c_char_p, c_size_t]),
    "orvo_sim_fail_next": (c_int, [c_void_p, c_int, c_uint32, c_int]),
    "orvo_sim_fail_next_device_list": (c_int, [c_int]),
    "orvo_sim_write_count": (c_int, [c_void_p, ctypes.POINTER(c_size_t)]),
    "orvo_sim_get_write": (c_int, [c_void_p, c_size_t, c_char_p, c_size_t, ctypes.POINTER(c_size_t)]),
    "orvo_sim_clear_writes": (c_int, [c_void_p]),
    "orvo_sim_wait_for_writes": (c_int, [c_void_p, c_size_t, c_int]),
    "orvo_sim_wait_until_input_drained": (c_int, [c_void_p, c_int]),
    "orvo_event_queue_create": (c_int, [c_size_t, ctypes.POINTER(c_void_p)]),
    "orvo_event_queue_push": (None, [c_void_p, ctypes.POINTER(Event)]),
    "orvo_event_queue_take": (c_int, [c_void_p, ctypes.POINTER(Event), c_size_t, ctypes.POINTER(c_size_t), c_int32]),
    "orvo_event_queue_set_drain": (c_int, [c_void_p, DRAIN_FN, THREAD_END_FN, c_void_p]),
    "orvo_event_queue_close": (c_int, [c_void_p]),
    "orvo_event_queue_destroy": (None, [c_void_p]),
}


def _candidates() -> list[str]:
    """Where the library is looked for, in order."""
    found: list[str] = []
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        return [explicit]  # an explicit choice is the only one tried
    here = Path(__file__).resolve().parent
    for pattern in ("liborvousb.so*", "orvousb.dll", "liborvousb*.dylib"):
        found.extend(str(p) for p in sorted(here.glob(pattern)))
    system = ctypes.util.find_library("orvousb")
    if system:
        found.append(system)
    if sys.platform.startswith("linux"):
        found.extend(["liborvousb.so", "liborvousb.so.0.1"])
    elif sys.platform == "win32":
        found.append("orvousb.dll")
    return found


class LibraryNotFound(OSError):
    """The shared library liborvousb could not be loaded."""


_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The loaded library, with every function declared; loaded on first use."""
    global _library
    with _lock:
        if _library is None:
            _library = _declare(_load())
        return _library


def _load() -> ctypes.CDLL:
    tried: list[str] = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise LibraryNotFound(
        "liborvousb could not be loaded. Set ORVOUSB_LIBRARY to the library's path, put the "
        "library beside the orvousb package, or install it where the system finds it. Tried: "
        + ("; ".join(tried) if tried else "nothing")
    )


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def queue_push_callback(lib: ctypes.CDLL) -> object:
    """orvo_event_queue_push as an event callback for the library: it runs on the raising
    thread without Python (no GIL taken)."""
    address = ctypes.cast(lib.orvo_event_queue_push, c_void_p).value
    assert address is not None
    return EVENT_FN(address)


def text(value: bytes | None) -> str:
    """A C string of the library as str (the library's texts are ASCII or 8-bit)."""
    return value.decode("latin-1") if value else ""
