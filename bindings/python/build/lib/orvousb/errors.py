"""orvousb.Error and its subclasses, one per error code of the C interface."""

from __future__ import annotations

from . import _native


class Error(Exception):
    """A failure reported by the library.

    ``str(error)`` and ``error.message`` are the library's exact message (for example
    ``"Unable to create device list. CreateDeviceList returned NULL."``); ``code`` is
    the C interface's error code and ``status`` the USB status behind it (0 if none).
    """

    code: int = 0

    def __init__(self, message: str, code: int | None = None, status: int = 0) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code
        self.status = status


class UsbError(Error):
    """A USB operation failed; ``status`` has its status."""
    code = 1


class DeviceListError(Error):
    """The device list could not be taken."""
    code = 2


class NotificationError(Error):
    """Hot-plug notification could not be started (code 3) or registered (code 4)."""
    code = 3


class BackendError(Error):
    """The USB backend cannot be chosen or is not built in."""
    code = 5


class ThreadError(Error):
    """A library thread could not be started."""
    code = 6


class InvalidArgumentError(Error, ValueError):
    """An argument was out of range."""
    code = 8


class DispatchError(Error):
    """A callback could not be dispatched."""
    code = 9


_BY_CODE: dict[int, type[Error]] = {
    1: UsbError, 2: DeviceListError, 3: NotificationError, 4: NotificationError,
    5: BackendError, 6: ThreadError, 8: InvalidArgumentError, 9: DispatchError,
}


def check(code: int) -> None:
    """Raises the Error subclass of `code` with this thread's last message; 0 passes."""
    if code == 0:
        return
    lib = _native.library()
    message = _native.text(lib.orvo_last_error_message())
    status = int(lib.orvo_last_error_status())
    raise _BY_CODE.get(code, Error)(message, code, status)
