#!/usr/bin/env python3
"""Prints the connections, lines and heartbeats of the timing devices.

    monitor.py                  the real devices, until Ctrl-C
    monitor.py --simulate 2     two virtual devices that send a heartbeat every half
                                second, for --seconds (default 3)
    ... --check                 exits as soon as every device was connected and sent a
                                heartbeat; status 1 if that does not happen within 10 s
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import sys

import orvousb


def heartbeat_now() -> str:
    """A heartbeat line as a device sends it: its time of day in tenths of a millisecond."""
    now = datetime.datetime.now()
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    return f"ORVO: {int((now - midnight).total_seconds() * 10_000)}\r"


async def simulate(virtual: list[orvousb.sim.VirtualDevice]) -> None:
    """Each virtual device sends a line once and a heartbeat every half second."""
    for index, device in enumerate(virtual, 1):
        device.queue(f"START {index}\r")
    while True:
        for device in virtual:
            device.queue(heartbeat_now())
        await asyncio.sleep(0.5)


async def monitor(args: argparse.Namespace) -> int:
    virtual = [orvousb.sim.plug(serial_number=f"SIM-{i}") for i in range(1, args.simulate + 1)]
    connected: set[int] = set()
    beating: set[int] = set()
    with orvousb.Manager() as manager:
        stream = manager.events()  # subscribed from here on: it sees start()'s connections
        manager.start()
        print(f"OrvoUsb {orvousb.version()} on {orvousb.active_backend()}: {manager.connected_count} connected")
        sender = asyncio.ensure_future(simulate(virtual)) if virtual else None
        deadline = asyncio.get_running_loop().time() + (10 if args.check else args.seconds)
        pending = asyncio.ensure_future(anext(stream))
        try:
            while True:
                remaining = deadline - asyncio.get_running_loop().time()
                if virtual and remaining <= 0:
                    break
                done, _ = await asyncio.wait({pending}, timeout=remaining if virtual else None)
                if not done:
                    break
                event = pending.result()
                pending = asyncio.ensure_future(anext(stream))
                device = event.device
                if event.kind == orvousb.EventKind.CONNECTED:
                    connected.add(device.id)
                    print(f"device {device.id} connected: {device.info} serial {device.info.serial_number or '-'}")
                elif event.kind == orvousb.EventKind.DISCONNECTED:
                    print(f"device {device.id} disconnected")
                elif event.kind == orvousb.EventKind.LINE:
                    print(f"device {device.id}: {event.text}")
                elif event.kind == orvousb.EventKind.HEARTBEAT:
                    beating.add(device.id)
                    print(f"device {device.id} heartbeat {event.time}")
                if args.check and len(beating) == args.simulate and len(connected) == args.simulate:
                    break
        finally:
            pending.cancel()
            if sender:
                sender.cancel()
    if args.check and not (len(beating) == len(connected) == args.simulate):
        print(f"expected {args.simulate} connected devices with heartbeats, saw {connected} / {beating}",
              file=sys.stderr)
        return 1
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--simulate", type=int, default=0, metavar="N", help="N virtual devices instead of real ones")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long a simulation runs")
    parser.add_argument("--check", action="store_true", help="exit once every virtual device was seen")
    args = parser.parse_args()
    if args.simulate:
        orvousb.select_backend("sim")
    try:
        return asyncio.run(monitor(args))
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
