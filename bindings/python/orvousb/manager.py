"""orvousb.Manager: the device manager."""

from __future__ import annotations

import asyncio
import ctypes
import sys
import threading
import weakref
from collections.abc import Callable
from typing import TypeVar

from . import _native
from ._delivery import Delivery, thread_marks
from .device import Device, device_for, report_failure, require_callable, require_count, to_bytes
from .errors import check
from .events import Event, EventKind, EventStream, EventSubscription

Callback = Callable[[Event], object]
_KINDS = {int(kind): kind for kind in EventKind}
F = TypeVar("F", bound=Callback)

# Its `depth`, the mark of "inside a callback of a manager", so that close() from a
# callback does not wait for itself.
_inside = thread_marks
_new = object.__new__

# Every open manager, closed at interpreter exit (see __init__.py).
_open: "weakref.WeakSet[Manager]" = weakref.WeakSet()

# Closes under way, each until its manager has been freed (on a thread of its own when
# closed from one of its callbacks). Hot-plug following is one per process: a manager
# that starts waits for them. A close is listed before `closed` turns true, so a thread
# that has seen a manager closed never starts another one too early.
_closing: "set[threading.Event]" = set()
_closing_lock = threading.Lock()


def _wait_for_closing() -> None:
    if getattr(_inside, "depth", 0):
        return  # a callback's thread: the closing manager may be waiting for it
    with _closing_lock:
        pending = list(_closing)
    for done in pending:
        done.wait()


class Manager:
    """The device manager: finds and connects the timing devices, follows hot-plug, and
    delivers their events.

    >>> with orvousb.Manager() as m:
    ...     m.on_line(lambda e: print(e.device.id, e.text))
    ...     m.start()

    Callbacks run one at a time, in the order of the events, on the manager's
    delivering thread ("orvousb events"): the library queues each event on the thread
    that raises it, without Python, and that thread takes them in batches; while it
    keeps up, the thread that raised an event delivers it itself. A slow
    callback holds up every device of the manager once some thousands of events wait
    (none is lost). start() returns once the first connections' callbacks have run, and
    Device.close() once the disconnection's have. An exception in a callback is reported
    to the diagnostic handler (orvousb.set_diagnostic_handler) and dropped. For asyncio,
    ``async for event in m.events()`` delivers the events on the loop.

    Letting go: dispose() ends hot-plug following only; shutdown() ends everything
    (hot-plug, every connected device, their reading threads) and the manager can start
    again; leaving the ``with`` block (or close(), or the manager's collection) shuts
    down and frees it, and no callback runs after that. A device's own callbacks
    (``Device.on_line`` and the rest) run after the manager's for the same event.
    """

    def __init__(self) -> None:
        self._lib = _native.library()
        handle = ctypes.c_void_p()
        check(self._lib.orvo_manager_create(None, ctypes.byref(handle)))
        self._handle: int | None = handle.value
        # Reentrant: a subscription that the collector ends (EventSubscription.__del__) may
        # take it on a thread that holds it already.
        self._lock = threading.RLock()
        # Replaced, never changed in place: a delivery reads them without the lock.
        self._callbacks: dict[int, tuple[Callback, ...]] = {int(kind): () for kind in EventKind}
        self._streams: tuple[EventStream, ...] = ()
        self._subscribed: set[EventKind] = set()
        this = weakref.ref(self)  # the delivering thread must not keep the manager alive

        def known_device(raw: int | None) -> Device | None:
            device = device_for(raw)
            if device is not None and device._manager is None:
                device._manager = this
            return device

        self._delivery = Delivery(this, Manager._deliver, known_device)
        _open.add(self)

    # -- context management -----------------------------------------------------------
    def __enter__(self) -> "Manager":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except BaseException:  # noqa: BLE001 - at interpreter exit anything may be gone
            pass

    # -- callbacks ----------------------------------------------------------------------
    def on(self, kind: EventKind, callback: F) -> F:
        """Calls `callback(event)` for every event of `kind`; returns it (usable as a decorator)."""
        require_callable(callback)
        with self._lock:
            self._callbacks[int(kind)] += (callback,)
            self._subscribe(kind)
        return callback

    def on_connected(self, callback: F) -> F:
        """A device was connected (``event.device``)."""
        return self.on(EventKind.CONNECTED, callback)

    def on_disconnected(self, callback: F) -> F:
        """A device's connection was closed."""
        return self.on(EventKind.DISCONNECTED, callback)

    def on_raw(self, callback: F) -> F:
        """Every chunk as read (``event.data``, 1 to 16 bytes)."""
        return self.on(EventKind.RAW, callback)

    def on_line(self, callback: F) -> F:
        """Every complete line that is not a heartbeat (``event.text``)."""
        return self.on(EventKind.LINE, callback)

    def on_heartbeat(self, callback: F) -> F:
        """Every heartbeat (``event.time``, e.g. ``"13:05:09.4"``)."""
        return self.on(EventKind.HEARTBEAT, callback)

    def on_pnp_attached(self, callback: F) -> F:
        """A device of the timing devices' class arrived (after the pass that followed)."""
        return self.on(EventKind.PNP_ATTACHED, callback)

    def on_pnp_detached(self, callback: F) -> F:
        """A device of the timing devices' class was removed (after the pass that followed)."""
        return self.on(EventKind.PNP_DETACHED, callback)

    def remove(self, kind: EventKind, callback: Callback) -> None:
        """Stops calling `callback` for `kind`; a delivery under way may still call it."""
        with self._lock:
            callbacks = list(self._callbacks[int(kind)])
            if callback in callbacks:
                callbacks.remove(callback)
                self._callbacks[int(kind)] = tuple(callbacks)

    def _subscribe(self, kind: EventKind) -> None:
        """Has the library queue the events of `kind` for the delivering thread."""
        if kind in self._subscribed or self._handle is None:
            return
        self._delivery.start()
        check(self._lib.orvo_manager_set_callback(self._handle, int(kind), self._delivery.callback,
                                                  self._delivery.queue))
        self._subscribed.add(kind)

    def _subscribe_for_device(self, kinds: list[EventKind]) -> bool:
        """A device's own callbacks are delivered with this manager's events: has the
        library queue `kinds`; false when the manager is closed."""
        with self._lock:
            if self._handle is None:
                return False
            for kind in kinds:
                self._subscribe(kind)
            return True

    # On the delivering thread, for every event in order.
    def _deliver(self, kind: int, device: Device | None, data: bytes, read_time: int, ticks: int) -> None:
        callbacks = self._callbacks[kind]
        streams = self._streams
        own = device is not None and device._key != 0
        if not (callbacks or streams or own):
            return
        # Not Event(...): the frozen dataclass's __init__ sets each field through
        # object.__setattr__, at twice the cost.
        event = _new(Event)
        fields = event.__dict__
        fields["kind"] = _KINDS[kind]
        fields["device"] = device
        fields["data"] = data
        fields["read_time_ns"] = read_time
        fields["device_ticks"] = ticks
        for stream in streams:
            stream.put(event)
        for callback in callbacks:
            try:
                callback(event)
            except BaseException as error:  # noqa: BLE001 - reported, never into the library
                report_failure(device.id if device else 0, error)
        if own and device is not None:
            device._deliver_event(event)

    # -- asyncio ------------------------------------------------------------------------
    def events(self, limit: int = 1024) -> EventSubscription:
        """Every event of this manager from this call on, in order, on the running loop's
        thread: ``events = m.events(); m.start(); async for event in events: ...`` sees
        the first connections. Call it on the loop's thread.

        At most `limit` events wait for the consumer; beyond that the device that raises
        the next one waits (see EventStream): no event is lost and memory stays bounded.
        The subscription ends when the manager is closed, with ``aclose()``, or when the
        subscription object goes (as after ``break`` out of an ``async for`` over it).
        """
        # At least one event must fit, or every raising thread would wait for ever.
        require_count(limit, "limit", 1, sys.maxsize)
        stream = EventStream(asyncio.get_running_loop(), limit)
        with self._lock:
            self._live()
            self._streams += (stream,)
            for kind in EventKind:
                self._subscribe(kind)
        return EventSubscription(stream, self._drop_stream)

    def _drop_stream(self, stream: EventStream) -> None:
        with self._lock:
            self._streams = tuple(s for s in self._streams if s is not stream)

    # -- operations ---------------------------------------------------------------------
    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the manager is closed")
        return self._handle

    def start(self) -> None:
        """Starts hot-plug following and connects every attached device; the first
        connections' callbacks have run when it returns. Raises an
        orvousb.Error subclass when the start fails (the manager counts as started)."""
        _wait_for_closing()
        try:
            check(self._lib.orvo_manager_start(self._live()))
        finally:
            self._delivery.flush()  # the first connections' callbacks

    def dispose(self) -> None:
        """Stops hot-plug following; connected devices stay connected. A hot-plug callback
        already running is not waited for (it may be waiting for this thread)."""
        check(self._lib.orvo_manager_dispose(self._live()))

    def shutdown(self) -> None:
        """Ends everything: dispose(), closes every connected device, and waits until their
        reading threads have ended and their events (the on_disconnected callbacks among
        them) have been delivered, so that none of their callbacks runs any more. The
        manager stays usable; start() starts again. Called from a callback it does not
        wait for the reading threads (one may be waiting for this thread). The C
        interface's orvo_manager_shutdown()."""
        try:
            check(self._lib.orvo_manager_shutdown(self._live()))
        finally:
            self._delivery.flush()

    def send(self, command: str | bytes) -> None:
        """Sends `command` to every connected device, with a carriage return appended
        unless it ends with one. Failed writes go to the diagnostic handler."""
        payload = to_bytes(command)
        check(self._lib.orvo_manager_send(self._live(), payload, len(payload)))

    def devices(self) -> list[Device]:
        """The connected devices, in connection order (a copy)."""
        array = ctypes.POINTER(ctypes.c_void_p)()
        count = ctypes.c_size_t()
        check(self._lib.orvo_manager_connected_devices(self._live(), ctypes.byref(array), ctypes.byref(count)))
        try:
            devices = [device for device in (device_for(array[i]) for i in range(count.value)) if device]
            for device in devices:
                if device._manager is None:
                    device._manager = weakref.ref(self)
            return devices
        finally:
            self._lib.orvo_device_list_free(array)

    @property
    def attached_count(self) -> int:
        """Devices the last pass found attached, connected or not."""
        return int(self._lib.orvo_manager_attached_count(self._live()))

    @property
    def connected_count(self) -> int:
        """Connected devices."""
        return int(self._lib.orvo_manager_connected_count(self._live()))

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self, close_devices: bool = True) -> None:
        """Closes the devices this manager connected (unless `close_devices` is False) and
        frees the manager. No callback runs after it returns, except when it is called
        from a callback: then the rest finishes once the callbacks have returned. A
        manager started on another thread while a close is under way (``closed`` is
        already true) waits for it to finish. A second call does nothing."""
        done = threading.Event()
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                with _closing_lock:
                    _closing.add(done)
            streams, self._streams = self._streams, ()
            for kind in self._callbacks:
                self._callbacks[kind] = ()
        if handle is None:
            return
        delivery = self._delivery

        def finished() -> None:
            with _closing_lock:
                _closing.discard(done)
            done.set()

        def destroy() -> None:
            try:
                self._lib.orvo_manager_destroy(handle)  # ctypes lets go of the GIL meanwhile
                delivery.destroy()  # nothing pushes any more: the queue may go
            finally:
                finished()

        handed_on = False  # to destroy(), which ends the close
        try:
            _open.discard(self)
            delivery.close()  # no callback from now on; raising threads waiting for room go on
            # Producers waiting for room in a stream must go on, or destruction waits for them.
            for stream in streams:
                stream.close()
            if close_devices:
                self._lib.orvo_manager_shutdown(handle)  # ctypes lets go of the GIL meanwhile
            if getattr(_inside, "depth", 0):
                # Inside one of the callbacks: the destruction waits for the callbacks of
                # other threads, so it runs on a thread of its own.
                threading.Thread(target=destroy, name="orvousb close").start()
                handed_on = True
            else:
                handed_on = True
                destroy()
        finally:
            if not handed_on:
                finished()  # nobody would end it: a start() must not wait for it for ever

    def __repr__(self) -> str:
        return "<orvousb.Manager closed>" if self._handle is None else f"<orvousb.Manager {self.connected_count} connected>"
