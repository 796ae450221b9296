# SPDX-License-Identifier: MIT
"""Finding and loading the Zorvane shared library, with its call prototypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Iterable, Mapping, Optional, Tuple

from .errors import LibraryNotFoundError

#: The environment variable that names the library file to load.
LIBRARY_VARIABLE = "ZORVANE_LIBRARY"

#: The name tried on the system path when nothing else names the library.
SYSTEM_NAME = "libzorvane.so.0"

_PACKAGE_DIR = Path(__file__).resolve().parent

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def _recorded_directories() -> Tuple[str, ...]:
    """The library directories the install recorded (``cmake --install`` or
    a pip build with ``ZORVANE_PREFIX`` set), or none."""
    try:
        from . import _installed  # type: ignore[attr-defined]
    except ImportError:
        return ()
    return tuple(str(d) for d in getattr(_installed, "LIBRARY_DIRS", ()))


def _first_file(directory: Path, names: Iterable[str]) -> Optional[str]:
    for name in names:
        candidate = directory / name
        if candidate.is_file():
            return str(candidate)
    return None


def locate_library(package_dir: Optional[os.PathLike[str] | str] = None,
                   environ: Optional[Mapping[str, str]] = None,
                   recorded: Optional[Iterable[str]] = None) -> str:
    """Return the file name (or system-path name) of the library to load.

    The first of these wins:

    1. the path in the environment variable ``ZORVANE_LIBRARY``; a path that
       names no file raises :class:`LibraryNotFoundError` rather than falling
       back, so a wrong setting is never silently ignored;
    2. a ``libzorvane.so*`` file in the package's own directory (the shortest
       name, so ``libzorvane.so`` before ``libzorvane.so.0``);
    3. ``libzorvane.so.0`` (else ``libzorvane.so``) in a library directory
       recorded when the package was installed: ``cmake --install`` records
       its prefix's library directory, a pip build the one under
       ``ZORVANE_PREFIX`` if that was set;
    4. the system's library path: ``ctypes.util.find_library("zorvane")``,
       else ``libzorvane.so.0`` for the dynamic loader to find.

    ``package_dir``, ``environ`` and ``recorded`` default to the installed
    package's directory, ``os.environ`` and the recorded directories.
    """
    directory = Path(package_dir) if package_dir is not None else _PACKAGE_DIR
    env = os.environ if environ is None else environ
    recorded = _recorded_directories() if recorded is None else tuple(recorded)

    setting = env.get(LIBRARY_VARIABLE, "")
    if setting:
        if not os.path.isfile(setting):
            raise LibraryNotFoundError(
                f"{LIBRARY_VARIABLE}={setting!r} names no file; "
                "set it to the full path of libzorvane.so")
        return os.path.abspath(setting)

    bundled = sorted((p for p in directory.glob("libzorvane.so*") if p.is_file()),
                     key=lambda p: (len(p.name), p.name))
    if bundled:
        return str(bundled[0])

    for library_dir in recorded:
        found = _first_file(Path(library_dir), (SYSTEM_NAME, "libzorvane.so"))
        if found:
            return found

    return ctypes.util.find_library("zorvane") or SYSTEM_NAME


class Format(ctypes.Structure):
    """zorvane_format: the line format of a port object."""

    _fields_ = [("baud_rate", ctypes.c_uint32), ("data_bits", ctypes.c_uint8),
                ("parity", ctypes.c_uint8), ("stop_bits", ctypes.c_uint8),
                ("flow_control", ctypes.c_uint8)]


def _declare(lib: ctypes.CDLL) -> None:
    """Give every call its exact C prototype (all return int32_t)."""
    u8, u16, u32, i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
    text, char = ctypes.c_char_p, ctypes.c_char
    prototypes = {
        "OpenRS232": [text, u32, u8, u8, u8],
        "Close": [],
        "UpdateBaudrate": [u32],
        "SetDtr": [],
        "ClearDtr": [],
        "SetRts": [],
        "ClearRts": [],
        "WriteRS232Buffer": [text, u32],
        "ReadRS232": [ctypes.c_char_p, u32, char, u16],
        "ReadRS2322c": [ctypes.c_char_p, char, char, u16],
        "ReadRS2322cor": [ctypes.c_char_p, char, char, u16],
        "ReadSerial": [ctypes.c_char_p, u32, ctypes.POINTER(u32)],
    }
    handle, p_u32 = u32, ctypes.POINTER(u32)
    format_p, void = ctypes.POINTER(Format), ctypes.c_void_p
    prototypes.update({
        "zorvane_open": [text, format_p, u32, p_u32],
        "zorvane_close": [handle],
        "zorvane_write": [handle, void, u32, u32, p_u32],
        "zorvane_read": [handle, void, u32, u32, u32, p_u32],
        "zorvane_read_until": [handle, void, u32, void, u32, u32, p_u32],
        "zorvane_cancel_read": [handle],
        "zorvane_cancel_write": [handle],
        "zorvane_waiting": [handle, p_u32, p_u32],
        "zorvane_dropped": [handle, ctypes.POINTER(ctypes.c_uint64)],
        "zorvane_wait_any": [ctypes.POINTER(u32), u32, u32, ctypes.POINTER(u8)],
        "zorvane_discard": [handle, u32],
        "zorvane_drain": [handle, u32],
        "zorvane_set_dtr": [handle, i32],
        "zorvane_set_rts": [handle, i32],
        "zorvane_modem_lines": [handle, p_u32],
        "zorvane_send_break": [handle, u32],
        "zorvane_set_format": [handle, format_p],
        "zorvane_get_format": [handle, format_p],
        "zorvane_explain_open_failure": [text, format_p, ctypes.c_char_p, u32],
    })
    for name, argtypes in prototypes.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = i32
    for name, argtypes in (("zorvane_last_error", []), ("zorvane_result_name", [i32])):
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_char_p


def load_library() -> ctypes.CDLL:
    """Load the library once per process (see :func:`locate_library`).

    The twelve calls keep one port record per process and the port objects
    share the devices with them, so every port uses this one loaded copy;
    later changes to ``ZORVANE_LIBRARY`` have no effect once it is loaded.
    """
    global _library, _library_path
    with _lock:
        if _library is None:
            path = locate_library()
            try:
                lib = ctypes.CDLL(path)
                _declare(lib)
            except (OSError, AttributeError) as exc:
                raise LibraryNotFoundError(
                    f"cannot load the Zorvane library from {path!r}: {exc}; "
                    f"set {LIBRARY_VARIABLE} to its full path, put libzorvane.so next "
                    "to the package, or install it on the system's library path"
                ) from exc
            _library, _library_path = lib, path
        return _library


def library_path() -> str:
    """The path or name the library was loaded from, loading it if needed."""
    load_library()
    assert _library_path is not None
    return _library_path
