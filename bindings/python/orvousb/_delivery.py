"""The thread that hands a Manager's events to Python.

The library copies each event into a bounded queue on the thread that raises it, without
Python (orvo_event_queue_push, no GIL taken); this thread takes the waiting events in
batches, taking the GIL once per batch, and runs the callbacks. When the queue is full the
raising threads wait, so memory stays bounded and no event is lost.

While it keeps up (it waits on an empty queue), the raising thread of the next event
delivers that batch itself (orvo_event_queue_set_drain): the event then reaches Python
after one thread's wake-up instead of two. One thread delivers at a time, so callbacks
still run one at a time and in order.
"""

from __future__ import annotations

import ctypes
import itertools
import threading
import weakref
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Optional

from . import _native
from .device import report_failure
from .errors import check

if TYPE_CHECKING:
    from .device import Device

#: Events taken at once, and events that may wait before a raising thread waits too.
BATCH = 256
CAPACITY = 8192
#: An event kind the library never raises: a point in the queue that a caller waits for.
_MARKER = 0
_DISCONNECTED = 2

# kind, device, data, read time, heartbeat ticks
Pending = tuple[int, Optional["Device"], bytes, int, int]
# The manager's delivery of one event, given the manager (see Delivery's `owner`).
Deliver = Callable[[Any, int, Optional["Device"], bytes, int, int], None]
DeviceFor = Callable[[Optional[int]], Optional["Device"]]

#: The package's marks of a thread, in one thread-local: `depth`, the callbacks of a
#: manager under way on it; `kept`, the Python thread state it keeps (below).
thread_marks = threading.local()

# A thread the library made has no Python thread state of its own: ctypes makes one for
# every callback and frees it after, which costs more than the delivery itself. A thread
# that delivers keeps its state (one PyGILState_Ensure more) until the library tells that
# it ends (_thread_end), when the state goes with ctypes' own release.
_python = getattr(ctypes, "pythonapi", None)  # CPython's own API, where there is one
if _python is not None:
    _python.PyGILState_Ensure.restype = ctypes.c_int
    _python.PyGILState_Ensure.argtypes = []
    _python.PyGILState_Release.restype = None
    _python.PyGILState_Release.argtypes = [ctypes.c_int]


def _keep_thread_state(marks: dict[str, int]) -> None:
    if _python is not None:
        marks["kept"] = _python.PyGILState_Ensure()


def _thread_end(_data: object) -> None:
    kept = thread_marks.__dict__.pop("kept", None)
    if kept is not None and _python is not None:
        _python.PyGILState_Release(kept)


_thread_end_fn = _native.THREAD_END_FN(_thread_end)
_event_at = _native.Event.from_address
_get_ident = threading.get_ident


class Delivery:
    """A queue of a manager's events and the thread that delivers them in order."""

    def __init__(self, owner: weakref.ref[Any], deliver: Deliver, device_for: DeviceFor) -> None:
        self._lib = _native.library()
        handle = ctypes.c_void_p()
        check(self._lib.orvo_event_queue_create(CAPACITY, ctypes.byref(handle)))
        self.queue: int | None = handle.value
        #: The callback to set for each event kind wanted, with `queue` as its user data.
        self.callback = _native.queue_push_callback(self._lib)
        #: The manager, not kept alive by its deliveries, and `deliver(manager, event...)`.
        self._owner = owner
        self._deliver = deliver
        self._device_for = device_for
        self._pending: deque[Pending] = deque()
        #: The Device of each connection with events under way, until its disconnection:
        #: held, so its handle cannot be another connection's meanwhile.
        self._devices: dict[int, Device | None] = {}
        #: Held while events are delivered: a caller that must not overlap a callback
        #: (the removal of a device's last callback of a kind) takes it.
        self.lock = threading.RLock()
        self._markers: dict[int, threading.Event] = {}
        self._marker_numbers = itertools.count(1)
        self._thread: threading.Thread | None = None
        self._closed = False
        self._free_on_exit = False  # destroy() came on the delivering thread itself
        self._start_lock = threading.Lock()
        #: The raising thread that delivers now (its thread.get_ident()), or 0.
        self._drainer = 0
        self._drain_fn = _native.DRAIN_FN(self._drain_here)  # kept: the library calls it
        check(self._lib.orvo_event_queue_set_drain(self.queue, self._drain_fn, _thread_end_fn, None))

    def start(self) -> None:
        """Starts the delivering thread, once."""
        with self._start_lock:
            if self._thread is None and not self._closed:
                self._thread = threading.Thread(target=self._run, name="orvousb events", daemon=True)
                self._thread.start()

    def on_delivering_thread(self) -> bool:
        """Whether this thread delivers now: the delivering thread, or a raising thread in
        the middle of its batch."""
        if self._drainer == threading.get_ident():
            return True
        return self._thread is not None and threading.current_thread() is self._thread

    # -- the delivering thread ------------------------------------------------------------
    def _run(self) -> None:
        take = self._lib.orvo_event_queue_take
        events = (_native.Event * BATCH)()
        count = ctypes.c_size_t()
        try:
            while True:
                # ctypes lets go of the GIL while the library waits.
                if take(self.queue, events, BATCH, ctypes.byref(count), -1) != 0:
                    return  # closed
                with self.lock:
                    self._convert(events, count.value)
                    self._drain()
        finally:
            self._release_markers()
            if self._free_on_exit:
                self._free()

    # -- a raising thread that found the delivering thread waiting ---------------------------
    def _drain_here(self, _data: object, address: int, count: int) -> None:
        # Most often one event, seen through in this one frame: on a thread that has not
        # run Python for a while, each object touched costs a fetch from another core.
        try:
            marks = thread_marks.__dict__
            if "kept" not in marks:
                _keep_thread_state(marks)
            self._drainer = _get_ident()
            with self.lock:
                if self._closed:
                    return
                if count == 1 and not self._pending:
                    event = _event_at(address)
                    kind = event.kind
                    if kind != _MARKER:
                        owner = self._owner()
                        if owner is not None:
                            device = self._device(event.device, kind)
                            length = event.length
                            depth = marks.get("depth", 0)
                            marks["depth"] = depth + 1
                            try:
                                self._deliver(owner, kind, device, event.data[:length] if length else b"",
                                              event.read_time_ns, event.device_ticks)
                            finally:
                                marks["depth"] = depth
                        return
                self._convert((_native.Event * count).from_address(address), count)
                self._drain()
        except BaseException as error:  # noqa: BLE001 - nothing may unwind into the library
            report_failure(0, error)
        finally:
            self._drainer = 0

    def _device(self, handle: int | None, kind: int) -> Device | None:
        """The Device of an event's handle (which holds a reference of its own: the queue
        lets go of the batch's once it is handed over)."""
        if not handle:
            return None
        devices = self._devices
        device = devices.get(handle)
        if device is None:
            device = devices[handle] = self._device_for(handle)
        if kind == _DISCONNECTED:
            del devices[handle]  # its last event
        return device

    def _convert(self, events: ctypes.Array[_native.Event], count: int) -> None:
        """Taken events as Python objects, to the pending queue."""
        append = self._pending.append
        device = self._device
        for event in events[:count]:
            kind = event.kind
            length = event.length
            append((kind, device(event.device, kind), event.data[:length] if length else b"",
                    event.read_time_ns, event.device_ticks))

    def _handle(self, kind: int, device: Device | None, data: bytes, read_time: int, ticks: int) -> None:
        if kind == _MARKER:
            reached = self._markers.pop(read_time, None)
            if reached is not None:
                reached.set()
        else:
            owner = self._owner()
            if owner is not None:
                self._deliver(owner, kind, device, data, read_time, ticks)

    def _drain(self) -> None:
        """Delivers the pending events, in order."""
        pending = self._pending
        handle = self._handle
        marks = thread_marks.__dict__
        depth = marks.get("depth", 0)
        marks["depth"] = depth + 1
        try:
            while pending:
                handle(*pending.popleft())
        finally:
            marks["depth"] = depth

    def _release_markers(self) -> None:
        markers, self._markers = self._markers, {}
        for reached in markers.values():
            reached.set()

    # -- from any thread ------------------------------------------------------------------
    def flush(self) -> None:
        """Returns once every event queued before the call has been delivered. On the
        delivering thread itself (a callback that closes a device or starts the manager)
        it delivers them there, after the events taken before them."""
        if self._thread is None or self._closed or self.queue is None:
            return
        if self.on_delivering_thread():
            take = self._lib.orvo_event_queue_take
            events = (_native.Event * BATCH)()
            count = ctypes.c_size_t()
            with self.lock:
                while take(self.queue, events, BATCH, ctypes.byref(count), 0) == 0 and count.value:
                    self._convert(events, count.value)
                self._drain()
            return
        number = next(self._marker_numbers)
        reached = threading.Event()
        self._markers[number] = reached
        marker = _native.Event(_MARKER, None, None, 0, 0, number, 0)
        self._lib.orvo_event_queue_push(self.queue, ctypes.byref(marker))  # may wait for room
        thread = self._thread
        while not reached.wait(0.1):
            if self._closed or not thread.is_alive():
                return

    def close(self) -> None:
        """Stops the deliveries: the thread ends after the event under way; events still
        queued are dropped, and so is every later one."""
        self._closed = True
        if self.queue is not None:
            self._lib.orvo_event_queue_close(self.queue)
        self._release_markers()
        self._devices.clear()

    def destroy(self) -> None:
        """After close(), once nothing can push any more (the manager destroyed): waits for
        the thread, unless called on it, and frees the queue."""
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        elif thread is not None:
            self._free_on_exit = True  # on the delivering thread: it frees the queue as it ends
            return
        self._free()

    def _free(self) -> None:
        queue, self.queue = self.queue, None
        if queue is not None:
            self._lib.orvo_event_queue_destroy(queue)
