# SPDX-License-Identifier: MIT
"""The exceptions of the Zorvane binding.

Every error the package raises on its own is a :class:`SerialException`,
which is an :class:`OSError`, so the ``except`` clauses of pyserial programs
catch them: ``except serial.SerialException``, ``except OSError``.
"""

from __future__ import annotations

import errno as _errno
from typing import Optional


class SerialException(OSError):
    """Base class of every error this package raises on its own (pyserial's
    name)."""


#: The package's own name of its base error.
ZorvaneError = SerialException


class SerialTimeoutException(SerialException):
    """A write's ``write_timeout`` passed before the port took all the data."""


class LibraryNotFoundError(SerialException):
    """The shared library could not be found or loaded."""


class OpenError(SerialException):
    """The port did not open. ``port`` holds the name that was tried,
    ``reason`` the library's explanation (what ``zorvane`` the tool says),
    ``errno`` the matching system error number where there is one."""

    def __init__(self, port: str, reason: str, error_number: Optional[int] = None) -> None:
        super().__init__(f"cannot open serial port {port!r}: {reason}")
        self.port = port
        self.reason = reason
        self.errno = error_number


class PortInUseError(OpenError):
    """Another program, or another port of this process, holds the device."""

    def __init__(self, port: str, reason: str) -> None:
        super().__init__(port, reason, _errno.EBUSY)


class PortClosedError(SerialException):
    """The port is closed, or was closed while the call waited."""


#: pyserial's name of the error a call on a closed port raises.
PortNotOpenError = PortClosedError


class DeviceGoneError(SerialException):
    """The device went away: unplugged, hung up, its server closed the
    connection. Only closing the port is left to do."""


class SettingError(SerialException):
    """The device refused a setting, or has no such function: a baud rate,
    a DTR/RTS level or a modem line on a device without modem lines (such
    as a pseudo-terminal)."""


class NotSupportedError(SettingError):
    """A pyserial setting or call this library does not offer."""


class ReadTimeout(SerialException, TimeoutError):
    """A reply read's condition was not met within its time-out
    (:class:`~zorvane.ReplyPort`).

    The library drops the text that did not pass the read's test, so nothing
    of it is left to read afterwards.
    """
