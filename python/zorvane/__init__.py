# SPDX-License-Identifier: MIT
"""Python binding of Zorvane: RS-232 serial ports, as pyserial users write them.

Example::

    import zorvane as serial

    with serial.Serial("/dev/ttyUSB0", baudrate=9600, timeout=2) as port:
        port.write(b"*IDN?\\n")
        reply = port.readline()

:class:`Port` (also named :class:`Serial`) is a port object of the library:
any number open at once, every byte kept. :class:`ReplyPort` is the one port
of the library's twelve calls, with their reply reads.

The shared library is found at the path in the environment variable
``ZORVANE_LIBRARY``, else next to this package, else in the library directory
recorded when the package was installed, else on the system's library path
(see :func:`locate_library`).
"""

from __future__ import annotations

from ._list_ports import PortInfo, list_ports
from ._library import LIBRARY_VARIABLE, library_path, load_library, locate_library
from ._arguments import TEXT_ENCODING
from ._port import SETTINGS, Port, Serial, serial_for_url
from ._reply_port import BUFFER_SIZE, MAX_TEXT, MAX_TIMEOUT, ReplyPort
from ._settings import (
    BYTESIZES,
    CR,
    EIGHTBITS,
    FIVEBITS,
    LF,
    PARITIES,
    PARITY_EVEN,
    PARITY_MARK,
    PARITY_NAMES,
    PARITY_NONE,
    PARITY_ODD,
    PARITY_SPACE,
    SEVENBITS,
    SIXBITS,
    STOPBITS,
    STOPBITS_ONE,
    STOPBITS_ONE_POINT_FIVE,
    STOPBITS_TWO,
    XOFF,
    XON,
    Parity,
)
from .errors import (
    DeviceGoneError,
    LibraryNotFoundError,
    NotSupportedError,
    OpenError,
    PortClosedError,
    PortInUseError,
    PortNotOpenError,
    ReadTimeout,
    SerialException,
    SerialTimeoutException,
    SettingError,
    ZorvaneError,
)

__version__ = "0.2.0"
VERSION = __version__

__all__ = [
    "BUFFER_SIZE",
    "BYTESIZES",
    "CR",
    "DeviceGoneError",
    "EIGHTBITS",
    "FIVEBITS",
    "LF",
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "MAX_TEXT",
    "MAX_TIMEOUT",
    "NotSupportedError",
    "OpenError",
    "PARITIES",
    "PARITY_EVEN",
    "PARITY_MARK",
    "PARITY_NAMES",
    "PARITY_NONE",
    "PARITY_ODD",
    "PARITY_SPACE",
    "Parity",
    "Port",
    "PortClosedError",
    "PortInUseError",
    "PortInfo",
    "PortNotOpenError",
    "ReadTimeout",
    "ReplyPort",
    "SETTINGS",
    "SEVENBITS",
    "SIXBITS",
    "STOPBITS",
    "STOPBITS_ONE",
    "STOPBITS_ONE_POINT_FIVE",
    "STOPBITS_TWO",
    "Serial",
    "SerialException",
    "SerialTimeoutException",
    "SettingError",
    "TEXT_ENCODING",
    "VERSION",
    "XOFF",
    "XON",
    "ZorvaneError",
    "library_path",
    "list_ports",
    "load_library",
    "locate_library",
    "serial_for_url",
]
