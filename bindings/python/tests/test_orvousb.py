import asyncio
import ctypes
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvousb
from orvousb import EventKind


def subscribe_all(manager, collector):
    for kind in EventKind:
        manager.on(kind, collector)


def test_connections_lines_heartbeats_and_raw_chunks(collector):
    virtual = orvousb.sim.plug(serial_number="A-7")
    with orvousb.Manager() as m:
        subscribe_all(m, collector)
        m.start()
        connected = collector.of(EventKind.CONNECTED)
        assert [e.device.id for e in connected] == [1]
        device = connected[0].device
        assert device.info == orvousb.DeviceInfo(0x16D0, 0x0F1E, virtual.path, "A-7")
        assert m.devices() == [device] and m.devices()[0] is device  # one object per connection
        assert (m.attached_count, m.connected_count) == (1, 1)
        virtual.queue("HEL")
        virtual.queue(b"LO\r")
        virtual.queue("ORVO: 471094000\r")
        assert collector.wait(EventKind.LINE) and collector.wait(EventKind.HEARTBEAT)
        assert collector.wait(EventKind.RAW, 3)
        assert [e.data for e in collector.of(EventKind.RAW)] == [b"HEL", b"LO\r", b"ORVO: 471094000\r"]
        assert collector.of(EventKind.LINE)[0].text == "HELLO"
        assert collector.of(EventKind.HEARTBEAT)[0].time == "13:05:09.4"
        assert collector.of(EventKind.LINE)[0].device is device


def test_read_times_heartbeat_counts_and_the_clock_estimate(collector):
    virtual = orvousb.sim.plug()
    with orvousb.Manager() as m:
        subscribe_all(m, collector)
        m.start()
        device = collector.of(EventKind.CONNECTED)[0].device
        assert device.clock_estimate() is None
        device.start_clock_estimate()
        before = orvousb.steady_time_ns()
        virtual.queue("ORVO: 471094000\r")
        assert collector.wait(EventKind.HEARTBEAT)
        heartbeat = collector.of(EventKind.HEARTBEAT)[0]
        assert heartbeat.device_ticks == 471094000
        assert before <= heartbeat.read_time_ns <= orvousb.steady_time_ns()
        assert collector.of(EventKind.CONNECTED)[0].read_time_ns == 0
        estimate = device.clock_estimate(heartbeat.read_time_ns + 1_000_000_000)
        assert estimate.heartbeats == 1 and estimate.uncertainty_ns > 0
        assert abs(estimate.device_time_of_day_ns - 471104000 * 100_000) < 1000  # a second on
        device.stop_clock_estimate()
        assert device.clock_estimate() is None


def test_send_to_all_and_to_one():
    virtual = orvousb.sim.plug()
    with orvousb.Manager() as m:
        m.start()
        m.send("ARM")
        m.devices()[0].send(b"X")
        assert virtual.wait_for_writes(2)
        assert virtual.writes() == [b"ARM\r", b"X"]


def test_hot_plug_while_running(collector):
    with orvousb.Manager() as m:
        subscribe_all(m, collector)
        m.start()
        virtual = orvousb.sim.plug()
        assert collector.wait(EventKind.PNP_ATTACHED)
        assert m.connected_count == 1
        virtual.unplug()
        assert collector.wait(EventKind.DISCONNECTED) and collector.wait(EventKind.PNP_DETACHED)
        gone = collector.of(EventKind.DISCONNECTED)[0].device
        assert gone is collector.of(EventKind.CONNECTED)[0].device and gone.closed
        assert m.connected_count == 0


def test_asyncio_stream_in_order_on_the_loop():
    virtual = orvousb.sim.plug()

    async def main():
        loop_thread = threading.get_ident()
        seen = []
        with orvousb.Manager() as m:
            stream = m.events(limit=4)  # small: producers wait for the consumer; subscribed now
            m.start()
            for i in range(20):
                virtual.queue(f"L{i}\r")
            async for event in stream:
                assert threading.get_ident() == loop_thread
                seen.append(event)
                if event.kind == EventKind.LINE and event.text == "L19":
                    break
            await stream.aclose()
        return seen

    seen = asyncio.run(asyncio.wait_for(main(), 30))
    assert seen[0].kind == EventKind.CONNECTED  # subscribed at events(), before start()
    assert [e.text for e in seen if e.kind == EventKind.LINE] == [f"L{i}" for i in range(20)]


def test_exception_in_callback_goes_to_the_diagnostic_handler(collector):
    diagnostics = []
    reported = threading.Event()

    def handler(d):
        diagnostics.append(d)
        reported.set()

    orvousb.set_diagnostic_handler(handler)
    try:
        virtual = orvousb.sim.plug()
        with orvousb.Manager() as m:
            m.on_line(lambda e: 1 / 0)
            m.on_line(collector)  # a later callback still runs
            m.start()
            virtual.queue("BOOM\r")
            assert reported.wait(10) and collector.wait(EventKind.LINE)
            virtual.queue("AGAIN\r")  # the reading thread goes on
            assert collector.wait(EventKind.LINE, 2)
        d = diagnostics[0]
        assert (d.kind, d.device_id) == ("HandlerException", 1)
        assert d.message == "A callback failed; the failure was dropped."
        assert d.exception == "ZeroDivisionError: division by zero"
    finally:
        orvousb.set_diagnostic_handler(None)


@pytest.mark.parametrize("step, reason", [
    ("get_device_descriptor", "usbIo->GetDeviceDescriptor() failed."),
    ("set_configuration", "Error on configuring device."),
    ("bind_reader", "reader->Bind() failed."),
])
def test_failures_reported_with_device_and_status(step, reason):
    diagnostics = []
    orvousb.set_diagnostic_handler(diagnostics.append)
    try:
        refused = orvousb.sim.plug()
        refused.fail_next(step, orvousb.sim.TIMEOUT)
        with orvousb.Manager() as m:
            m.start()  # a device that does not connect is no failure of the start
            assert (m.attached_count, m.connected_count) == (1, 0)
            assert [(d.kind, d.status, d.message) for d in diagnostics] == [
                ("DeviceRefused", orvousb.sim.TIMEOUT, f"The device {refused.path} was not connected: {reason}")]
        refused.unplug()
        # A failed write: reported, not raised, and it names its device.
        virtual = orvousb.sim.plug()
        with orvousb.Manager() as m:
            m.start()
            device = m.devices()[0]
            virtual.fail_next("write", orvousb.sim.IO_ERROR)
            device.send(b"LOST")
            written = [d for d in diagnostics if d.kind == "WriteFailed"]
            assert [(d.device_id, d.status, d.message) for d in written] == [
                (device.id, orvousb.sim.IO_ERROR, "Writer->WriteSync failed.")]
    finally:
        orvousb.set_diagnostic_handler(None)


def test_close_from_callback(collector):
    virtual = orvousb.sim.plug()
    with orvousb.Manager() as m:
        m.on_disconnected(collector)
        m.on_line(lambda e: e.device.close())
        m.start()
        virtual.queue("BYE\r")
        assert collector.wait(EventKind.DISCONNECTED)
        assert m.connected_count == 0


def test_manager_closed_from_its_own_callback(collector):
    virtual = orvousb.sim.plug()
    m = orvousb.Manager()
    closed = threading.Event()

    def close(event):
        m.close()
        closed.set()

    m.on_line(close)
    m.start()
    virtual.queue("END\r")
    assert closed.wait(10) and m.closed


def test_a_manager_started_after_one_closed_from_its_callback_waits_for_it():
    closing = orvousb.sim.plug()
    m = orvousb.Manager()
    release, closed = threading.Event(), threading.Event()

    def on_line(event):
        m.close()
        closed.set()
        release.wait(10)  # the callback goes on after close(): the freeing waits for it

    m.on_line(on_line)
    m.start()
    closing.queue("END\r")
    assert closed.wait(10)
    threading.Timer(0.3, release.set).start()
    with orvousb.Manager() as again:
        again.start()  # hot-plug following is one per process: the closed one's first
        assert release.is_set()


def test_errors_carry_code_and_exact_message():
    orvousb.sim.fail_next_device_list()
    with orvousb.Manager() as m:
        with pytest.raises(orvousb.Error) as caught:
            m.start()
    assert str(caught.value) == "Unable to create device list. CreateDeviceList returned NULL."
    assert type(caught.value) is orvousb.DeviceListError
    assert (caught.value.message, caught.value.code, caught.value.status) == (str(caught.value), 2, 0)
    with pytest.raises(orvousb.BackendError) as backend:
        orvousb.select_backend("libusb")
    assert str(backend.value) == (
        'The USB backend "sim" is already in use; select a backend before the first USB operation.')
    assert backend.value.code == 5
    with pytest.raises(orvousb.InvalidArgumentError) as invalid:
        orvousb.sim.plug().queue(b"")
    assert invalid.value.code == 8 and str(invalid.value) == "orvo_sim_queue_chunk: a chunk has at least one byte."


def test_package_metadata_matches_the_library():
    import importlib.metadata
    assert orvousb.__version__ == orvousb.version()
    metadata = importlib.metadata.metadata("orvousb")
    assert metadata["Version"] == orvousb.__version__
    assert metadata["License"] == "MIT"


def test_library_not_found_is_clear(tmp_path):
    code = "import orvousb; orvousb.version()"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env={"ORVOUSB_LIBRARY": str(tmp_path / "missing.so"), "PYTHONPATH": ":".join(sys.path)})
    assert result.returncode != 0
    assert "LibraryNotFound: liborvousb could not be loaded. Set ORVOUSB_LIBRARY" in result.stderr


def test_interpreter_exit_with_devices_open():
    script = textwrap.dedent("""
        import orvousb
        orvousb.select_backend("sim")
        virtual = [orvousb.sim.plug() for _ in range(2)]
        m = orvousb.Manager()
        m.on_line(lambda e: None)
        m.on_heartbeat(lambda e: None)
        m.start()
        for v in virtual:
            for i in range(50):
                v.queue("ORVO: 471094000\\r" if i % 2 else "LINE\\r")
        print("exiting", m.connected_count, flush=True)
    """)
    import os
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting 2\n" and result.stderr == ""


def test_a_device_has_events_of_its_own_after_the_managers(collector):
    virtual = orvousb.sim.plug()
    order = []
    with orvousb.Manager() as m:
        m.on_connected(collector)
        for kind in (EventKind.RAW, EventKind.LINE, EventKind.HEARTBEAT, EventKind.DISCONNECTED):
            m.on(kind, lambda e: order.append(("manager", e.kind, e.data, threading.get_ident())))
        m.start()
        device = collector.of(EventKind.CONNECTED)[0].device
        with pytest.raises(ValueError):
            device.on(EventKind.CONNECTED, collector)
        for kind in (EventKind.RAW, EventKind.LINE, EventKind.HEARTBEAT, EventKind.DISCONNECTED):
            device.on(kind, lambda e: order.append(("device", e.kind, e.data, threading.get_ident())))
        for kind in (EventKind.LINE, EventKind.HEARTBEAT, EventKind.DISCONNECTED):
            device.on(kind, collector)
        path = device.info.path
        del device  # the callbacks stay while the connection is open
        virtual.queue("HEL")
        virtual.queue("LO\r")
        virtual.queue("ORVO: 471094000\r")
        assert collector.wait(EventKind.LINE) and collector.wait(EventKind.HEARTBEAT)
        line = collector.of(EventKind.LINE)[0]
        assert line.text == "HELLO" and line.device.info.path == path and line.device.id == 1
        virtual.unplug()
        assert collector.wait(EventKind.DISCONNECTED)  # the device's, after its entry in `order`
    expected = []
    for kind, data in [(EventKind.RAW, b"HEL"), (EventKind.RAW, b"LO\r"), (EventKind.LINE, b"HELLO"),
                       (EventKind.RAW, b"ORVO: 471094000\r"), (EventKind.HEARTBEAT, b"13:05:09.4"),
                       (EventKind.DISCONNECTED, b"")]:
        expected += [("manager", kind, data), ("device", kind, data)]  # the manager's first
    assert [entry[:3] for entry in order] == expected
    assert len({entry[3] for entry in order}) == 1  # all on the delivering thread
    assert threading.get_ident() not in {entry[3] for entry in order}


def test_removing_a_device_callback(collector):
    virtual = orvousb.sim.plug()
    lines = []
    with orvousb.Manager() as m:
        m.on_line(collector)
        m.start()
        device = m.devices()[0]
        callback = device.on_line(lambda e: lines.append(e.text))
        virtual.queue("ONE\r")
        assert collector.wait(EventKind.LINE)
        device.remove(EventKind.LINE, callback)  # waits for a call running on the delivering thread
        virtual.queue("TWO\r")
        assert collector.wait(EventKind.LINE, 2)
        device.remove(EventKind.LINE, callback)  # again: nothing
    assert lines in (["ONE"], [])  # ONE's call may have been under way, TWO's never began
    assert "TWO" not in lines


def test_a_device_looked_up_while_another_object_of_it_goes_is_whole():
    """One device streams one-byte chunks, so its reading thread makes and drops Device
    objects all the time, while this thread looks the device up again and again."""
    virtual = orvousb.sim.plug()
    stop = threading.Event()
    broken = []

    def on_raw(event):
        if event.device.id != 1:
            broken.append(("event", event.device.id))

    def feed():
        while not stop.is_set():
            for _ in range(64):
                virtual.queue(b"x")
            virtual.wait_until_input_drained()

    with orvousb.Manager() as m:
        m.on_raw(on_raw)
        m.start()
        path = virtual.path
        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            end = orvousb.steady_time_ns() + 1_500_000_000
            while orvousb.steady_time_ns() < end and not broken:
                dev = m.devices()[0]
                if dev.id != 1 or dev.info.path != path or dev.closed:
                    broken.append(("lookup", dev.id, dev.info.path, dev.closed))
                del dev
        finally:
            stop.set()
            feeder.join()
        assert m.devices()[0].id == 1
    assert broken == []


def test_dispose_does_not_wait_for_a_hot_plug_callback_that_waits_for_the_disposing_thread():
    entered, work_done, left = threading.Event(), threading.Event(), threading.Event()
    saw_work = []

    def on_attached(event):
        entered.set()
        saw_work.append(work_done.wait(10))  # as a call handed to the disposing thread would
        left.set()

    with orvousb.Manager() as m:
        m.on_pnp_attached(on_attached)
        m.start()
        orvousb.sim.plug()
        assert entered.wait(10)
        m.dispose()
        work_done.set()
        assert left.wait(10)
    assert saw_work == [True]


def test_the_simulated_bus_names_its_statuses():
    import inspect
    assert set(orvousb.sim.__all__) >= {"plug", "reset", "fail_next_device_list", "VirtualDevice", "Status"}
    default = inspect.signature(orvousb.sim.VirtualDevice.fail_next).parameters["status"].default
    assert default is orvousb.sim.Status.IO_ERROR and "IO_ERROR" in repr(default)
    assert orvousb.sim.IO_ERROR == 0xE0002007


def test_shutdown_ends_everything_and_the_manager_starts_again(collector):
    virtual = [orvousb.sim.plug(), orvousb.sim.plug()]
    done = threading.Event()
    late = []
    with orvousb.Manager() as m:
        m.on_disconnected(collector)
        m.on_raw(lambda e: late.append(e) if done.is_set() and e.device.id <= 2 else None)
        m.start()
        devices = m.devices()
        for v in virtual:
            for _ in range(100):
                v.queue(b"x")
        m.shutdown()
        done.set()
        assert len(collector.of(EventKind.DISCONNECTED)) == 2
        assert all(d.closed for d in devices) and m.connected_count == 0
        # Their callbacks ran before shutdown() returned (on the delivering thread).
        m.start()  # connects them anew (ids 3 and 4), with what they still had queued
        assert m.connected_count == 2
    assert late == []  # no callback of the closed devices once shutdown() had returned


def test_many_busy_devices_callbacks_one_at_a_time_in_order_none_lost(collector):
    """Eight devices with lines queued at once: every line arrives, each device's in
    order, the callbacks one at a time (on the delivering thread, or on a reading thread
    while the delivering thread keeps up), never on the caller's thread."""
    virtual = [orvousb.sim.plug() for _ in range(8)]
    lines = 200
    busy, overlapped = threading.Lock(), []

    def on_line(event):
        alone = busy.acquire(blocking=False)
        if not alone:
            overlapped.append(event)
        try:
            time.sleep(0.0002 if event.text.endswith("7") else 0)  # now and then a slow one
            collector(event)
        finally:
            if alone:
                busy.release()

    with orvousb.Manager() as m:
        m.on_line(on_line)
        m.start()
        for i in range(lines):
            for v in virtual:
                v.queue(f"L{i:04d}\r")
        assert collector.wait(EventKind.LINE, lines * len(virtual), timeout=60)
    by_device = {}
    for event in collector.of(EventKind.LINE):
        by_device.setdefault(event.device.id, []).append(event.text)
    assert sorted(by_device) == list(range(1, 9))
    assert all(texts == [f"L{i:04d}" for i in range(lines)] for texts in by_device.values())
    assert overlapped == []
    assert threading.get_ident() not in collector.threads


def test_a_subscription_dropped_unfinished_holds_up_no_device(collector):
    virtual = orvousb.sim.plug()

    async def main():
        with orvousb.Manager() as m:
            m.on_line(collector)
            events = m.events(limit=2)
            m.start()
            async for event in events:
                assert event.kind == EventKind.CONNECTED
                break
            del events  # ends the subscription: nobody is left to take its events
            for i in range(10):
                virtual.queue(f"L{i}\r")
            return await asyncio.to_thread(collector.wait, EventKind.LINE, 10)

    assert asyncio.run(asyncio.wait_for(main(), 30))


def _python_thread_states() -> int:
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    count, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
    while state:
        count, state = count + 1, api.PyThreadState_Next(state)
    return count


def test_reading_threads_that_ran_callbacks_leave_no_python_state_behind(collector):
    """A reading thread that delivered keeps its Python thread state while it lives (a
    fresh one per callback would cost more than the delivery); it goes with the thread."""
    with orvousb.Manager() as m:
        m.on_line(collector)
        m.on(EventKind.CONNECTED, collector)
        m.start()
        before = _python_thread_states()
        for i in range(30):
            virtual = orvousb.sim.plug()
            assert collector.wait(EventKind.CONNECTED, i + 1, timeout=10)
            device = collector.of(EventKind.CONNECTED)[-1].device
            virtual.queue(f"L{i}\r")
            assert collector.wait(EventKind.LINE, i + 1, timeout=10)
            device.close()
        deadline = time.monotonic() + 10
        while _python_thread_states() > before + 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert _python_thread_states() <= before + 3
    assert len(set(collector.threads)) > 1  # some lines were delivered by their reading threads
