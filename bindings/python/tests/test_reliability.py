"""What the package does when its host misbehaves: managers closed from their own
callbacks while others start, arguments it cannot use."""

import asyncio
import os
import sys
import threading
import time

import pytest

import orvousb


def waiting(thread):
    """True while `thread` is blocked in one of threading's waits."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_filename == threading.__file__ and frame.f_code.co_name in ("wait", "_wait_for_tstate_lock"):
            return True
        frame = frame.f_back
    return False


def test_a_start_on_another_thread_waits_for_a_close_under_way():
    # Hot-plug following is one per process. A manager that another thread sees closed
    # may still be letting go of it: here its close is held up in the library's shutdown.
    # A start() meanwhile waits until that manager has been freed, rather than failing
    # with "CPnPNotificator.EnableDeviceNotifcation failed." or starting too early.
    in_shutdown, release, destroyed = threading.Event(), threading.Event(), threading.Event()

    class HeldLibrary:
        """The library as the first manager calls it, with its shutdown held up."""

        def __init__(self, lib):
            self._lib = lib

        def __getattr__(self, name):
            return getattr(self._lib, name)

        def orvo_manager_shutdown(self, handle):
            in_shutdown.set()
            release.wait(30)
            return self._lib.orvo_manager_shutdown(handle)

        def orvo_manager_destroy(self, handle):
            self._lib.orvo_manager_destroy(handle)
            destroyed.set()

    virtual = orvousb.sim.plug()
    first = orvousb.Manager()
    first._lib = HeldLibrary(first._lib)
    first.on_line(lambda event: first.close())
    first.start()
    virtual.queue("CLOSE\r")
    assert in_shutdown.wait(10)
    assert first.closed

    second = orvousb.Manager()
    outcome = []

    def start():
        try:
            second.start()
            outcome.append(destroyed.is_set())
        except BaseException as error:  # noqa: BLE001
            outcome.append(error)

    starter = threading.Thread(target=start)
    starter.start()
    deadline = time.monotonic() + 10
    while not outcome and not waiting(starter) and time.monotonic() < deadline:
        time.sleep(0.001)
    release.set()
    starter.join(10)
    try:
        assert outcome == [True], "start() went ahead while the other manager's close was under way"
        assert second.connected_count == 1
    finally:
        second.close()


def test_managers_closed_from_their_own_callbacks_let_the_next_one_start():
    # Sixteen devices stream and one is plugged and unplugged without pause; each round's
    # manager is closed by one of its callbacks (a different kind each round), and the
    # next one starts as soon as this thread sees it closed.
    streaming = [orvousb.sim.plug(serial_number=f"S{i}") for i in range(16)]
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            for v in streaming:
                v.queue("L\rORVO: 471094000\r")
            for v in streaming:
                v.wait_until_input_drained(0.1)

    def plug():
        while not stop.is_set():
            orvousb.sim.plug(serial_number="P").unplug()

    helpers = [threading.Thread(target=feed), threading.Thread(target=plug)]
    for helper in helpers:
        helper.start()
    kinds = ["connected", "disconnected", "raw", "line", "heartbeat", "pnp_attached", "pnp_detached"]
    failures = []
    try:
        for round_ in range(int(os.environ.get("ORVO_RESTART_ROUNDS", "140"))):
            manager = orvousb.Manager()
            closer = kinds[round_ % len(kinds)]
            main = threading.get_ident()

            def close(event, manager=manager):
                if threading.get_ident() != main:
                    manager.close()

            getattr(manager, "on_" + closer)(close)
            try:
                manager.start()
            except orvousb.Error as error:
                failures.append(f"round {round_}: {error}")
                manager.close()
                continue
            deadline = time.monotonic() + 10
            while not manager.closed and time.monotonic() < deadline:
                pass  # the next start as soon as this thread sees it closed
            if not manager.closed:
                failures.append(f"round {round_}: no {closer} callback closed the manager")
                manager.close()
    finally:
        stop.set()
        for helper in helpers:
            helper.join()
    assert failures == []


def _events(manager, limit):
    async def subscribe():
        manager.events(limit=limit)
    asyncio.run(subscribe())


@pytest.mark.parametrize("call, error", [
    (lambda m, v: _events(m, 0), ValueError),             # every raising thread would wait for room for ever
    (lambda m, v: _events(m, -1), ValueError),
    (lambda m, v: _events(m, 2.5), TypeError),
    (lambda m, v: m.send(123), TypeError),                # bytes(123): 123 zero bytes
    (lambda m, v: m.send(None), TypeError),
    (lambda m, v: m.on_line(None), TypeError),            # every later event would fail in delivery
    (lambda m, v: m.on_line(5), TypeError),
    (lambda m, v: m.on_line("print"), TypeError),
    (lambda m, v: m.on(orvousb.EventKind.RAW, object()), TypeError),
    (lambda m, v: m.devices()[0].on_line(None), TypeError),
    (lambda m, v: m.devices()[0].send(7), TypeError),
    (lambda m, v: v.wait_for_writes(2**70), ValueError),  # wrapped to 0 by ctypes: True at once
    (lambda m, v: v.wait_for_writes(-1), ValueError),
    (lambda m, v: v.wait_for_writes("1"), TypeError),
    (lambda m, v: v.queue(42), TypeError),
], ids=["events-limit-0", "events-limit-minus-1", "events-limit-float", "send-int", "send-none",
        "on_line-none", "on_line-int", "on_line-str", "on-object", "device-on_line-none", "device-send-int",
        "wait_for_writes-2**70", "wait_for_writes-minus-1", "wait_for_writes-str", "queue-int"])
def test_what_cannot_be_done_is_refused_at_the_call(call, error):
    virtual = orvousb.sim.plug()
    with orvousb.Manager() as manager:
        manager.start()
        with pytest.raises(error):
            call(manager, virtual)
        # Nothing reached the device, and events still flow.
        assert virtual.writes() == []
        lines = []
        manager.on_line(lines.append)
        virtual.queue("STILL\r")
        deadline = time.monotonic() + 10
        while not lines and time.monotonic() < deadline:
            time.sleep(0.001)
        assert [e.text for e in lines] == ["STILL"]


def _wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.001)
    return True


def test_callbacks_of_one_kind_run_in_the_order_they_were_added():
    virtual = orvousb.sim.plug()
    calls = []
    with orvousb.Manager() as manager:
        for name in "abcdef":
            manager.on_line(lambda event, name=name: calls.append(name))
        device_calls = []
        manager.start()
        device = manager.devices()[0]
        for name in "uvwxyz":
            device.on_line(lambda event, name=name: device_calls.append(name))
        virtual.queue("ONE\r")
        assert _wait_for(lambda: len(calls) == 6 and len(device_calls) == 6)
    assert calls == list("abcdef")
    assert device_calls == list("uvwxyz")


def test_close_closes_the_devices_the_manager_connected():
    virtual = [orvousb.sim.plug(serial_number=f"C{i}") for i in range(3)]
    manager = orvousb.Manager()
    manager.start()
    devices = manager.devices()
    assert len(devices) == 3 and not any(d.closed for d in devices)
    manager.close()
    assert all(d.closed for d in devices)
    # Let go of for good: another manager connects them again.
    with orvousb.Manager() as again:
        again.start()
        assert again.connected_count == 3
    assert len(virtual) == 3


def test_events_that_arrive_together_while_the_loop_is_busy_keep_their_order():
    virtual = orvousb.sim.plug()
    expected = [f"L{i}" for i in range(50)]

    async def main():
        with orvousb.Manager() as manager:
            delivered = []
            manager.on_line(delivered.append)
            events = manager.events()
            manager.start()
            for text in expected:
                virtual.queue(text + "\r")
            # The loop is kept busy (this wait blocks it) until every line has been delivered.
            assert _wait_for(lambda: len(delivered) == len(expected))
            lines = []
            async for event in events:
                if event.kind == orvousb.EventKind.LINE:
                    lines.append(event.text)
                    if len(lines) == len(expected):
                        break
            return lines

    assert asyncio.run(main()) == expected


def test_the_clock_estimate_gives_the_time_of_day_from_either_host_clock():
    # A device an hour ahead of UTC, one heartbeat. Added to the host's steady time, the
    # offset from steady gives the device's time of day; added to UTC, the offset from
    # UTC does (the two offsets are told apart).
    day = 86_400 * 10**9
    hour = 3_600 * 10**9
    virtual = orvousb.sim.plug()
    with orvousb.Manager() as manager:
        beats = []
        manager.on_heartbeat(beats.append)
        manager.start()
        device = manager.devices()[0]
        device.start_clock_estimate()
        utc_now = time.time_ns() % day
        virtual.queue(f"ORVO: {((utc_now + hour) % day) // 100_000}\r")
        assert _wait_for(lambda: beats)
        estimate = device.clock_estimate(beats[0].read_time_ns)
        assert estimate is not None
        assert (estimate.host_time_ns + estimate.offset_from_steady_ns) % day == estimate.device_time_of_day_ns
        utc_then = time.time_ns() % day
        from_utc = (utc_then + estimate.offset_from_utc_ns) % day
        difference = (from_utc - estimate.device_time_of_day_ns + day // 2) % day - day // 2
        assert abs(difference) < 2 * 10**9, "UTC plus the offset from UTC is not the device's time of day"
        assert abs(estimate.offset_from_utc_ns - hour) < 2 * 10**9
