"""Diagnostics: what the library notices without raising, handed to one handler."""

from __future__ import annotations

import ctypes
import threading
from collections.abc import Callable
from dataclasses import dataclass

from . import _native
from .errors import check


@dataclass(frozen=True)
class Diagnostic:
    """One diagnostic. ``kind`` is its name ("WriteFailed", "HandlerException", ...)."""

    kind: str
    message: str
    device_id: int
    status: int | None
    exception: str


_lock = threading.Lock()
_installed: object | None = None  # the ctypes function the library holds


def set_diagnostic_handler(handler: Callable[[Diagnostic], object] | None) -> None:
    """Takes every diagnostic of the process from now on; None gives the default back
    (which prints "Writer->WriteSync failed." for a failed write and nothing else).

    The handler runs on the thread that noticed (often a device's reading thread) and
    should return quickly. An exception it raises is dropped.
    """
    global _installed
    lib = _native.library()
    if handler is None:
        function = _native.DIAGNOSTIC_FN(0)  # a null function pointer: the default handler
    else:
        deliver = handler

        def trampoline(_user_data: int | None, raw: "ctypes._Pointer[_native.Diagnostic]") -> None:
            try:
                d = raw.contents
                deliver(Diagnostic(
                    _native.text(lib.orvo_diagnostic_kind_name(d.kind)),
                    ctypes.string_at(d.message, d.message_length).decode("latin-1"),
                    d.device_id, d.status if d.has_status else None,
                    ctypes.string_at(d.exception, d.exception_length).decode("utf-8", "replace")))
            except BaseException:  # noqa: BLE001 - a handler's failure has nowhere to go
                pass
        function = _native.DIAGNOSTIC_FN(trampoline)
    with _lock:
        # The library waits for a running call of the previous handler before this
        # returns, so the previous trampoline may go afterwards.
        check(lib.orvo_set_diagnostic_handler(function, None))
        _installed = function if handler is not None else None
