#!/usr/bin/env python3
"""Event latency and throughput from a simulated device to a Python callback (orvousb).

The Python half of bench/capi/run, which runs it in turn with orvo_capi_bench so that
the Python figure stands beside the C and C++ ones of the same run.

    python_latency.py [--quick] [--tsv]    (ORVOUSB_LIBRARY: the shared library)

Latency: one manager with 4 simulated devices, lines to the devices in turn 1 ms apart
(4 ms per device, clear of the read loop's 1 ms pause), queue to callback.
Throughput: 16 devices, 300 lines queued on each at once, callbacks per second.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python"))
import orvousb  # noqa: E402

LINE = b"C1 12:00:00.00\r"


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[int(q * (len(ordered) - 1))] if ordered else 0.0


def wait_for(condition, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def latency(lines: int, each: int = 4, gap: float = 0.001) -> tuple[list[float], int]:
    """Latencies in µs of `lines` lines spread over `each` devices, and the lines lost."""
    devices = [orvousb.sim.plug() for _ in range(each)]
    per_device = lines // each
    queued: dict[int, list[int]] = {}
    seen: dict[int, list[int]] = {}

    def on_line(event: orvousb.Event) -> None:
        seen[event.device.id].append(time.perf_counter_ns())

    with orvousb.Manager() as manager:
        manager.on_line(on_line)
        manager.start()
        # A manager numbers its connections 1, 2, ... in its pass's order: the bus's.
        ids = [d.id for d in manager.devices()]
        for i in ids:
            queued[i], seen[i] = [], []
        next_at = time.perf_counter()
        for _ in range(per_device):
            for device_id, device in zip(ids, devices):
                next_at += gap
                delay = next_at - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                queued[device_id].append(time.perf_counter_ns())
                device.queue(LINE)
        wait_for(lambda: all(len(seen[i]) >= per_device for i in ids), 30.0)
        out = [(s - q) / 1000.0 for i in ids for q, s in zip(queued[i], seen[i])]
    for device in devices:
        device.unplug()
    return out, per_device * each - len(out)


def throughput(count: int = 16, lines_each: int = 300) -> float:
    devices = [orvousb.sim.plug() for _ in range(count)]
    seen = 0
    lock = threading.Lock()

    def on_line(_event: orvousb.Event) -> None:
        nonlocal seen
        with lock:
            seen += 1

    with orvousb.Manager() as manager:
        manager.on_line(on_line)
        manager.start()
        start = time.perf_counter()
        for _ in range(lines_each):
            for device in devices:
                device.queue(LINE)
        wait_for(lambda: seen >= count * lines_each, 120.0)
        rate = seen / (time.perf_counter() - start)
    for device in devices:
        device.unplug()
    return rate


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer lines; not for the record")
    parser.add_argument("--tsv", action="store_true", help="one line for bench/capi/run")
    args = parser.parse_args()
    orvousb.select_backend("sim")
    values, lost = latency(800 if args.quick else 2000)
    rate = throughput(lines_each=100 if args.quick else 300)
    p50, p99 = percentile(values, 0.50), percentile(values, 0.99)
    if args.tsv:
        print(f"python\t{p50:.2f}\t{p99:.2f}\t{rate:.0f}\t{lost}")
    else:
        print(f"Python callback (orvousb): p50 {p50:.1f} µs, p99 {p99:.1f} µs, {rate:.0f} events/s with 16 devices,"
              f" {lost} lines lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
