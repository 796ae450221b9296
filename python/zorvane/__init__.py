"""Python binding of Zorvane, a text interface to one RS-232 serial port.

Example::

    import zorvane

    with zorvane.Port("/dev/ttyUSB0", 9600) as port:
        port.write("*IDN?\\r")
        reply = port.read_until("\\r", timeout=2.0)

The shared library is found at the path in the environment variable
``ZORVANE_LIBRARY``, else next to this package, else in the library directory
recorded when the package was installed, else on the system's library path
(see :func:`locate_library`).
"""

from __future__ import annotations

from ._library import LIBRARY_VARIABLE, library_path, load_library, locate_library
from ._port import BUFFER_SIZE, MAX_TEXT, MAX_TIMEOUT, TEXT_ENCODING, Parity, Port
from .errors import (
    LibraryNotFoundError,
    OpenError,
    PortClosedError,
    PortInUseError,
    ReadTimeout,
    SettingError,
    ZorvaneError,
)

__version__ = "0.1.0"

__all__ = [
    "BUFFER_SIZE",
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "MAX_TEXT",
    "MAX_TIMEOUT",
    "OpenError",
    "Parity",
    "Port",
    "PortClosedError",
    "PortInUseError",
    "ReadTimeout",
    "SettingError",
    "TEXT_ENCODING",
    "ZorvaneError",
    "library_path",
    "load_library",
    "locate_library",
]
