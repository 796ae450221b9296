"""The Port class: one serial port driven through the Zorvane library."""

from __future__ import annotations

import atexit
import ctypes
import enum
import grp
import math
import os
import threading
import weakref
from types import TracebackType
from typing import Callable, Optional, Type, Union

from ._library import load_library
from .errors import OpenError, PortClosedError, PortInUseError, ReadTimeout, SettingError

#: Size of every destination buffer handed to the library.
BUFFER_SIZE = 4096
#: The most characters one read can deliver (the buffer less its NUL).
MAX_TEXT = BUFFER_SIZE - 1
#: The longest time-out a read accepts, in seconds (65535 ms).
MAX_TIMEOUT = 65.535

#: The encoding of ``str`` arguments: one byte per character, U+0000..U+00FF.
TEXT_ENCODING = "latin-1"

Terminator = Union[bytes, bytearray, str, int]
Data = Union[bytes, bytearray, memoryview, str]

# ReadSerial writes the length only when text came; no real length is this.
_UNTOUCHED = 0xFFFFFFFF


class Parity(enum.IntEnum):
    """Parity codes as the library takes them."""

    NONE = 0
    ODD = 1
    EVEN = 2
    MARK = 3
    SPACE = 4


_STOP_BITS = {1: 0, 1.5: 1, 2: 2}

# The library has one port per process; this records which Port holds it.
# Re-entrant, because a Port's __del__ may run (and close) on a thread that
# already holds it.
_owner_lock = threading.RLock()
_owner: Optional["weakref.ReferenceType[Port]"] = None


def _timeout_ms(timeout: float) -> int:
    seconds = float(timeout)
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError(f"timeout must be 0 to {MAX_TIMEOUT} seconds, not {timeout!r}")
    ms = round(seconds * 1000)
    if ms > 65535:
        raise ValueError(f"timeout must be 0 to {MAX_TIMEOUT} seconds, not {timeout!r}")
    return ms


def _terminator(value: Terminator) -> bytes:
    if isinstance(value, bool):
        raise TypeError("a terminator is one byte: bytes, str or int, not bool")
    if isinstance(value, int):
        if not 0 <= value <= 255:
            raise ValueError(f"a terminator byte is 0..255, not {value}")
        return bytes((value,))
    if isinstance(value, str):
        value = value.encode(TEXT_ENCODING)
    if isinstance(value, (bytes, bytearray)):
        if len(value) != 1:
            raise ValueError(f"a terminator is exactly one byte, not {bytes(value)!r}")
        return bytes(value)
    raise TypeError(f"a terminator is one byte: bytes, str or int, not {type(value).__name__}")


def _payload(data: Data) -> bytes:
    if isinstance(data, str):
        return data.encode(TEXT_ENCODING)
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"write takes str or a bytes-like object, not {type(data).__name__}")


def _open_failure_reason(path: bytes) -> str:
    """Why an open failed, in words a user can act on, from the device itself."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return "no such device"
    except OSError as exc:
        return exc.strerror or "cannot be inspected"
    if not os.access(path, os.R_OK | os.W_OK):
        try:
            group = grp.getgrgid(info.st_gid).gr_name
        except KeyError:
            group = str(info.st_gid)
        return f"permission denied; join the group {group!r} that owns it"
    return ("not a serial device, in use by another program, "
            "or the line format was refused")


class Port:
    """The library's one serial port, as a context manager.

    ``Port(name, ...)`` opens the port at once and raises :class:`OpenError`
    when that fails; :meth:`close` (or leaving a ``with`` block) closes it and
    :meth:`open` opens it again with the same settings. A process has one
    library port: opening a second :class:`Port` while one is open raises
    :class:`PortInUseError`.

    ``str`` data and terminators are encoded as Latin-1, one byte per
    character; encode other text yourself and pass bytes. Replies come back
    as ``bytes``.

    Reads either return the received text, raise :class:`ReadTimeout` when
    their condition failed (nothing usable came in time), or raise
    :class:`PortClosedError` when the port is closed, also by a
    :meth:`close` on another thread while they wait. Read from one thread at
    a time: concurrent reads share one receive buffer in the library.
    """

    def __init__(self, name: Union[str, "os.PathLike[str]"], baudrate: int = 9600,
                 parity: Union[Parity, int, str] = Parity.NONE, bytesize: int = 8,
                 stopbits: float = 1) -> None:
        """Open ``name`` (a device path such as ``/dev/ttyUSB0``).

        ``parity`` is a :class:`Parity`, its code or its name (``"none"``,
        ``"odd"``, ``"even"``, ``"mark"``, ``"space"``); ``bytesize`` is
        5..8; ``stopbits`` is 1, 1.5 (not on Linux) or 2. Settings out of
        range raise :class:`ValueError`; settings the device refuses raise
        :class:`OpenError`.
        """
        self._open = False
        self._name = os.fsdecode(name)
        self._name_bytes = os.fsencode(name)
        if not self._name_bytes or b"\0" in self._name_bytes:
            raise ValueError(f"not a port name: {self._name!r}")
        self._baudrate = self._check_baudrate(baudrate)
        self._parity = self._check_parity(parity)
        if isinstance(bytesize, bool) or bytesize not in (5, 6, 7, 8):
            raise ValueError(f"bytesize must be 5..8, not {bytesize!r}")
        self._bytesize = int(bytesize)
        if isinstance(stopbits, bool) or stopbits not in _STOP_BITS:
            raise ValueError(f"stopbits must be 1, 1.5 or 2, not {stopbits!r}")
        self._stopbits = stopbits
        self._dtr = False
        self._rts = False
        self.open()

    # ------------------------------------------------------------ lifecycle

    def open(self) -> None:
        """Open the port with this object's settings; nothing if it is open.

        Raises :class:`PortInUseError` while another :class:`Port` is open
        and :class:`OpenError` when the library cannot open the device.
        DTR and RTS start lowered.
        """
        global _owner
        with _owner_lock:
            if self._open:
                return
            holder = _owner() if _owner is not None else None
            if holder is not None and holder._open:
                raise PortInUseError(
                    f"{holder.name!r} is open in this process; the library drives "
                    "one port per process, so close it first")
            lib = load_library()
            if not lib.OpenRS232(self._name_bytes, self._baudrate, self._parity,
                                 self._bytesize, _STOP_BITS[self._stopbits]):
                raise OpenError(self._name, _open_failure_reason(self._name_bytes))
            self._open = True
            self._dtr = self._rts = False
            _owner = weakref.ref(self)

    def close(self) -> None:
        """Close the port; nothing if it is closed. Safe from any thread.

        A read waiting on another thread ends with :class:`PortClosedError`.
        The library waits at most 2 s for its workers.
        """
        global _owner
        with _owner_lock:
            if not self._open:
                return
            # Cleared before the library's Close, so that a read it ends sees
            # the port closed and reports "error" as PortClosedError.
            self._open = False
            load_library().Close()
            if _owner is not None and _owner() is self:
                _owner = None

    @property
    def is_open(self) -> bool:
        """Whether this object holds the open port."""
        return self._open

    def __enter__(self) -> "Port":
        self.open()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        return (f"<zorvane.Port {self._name!r} {self._baudrate} "
                f"{self._bytesize}{self.parity.name[0]}{self._stopbits} {state}>")

    # ------------------------------------------------------------- settings

    @property
    def name(self) -> str:
        """The device name the port was opened with."""
        return self._name

    @property
    def parity(self) -> Parity:
        return Parity(self._parity)

    @property
    def bytesize(self) -> int:
        return self._bytesize

    @property
    def stopbits(self) -> float:
        return self._stopbits

    @property
    def baudrate(self) -> int:
        """The baud rate last set. Setting it changes the open port's rate,
        keeping the rest of its format; a rate the driver refuses raises
        :class:`SettingError` and leaves the old one."""
        return self._baudrate

    @baudrate.setter
    def baudrate(self, rate: int) -> None:
        rate = self._check_baudrate(rate)
        self._require_open()
        self._check_result(load_library().UpdateBaudrate(rate),
                           f"the device refused the baud rate {rate}")
        self._baudrate = rate

    @property
    def dtr(self) -> bool:
        """The DTR level last set (lowered at open). Setting it raises or
        lowers the line; a device without modem lines (a pseudo-terminal)
        raises :class:`SettingError`."""
        return self._dtr

    @dtr.setter
    def dtr(self, level: bool) -> None:
        self._set_line("DTR", bool(level))
        self._dtr = bool(level)

    @property
    def rts(self) -> bool:
        """The RTS level last set (lowered at open); as :attr:`dtr`."""
        return self._rts

    @rts.setter
    def rts(self, level: bool) -> None:
        self._set_line("RTS", bool(level))
        self._rts = bool(level)

    # ---------------------------------------------------------------- write

    def write(self, data: Data) -> int:
        """Queue ``data`` for sending and return its length in bytes.

        ``str`` is encoded as Latin-1 (a character above U+00FF raises
        :class:`UnicodeEncodeError`); bytes-like data is sent as it is, NUL
        bytes included. The call returns once the data is queued, before it
        is on the wire. It also discards whatever was received and not yet
        read, so a reply is read from a clean start. A write the system
        refuses later is reported by the library on standard error.
        """
        payload = _payload(data)
        if len(payload) > 0xFFFFFFFF:
            raise ValueError("write takes at most 4 GiB at a time")
        self._require_open()
        self._check_result(load_library().WriteRS232Buffer(payload, len(payload)), None)
        return len(payload)

    # ---------------------------------------------------------------- reads

    def read_until(self, terminator: Terminator, timeout: float = 1.0) -> bytes:
        """Wait until ``terminator`` arrives, at most ``timeout`` seconds.

        Returns all text received since the last read or write, up to and
        past the terminator, as soon as the terminator arrives. A terminator
        that came before the call still counts, but only when the time-out
        has passed. Raises :class:`ReadTimeout` when no terminator is in the
        text.
        """
        term = _terminator(terminator)
        return self._wait_read(load_library().ReadRS232, 0, term, _timeout_ms(timeout))

    def read_until_both(self, first: Terminator, second: Terminator,
                        timeout: float = 1.0) -> bytes:
        """As :meth:`read_until`, but the text must hold both terminators;
        returns as soon as both have arrived."""
        t1, t2 = _terminator(first), _terminator(second)
        return self._wait_read(load_library().ReadRS2322c, t1, t2, _timeout_ms(timeout))

    def read_until_either(self, first: Terminator, second: Terminator,
                          timeout: float = 1.0) -> bytes:
        """As :meth:`read_until_both`, but the text may hold either
        terminator. It still returns early only when both have arrived; with
        just one it waits out ``timeout`` and then returns the text."""
        t1, t2 = _terminator(first), _terminator(second)
        return self._wait_read(load_library().ReadRS2322cor, t1, t2, _timeout_ms(timeout))

    def read_count(self, count: int, timeout: float = 1.0) -> bytes:
        """Wait until ``count`` bytes arrive, at most ``timeout`` seconds.

        Returns early once ``count`` bytes have arrived during this call.
        The text returned is everything received since the last read or
        write, so it may be longer than ``count``; it is returned when it
        holds at least ``count`` characters, else :class:`ReadTimeout` is
        raised. ``count`` is 1..4095.
        """
        if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= MAX_TEXT:
            raise ValueError(f"count must be 1..{MAX_TEXT}, not {count!r}")
        return self._wait_read(load_library().ReadRS232, count, b"\0", _timeout_ms(timeout))

    def poll(self) -> bytes:
        """Return what was received since the last read or write, waiting at
        most 20 ms for something; ``b""`` when nothing came.

        A NUL byte ends the text of the port read that brought it, so the
        bytes after it in that read are not delivered.
        """
        self._require_open()
        buffer = ctypes.create_string_buffer(BUFFER_SIZE)
        length = ctypes.c_uint32(_UNTOUCHED)
        load_library().ReadSerial(buffer, 0, ctypes.byref(length))
        if length.value == _UNTOUCHED:
            return b""
        return buffer.raw[:length.value]

    # ------------------------------------------------------------- internal

    @staticmethod
    def _check_baudrate(rate: int) -> int:
        if isinstance(rate, bool) or not isinstance(rate, int) or not 0 < rate <= 0xFFFFFFFF:
            raise ValueError(f"baudrate must be a positive integer, not {rate!r}")
        return rate

    @staticmethod
    def _check_parity(parity: Union[Parity, int, str]) -> int:
        try:
            if isinstance(parity, str):
                return Parity[parity.upper()].value
            return Parity(parity).value
        except (KeyError, ValueError):
            raise ValueError(f"parity must be none, odd, even, mark or space, not {parity!r}") from None

    def _require_open(self) -> None:
        if not self._open:
            raise PortClosedError(f"port {self._name!r} is closed")

    def _check_result(self, result: int, refusal: Optional[str]) -> None:
        """Turn a library 0 into PortClosedError or SettingError(refusal)."""
        if result:
            return
        if not self._open or refusal is None:
            raise PortClosedError(f"port {self._name!r} is closed")
        raise SettingError(refusal)

    def _set_line(self, line: str, level: bool) -> None:
        self._require_open()
        lib = load_library()
        call = {("DTR", True): lib.SetDtr, ("DTR", False): lib.ClearDtr,
                ("RTS", True): lib.SetRts, ("RTS", False): lib.ClearRts}[line, level]
        self._check_result(call(), f"the device refused to {'raise' if level else 'lower'} "
                                   f"{line} (it may have no modem lines)")

    def _wait_read(self, call: Callable[..., int], *args: object) -> bytes:
        self._require_open()
        buffer = ctypes.create_string_buffer(BUFFER_SIZE)
        call(buffer, *args)
        text = buffer.value
        # The library's "error" means a stop or no port. While this object
        # still holds the open port neither can have happened, so the same
        # five characters are then the device's own reply.
        if text == b"error" and not self._open:
            raise PortClosedError(f"port {self._name!r} was closed during the read")
        if not text:
            raise ReadTimeout(f"no complete reply on {self._name!r} in time")
        return text


def _close_at_exit() -> None:
    # The library wants Close before it is unloaded with the process.
    with _owner_lock:
        holder = _owner() if _owner is not None else None
    if holder is not None:
        holder.close()


atexit.register(_close_at_exit)
