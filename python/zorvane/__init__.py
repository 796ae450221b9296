"""Python binding of Zorvane, a text interface to one RS-232 serial port.

Example::

    import zorvane

    with zorvane.Port("/dev/ttyUSB0", baudrate=9600, timeout=2) as port:
        port.write(b"*IDN?\\n")
        reply = port.readline()

The shared library is found at the path in the environment variable
``ZORVANE_LIBRARY``, else next to this package, else in the library directory
recorded when the package was installed, else on the system's library path
(see :func:`locate_library`).
"""

from __future__ import annotations

from ._list_ports import PortInfo, list_ports
from ._library import LIBRARY_VARIABLE, library_path, load_library, locate_library
from ._port import (
    BUFFER_SIZE,
    EIGHTBITS,
    FIVEBITS,
    LF,
    MAX_TEXT,
    MAX_TIMEOUT,
    PARITY_EVEN,
    PARITY_MARK,
    PARITY_NONE,
    PARITY_ODD,
    PARITY_SPACE,
    SEVENBITS,
    SIXBITS,
    STOPBITS_ONE,
    STOPBITS_ONE_POINT_FIVE,
    STOPBITS_TWO,
    TEXT_ENCODING,
    Parity,
    Port,
)
from .errors import (
    LibraryNotFoundError,
    OpenError,
    PortClosedError,
    PortInUseError,
    ReadTimeout,
    SettingError,
    ZorvaneError,
)

__version__ = "0.2.0"

__all__ = [
    "BUFFER_SIZE",
    "EIGHTBITS",
    "FIVEBITS",
    "LF",
    "PARITY_EVEN",
    "PARITY_MARK",
    "PARITY_NONE",
    "PARITY_ODD",
    "PARITY_SPACE",
    "SEVENBITS",
    "SIXBITS",
    "STOPBITS_ONE",
    "STOPBITS_ONE_POINT_FIVE",
    "STOPBITS_TWO",
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "MAX_TEXT",
    "MAX_TIMEOUT",
    "OpenError",
    "Parity",
    "Port",
    "PortInfo",
    "PortClosedError",
    "PortInUseError",
    "ReadTimeout",
    "SettingError",
    "TEXT_ENCODING",
    "ZorvaneError",
    "library_path",
    "list_ports",
    "load_library",
    "locate_library",
]
