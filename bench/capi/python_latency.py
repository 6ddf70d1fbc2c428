#!/usr/bin/env python3
"""Event latency and throughput from simulated devices to a Python callback (orvousb),
beside the C++ handler in the same process.

The Python half of bench/capi/run. The C++ side is bench/capi/python_anchor.cpp, loaded
with ctypes over the same shared library and simulated bus: a C++ manager with devices
of its own, and one C++ thread that feeds the lines of both sides.

    python_latency.py [--quick] [--tsv]    (ORVOUSB_LIBRARY: the shared library;
                                            ORVO_BENCH_ANCHOR: liborvo_bench_anchor.so)

Latency: 16 devices on each side, one line per device every 2 ms, the 32 devices in
turn (the C++ and the Python side alternating), queue to callback; rounds with managers
of their own, p50 and p99 the medians over the rounds.
Throughput: 16 devices on each side, then 127, with lines queued on all of both sides
at once: events per second of each side from the first line queued to its last seen.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python"))
import orvousb  # noqa: E402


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


def load_anchor() -> ctypes.CDLL:
    orvousb._native.library()  # the shared library first: the anchor uses the loaded one
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.environ.get("ORVO_BENCH_ANCHOR",
                          os.path.join(here, "..", "..", "build", "bench", "bench", "liborvo_bench_anchor.so"))
    lib = ctypes.CDLL(path)
    lib.anchor_create.restype = ctypes.c_void_p
    lib.anchor_create.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.anchor_destroy.argtypes = [ctypes.c_void_p]
    lib.anchor_host_path.restype = ctypes.c_char_p
    lib.anchor_host_path.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.anchor_wait_for_host.argtypes = [ctypes.c_void_p]
    lib.anchor_feed.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.anchor_sent.restype = ctypes.c_int64
    lib.anchor_sent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.anchor_cxx_latencies.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_int]
    lib.anchor_flood.restype = ctypes.c_double
    lib.anchor_flood.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.anchor_cxx_rate.restype = ctypes.c_double
    lib.anchor_cxx_rate.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_int]
    return lib


class Side:
    """The host's devices of one anchor, and the Python manager that connects them."""

    def __init__(self, anchor_lib: ctypes.CDLL, anchor: int, count: int) -> None:
        self.paths = {anchor_lib.anchor_host_path(anchor, i).decode(): i for i in range(count)}
        self.index: dict[orvousb.Device, int] = {}

    def map(self, manager: orvousb.Manager) -> None:
        for device in manager.devices():
            self.index[device] = self.paths[device.info.path]


def latency_round(lib: ctypes.CDLL, count: int, lines: int) -> tuple[list[float], list[float], int]:
    anchor = lib.anchor_create(count, count)
    side = Side(lib, anchor, count)
    seen: list[list[int]] = [[] for _ in range(count)]
    clock = time.monotonic_ns  # the steady clock of the C++ side

    def on_line(event: orvousb.Event) -> None:
        seen[side.index[event.device]].append(clock())

    try:
        with orvousb.Manager() as manager:
            manager.on_line(on_line)
            manager.start()
            side.map(manager)
            lib.anchor_wait_for_host(anchor)
            lib.anchor_feed(anchor, lines, 2000 // (2 * count))  # ctypes lets go of the GIL
            wait_for(lambda: all(len(s) >= lines for s in seen), 30.0)
            python = [(t - lib.anchor_sent(anchor, d, i)) / 1000.0
                      for d in range(count) for i, t in enumerate(seen[d][:lines])]
        out = (ctypes.c_double * (count * lines))()
        cxx = list(out[: lib.anchor_cxx_latencies(anchor, out, count * lines)])
        return python, cxx, count * lines - len(python)
    finally:
        lib.anchor_destroy(anchor)


def rates_of_both(lib: ctypes.CDLL, count: int, lines: int) -> tuple[float, float, int]:
    """Events per second of both sides, their lines queued at the same moments: the C++
    handler's, the Python callback's, and the Python lines lost."""
    anchor = lib.anchor_create(count, count)
    target = count * lines
    seen = [0]
    done_at = [0]
    clock = time.monotonic_ns

    def on_line(_event: orvousb.Event) -> None:
        seen[0] += 1  # callbacks run one at a time: no lock needed
        if seen[0] == target:
            done_at[0] = clock()

    try:
        with orvousb.Manager() as manager:
            manager.on_line(on_line)
            manager.start()
            lib.anchor_wait_for_host(anchor)
            start = lib.anchor_flood(anchor, lines)
            wait_for(lambda: seen[0] >= target, 120.0)
            end = done_at[0] or clock()
            cxx = lib.anchor_cxx_rate(anchor, start, lines)
        return cxx, seen[0] * 1e9 / (end - start), target - seen[0]
    finally:
        lib.anchor_destroy(anchor)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer lines; not for the record")
    parser.add_argument("--tsv", action="store_true", help="lines for bench/capi/run")
    args = parser.parse_args()
    orvousb.select_backend("sim")
    lib = load_anchor()
    rounds = 3 if args.quick else 7
    lines = 50 if args.quick else 150
    python_p50, python_p99, cxx_p50, cxx_p99, ratios = [], [], [], [], []
    lost = 0
    for _ in range(rounds):
        python, cxx, missing = latency_round(lib, 16, lines)
        lost += missing
        python_p50.append(percentile(python, 0.5))
        python_p99.append(percentile(python, 0.99))
        cxx_p50.append(percentile(cxx, 0.5))
        cxx_p99.append(percentile(cxx, 0.99))
        ratios.append(python_p50[-1] / cxx_p50[-1] if cxx_p50[-1] else 0.0)
    rates: dict[tuple[str, int], list[float]] = {}
    for count, each in ((16, 100 if args.quick else 300), (127, 40 if args.quick else 300)):
        for _ in range(1 if args.quick else 3):
            cxx, python, missing = rates_of_both(lib, count, each)
            lost += missing
            rates.setdefault(("cxx", count), []).append(cxx)
            rates.setdefault(("python", count), []).append(python)
    med = statistics.median
    if args.tsv:
        for name, p50, p99 in (("python", python_p50, python_p99), ("python-cxx", cxx_p50, cxx_p99)):
            key = name.replace("python-cxx", "cxx") if name != "python" else "python"
            print(f"{name}\t{med(p50):.2f}\t{med(p99):.2f}\t{med(rates[(key, 16)]):.0f}\t{med(rates[(key, 127)]):.0f}\t"
                  f"{lost if name == 'python' else 0}\t{med(ratios):.4f}")
    else:
        print(f"Python callback (orvousb): p50 {med(python_p50):.1f} µs, p99 {med(python_p99):.1f} µs "
              f"({med(ratios):.2f}x the C++ handler's p50 {med(cxx_p50):.1f} µs in the same rounds); events/s with "
              f"16 devices {med(rates[('python', 16)]):.0f} against {med(rates[('cxx', 16)]):.0f}, with 127 "
              f"{med(rates[('python', 127)]):.0f} against {med(rates[('cxx', 127)]):.0f}; {lost} lines lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
