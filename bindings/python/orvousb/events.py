"""The events of a Manager, and the bounded stream that carries them to asyncio."""

from __future__ import annotations

import asyncio
import enum
import threading
from collections import deque
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .device import Device


class EventKind(enum.IntEnum):
    """What happened; the values are those of the C interface."""

    CONNECTED = 1
    DISCONNECTED = 2
    RAW = 3
    LINE = 4
    HEARTBEAT = 5
    PNP_ATTACHED = 6
    PNP_DETACHED = 7


@dataclass(frozen=True)
class Event:
    """One event: a connection, a disconnection, a raw chunk, a line, a heartbeat or a
    hot-plug arrival or removal.

    ``data`` holds the bytes: the chunk, the line (without its carriage return) or the
    heartbeat's time of day (``b"13:05:09.4"``); empty for the others. ``device`` is
    None for the two hot-plug events.
    """

    kind: EventKind
    device: Device | None
    data: bytes = b""
    #: For a raw chunk, a line or a heartbeat: when the host read the chunk (for a line,
    #: the one that completed it), in nanoseconds of its steady clock
    #: (``orvousb.steady_time_ns()``); 0 for the others.
    read_time_ns: int = 0
    #: For a heartbeat: its count exactly as sent, the device's time of day in tenths of
    #: a millisecond; 0 for the others.
    device_ticks: int = 0

    @property
    def text(self) -> str:
        """``data`` as text (8-bit characters)."""
        return self.data.decode("latin-1")

    @property
    def time(self) -> str:
        """For a heartbeat: the device's time of day, e.g. ``"13:05:09.4"``."""
        return self.text


class EventStream:
    """Delivers a Manager's events to one asyncio loop, in order, without loss.

    Memory stays bounded: at most `limit` events wait for the consumer. When that many
    are waiting, the thread that delivers waits until the consumer takes one, so
    a slow consumer holds up the devices, exactly as a slow callback does; their data
    waits in the library's queue and then in the devices, none is dropped.
    An event raised on the loop's own thread never waits (it could never be taken).
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, limit: int) -> None:
        self._loop = loop
        self._loop_thread = threading.get_ident()  # made on the loop's thread
        self._limit = limit
        self._condition = threading.Condition()
        self._pending = 0  # handed to the loop and not yet taken by the consumer
        self._closed = False
        self._ready: deque[Event] = deque()
        self._wakeup: asyncio.Future[None] | None = None

    # On any thread that raises an event.
    def put(self, event: Event) -> None:
        with self._condition:
            if self._closed:
                return
            if threading.get_ident() != self._loop_thread:
                while self._pending >= self._limit and not self._closed:
                    self._condition.wait()
                if self._closed:
                    return
            self._pending += 1
        try:
            self._loop.call_soon_threadsafe(self._arrive, event)
        except RuntimeError:  # the loop is closed: nobody will consume
            self.close()

    # On the loop's thread.
    def _arrive(self, event: Event) -> None:
        self._ready.append(event)
        if self._wakeup is not None and not self._wakeup.done():
            self._wakeup.set_result(None)

    async def get(self) -> Event:
        while not self._ready:
            with self._condition:
                if self._closed:
                    raise StopAsyncIteration
            self._wakeup = self._loop.create_future()
            await self._wakeup
            self._wakeup = None
        event = self._ready.popleft()
        with self._condition:
            self._pending -= 1
            self._condition.notify_all()
        return event

    def close(self) -> None:
        """Ends the stream: waiting producers go on, the consumer stops after what arrived."""
        with self._condition:
            self._closed = True
            self._condition.notify_all()
        try:
            self._loop.call_soon_threadsafe(self._wake)
        except RuntimeError:
            pass

    def _wake(self) -> None:
        if self._wakeup is not None and not self._wakeup.done():
            self._wakeup.set_result(None)


class EventSubscription(AsyncIterator[Event]):
    """A Manager's events as an asynchronous iterator (``Manager.events()``), subscribed
    from its creation on. Ends when the manager closes or on ``aclose()``; a subscription
    that is dropped unfinished ends by itself, so that no device waits for it."""

    def __init__(self, stream: EventStream, drop: Callable[[EventStream], None]) -> None:
        self._stream = stream
        self._drop: Callable[[EventStream], None] | None = drop

    def __aiter__(self) -> "EventSubscription":
        return self

    async def __anext__(self) -> Event:
        try:
            return await self._stream.get()
        except StopAsyncIteration:
            self._end()
            raise

    async def aclose(self) -> None:
        """Ends the subscription: waiting devices go on, nothing more arrives."""
        self._end()

    def _end(self) -> None:
        drop, self._drop = self._drop, None
        if drop is not None:
            self._stream.close()
            drop(self._stream)

    def __del__(self) -> None:
        try:
            self._end()
        except BaseException:  # noqa: BLE001 - at interpreter exit anything may be gone
            pass
