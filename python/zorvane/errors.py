"""The exceptions of the Zorvane binding."""

from __future__ import annotations


class ZorvaneError(Exception):
    """Base class of every error this package raises on its own."""


class LibraryNotFoundError(ZorvaneError, OSError):
    """The shared library could not be found or loaded."""


class OpenError(ZorvaneError):
    """The port did not open. ``port`` holds the name that was tried."""

    def __init__(self, port: str, reason: str) -> None:
        super().__init__(f"cannot open serial port {port!r}: {reason}")
        self.port = port
        self.reason = reason


class PortInUseError(ZorvaneError):
    """Another :class:`~zorvane.Port` of this process holds the library's one port."""


class PortClosedError(ZorvaneError):
    """The port is closed, or was closed while the call waited."""


class SettingError(ZorvaneError):
    """The device refused a setting: a baud rate, or a DTR/RTS level on a
    device without modem lines (such as a pseudo-terminal)."""


class ReadTimeout(ZorvaneError, TimeoutError):
    """A read's condition was not met within its time-out.

    The library drops the text that did not pass the read's test, so nothing
    of it is left to read afterwards.
    """
