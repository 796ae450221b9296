# SPDX-License-Identifier: MIT
"""ReplyPort: the one port of the library's twelve calls, with their reply reads."""

from __future__ import annotations

import atexit
import ctypes
import math
import threading
import time
import weakref
from types import TracebackType
from typing import Any, Callable, List, Optional, Type, Union

from ._arguments import Data, Terminator, check_size, payload_of, terminator_of
from ._library import load_library
from ._settings import (EIGHTBITS, LF, PARITY_NONE, STOP_BITS as _STOP_BITS, STOPBITS_ONE,
                        LineSettings, Parity, PortName)
from .errors import (NotSupportedError, OpenError, PortClosedError, PortInUseError, ReadTimeout,
                     SettingError)

#: Size of every destination buffer handed to the library.
BUFFER_SIZE = 4096
#: The most characters one read can deliver (the buffer less its NUL).
MAX_TEXT = BUFFER_SIZE - 1
#: The longest time-out a read accepts, in seconds (65535 ms).
MAX_TIMEOUT = 65.535


# ReadSerial writes the length only when text came; no real length is this.
_UNTOUCHED = 0xFFFFFFFF


# The twelve calls have one port per process; this records which ReplyPort
# holds it.
# Re-entrant, because a ReplyPort's __del__ may run (and close) on a thread that
# already holds it.
_owner_lock = threading.RLock()
_owner: Optional["weakref.ReferenceType[ReplyPort]"] = None


def _timeout_ms(timeout: float) -> int:
    seconds = float(timeout)
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError(f"timeout must be 0 to {MAX_TIMEOUT} seconds, not {timeout!r}")
    ms = round(seconds * 1000)
    if ms > 65535:
        raise ValueError(f"timeout must be 0 to {MAX_TIMEOUT} seconds, not {timeout!r}")
    return ms


def _open_failure_reason(path: bytes, port: "ReplyPort") -> str:
    """Why an open failed, as the tool says it, found by looking at the
    device now (OpenRS232's 0 says nothing more)."""
    message = ctypes.create_string_buffer(1024)
    fmt = port._format()
    load_library().zorvane_explain_open_failure(path, ctypes.byref(fmt), message, len(message))
    return message.value.decode("utf-8", "replace") or "the library could not open it"


class ReplyPort(LineSettings):
    """The library's one serial port, as a context manager, with the calls
    and names pyserial users know.

    ``ReplyPort(name, ...)`` opens the port at once and raises :class:`OpenError`
    when that fails; ``ReplyPort()`` (no name) makes a closed port to configure
    and :meth:`open` later. :meth:`close` (or leaving a ``with`` block)
    closes it and :meth:`open` opens it again with the same settings. A
    process has one library port: opening a second :class:`ReplyPort` while one
    is open raises :class:`PortInUseError`.

    ``str`` data and terminators are encoded as Latin-1, one byte per
    character; encode other text yourself and pass bytes. Replies come back
    as ``bytes``.

    Received text is taken from the library into this object's input buffer
    and served from there in order, so no read loses bytes another read
    took. A :meth:`write` discards the unread input, as the library does: a
    reply is read from a clean start.

    pyserial's reads (:meth:`read`, :meth:`read_until`, :meth:`readline`,
    iteration) wait at most :attr:`timeout` and return what came by then,
    perhaps less or ``b""``. The reply reads (:meth:`read_reply`,
    :meth:`read_until_both`, :meth:`read_until_either`,
    :meth:`read_count`) raise :class:`ReadTimeout` instead, leaving the text
    unread. Every read raises :class:`PortClosedError` when the port is
    closed, also by a :meth:`close` on another thread while it waits. Read
    from one thread at a time.

    The twelve calls take the line format at the open: ``bytesize``,
    ``parity`` and ``stopbits`` are read-only here, and setting
    :attr:`baudrate` changes the open port's rate (a rate the driver refuses
    raises :class:`SettingError` and leaves the old one; a closed port
    raises :class:`PortClosedError`: give the rate to the constructor).
    DTR and RTS start lowered at the open; setting one raises or lowers the
    line, and raises :class:`SettingError` on a device without modem lines
    (a pseudo-terminal), :class:`PortClosedError` on a closed port.
    :attr:`timeout` ``0`` returns what has come after the library's poll of
    at most 20 ms.
    """

    _REPR_NAME = "ReplyPort"
    _UNNAMED = ""

    def __init__(self, port: Optional[PortName] = None,
                 baudrate: int = 9600, bytesize: int = EIGHTBITS,
                 parity: Union[Parity, int, str] = PARITY_NONE,
                 stopbits: float = STOPBITS_ONE, timeout: Optional[float] = None, *,
                 name: Optional[PortName] = None) -> None:
        """Open ``port``: a device path such as ``/dev/ttyUSB0``, or any
        other name the library takes (passed on unchanged).

        The arguments are pyserial's, in its order. ``bytesize`` is 5..8;
        ``parity`` is a :class:`Parity` (``PARITY_NONE``...), pyserial's
        letter (``'N'``, ``'E'``, ``'O'``, ``'M'``, ``'S'``), its name
        (``"none"``...) or the library's code; ``stopbits`` is 1, 1.5 (not
        on Linux) or 2. ``timeout`` is the default wait of the reads that
        take none: seconds, or ``None`` to wait until the data come (or the
        port is closed). Settings out of range raise :class:`ValueError`;
        settings the device refuses raise :class:`OpenError`. ``name`` is the
        older keyword for ``port``. With no name the port is left closed.
        """
        self._open = False  # first: close() and __del__ look at it
        super().__init__(port, baudrate, bytesize, parity, stopbits, timeout, name)
        self._dtr = False
        self._rts = False
        self._input = bytearray()
        self._input_lock = threading.RLock()
        if self._name_bytes:
            self.open()

    # ------------------------------------------------------------ lifecycle

    def open(self) -> None:
        """Open the port with this object's settings; nothing if it is open.

        Raises :class:`PortInUseError` while another :class:`ReplyPort` is open
        and :class:`OpenError` when the library cannot open the device.
        DTR and RTS start lowered; the input buffer starts empty.
        """
        global _owner
        with _owner_lock:
            if self._open:
                return
            if not self._name_bytes:
                raise ValueError("no port name: set ReplyPort.port before opening")
            holder = _owner() if _owner is not None else None
            if holder is not None and holder._open:
                raise PortInUseError(
                    self._name, f"{holder.name!r} is open in this process; the library drives "
                    "one port per process, so close it first")
            lib = load_library()
            if not lib.OpenRS232(self._name_bytes, self._baudrate, self._parity.code,
                                 self._bytesize, _STOP_BITS[self._stopbits]):
                raise OpenError(self._name, _open_failure_reason(self._name_bytes, self))
            with self._input_lock:
                self._input = bytearray()
            self._open = True
            self._dtr = self._rts = False
            _owner = weakref.ref(self)

    def close(self) -> None:
        """Close the port; nothing if it is closed. Safe from any thread.

        A read waiting on another thread ends with :class:`PortClosedError`;
        unread input is dropped. The library waits at most 2.5 s for its
        workers.
        """
        global _owner
        with _owner_lock:
            if not self._open:
                return
            # Cleared before the library's Close, so that a read it ends sees
            # the port closed and raises PortClosedError.
            self._open = False
            load_library().Close()
            if _owner is not None and _owner() is self:
                _owner = None

    @property
    def is_open(self) -> bool:
        """Whether this object holds the open port."""
        return self._open

    def __enter__(self) -> "ReplyPort":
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

    # ------------------------------------------------------------- settings

    # Fixed at the open: setting one raises AttributeError.
    bytesize = property(LineSettings.bytesize.fget)
    parity = property(LineSettings.parity.fget)
    stopbits = property(LineSettings.stopbits.fget)

    def _apply(self, attribute: str, value: Any) -> None:
        """Change the open port's baud rate, keeping the rest of its format."""
        if attribute != "_baudrate":
            raise NotSupportedError(f"the twelve calls set {attribute[1:]} only at the open")
        self._require_open()
        self._check_result(load_library().UpdateBaudrate(value),
                           f"the device refused the baud rate {value}")
        self._baudrate = value

    # ---------------------------------------------------------------- write

    def write(self, data: Data) -> int:
        """Queue ``data`` for sending and return its length in bytes.

        ``str`` is encoded as Latin-1 (a character above U+00FF raises
        :class:`UnicodeEncodeError`); bytes-like data is sent as it is, NUL
        bytes included. The call returns once the data is queued, before it
        is on the wire. It also discards whatever was received and not yet
        read (the library's rule; the input buffer follows it), so a reply
        is read from a clean start. A write the system refuses later is
        reported by the library on standard error.
        """
        payload = payload_of(data)
        if len(payload) > 0xFFFFFFFF:
            raise ValueError("write takes at most 4 GiB at a time")
        self._require_open()
        self._check_result(load_library().WriteRS232Buffer(payload, len(payload)), None)
        with self._input_lock:
            self._input = bytearray()
        return len(payload)

    # ------------------------------------------------------ pyserial reads

    def read(self, size: int = 1) -> bytes:
        """Read ``size`` bytes, waiting at most :attr:`timeout`; fewer (or
        ``b""``) when the time ran out first."""
        size = check_size(size)
        assert size is not None
        if size == 0:
            self._require_open()
            return b""
        self._fill(lambda data: len(data) >= size, self._timeout)
        return self._consume(size)

    def read_until(self, expected: Terminator = LF, size: Optional[int] = None) -> bytes:
        """Read up to and including ``expected`` (default ``b"\\n"``), at most
        ``size`` bytes, waiting at most :attr:`timeout`; what came by then
        when the time ran out first. ``expected`` is a byte (bytes, str or
        int) or a longer sequence such as ``b"\\r\\n"``."""
        term = terminator_of(expected, None)
        if not term:
            raise ValueError("read_until needs a terminator of at least one byte")
        size = check_size(size)
        if size == 0:
            self._require_open()
            return b""

        def found(data: bytearray) -> int:
            """The length of the line in data, or 0 while there is none."""
            at = (data if size is None else data[:size]).find(term)
            if at >= 0:
                return at + len(term)
            if size is not None and len(data) >= size:
                return size
            return 0

        self._fill(lambda data: found(data) > 0, self._timeout)
        with self._input_lock:
            length = found(self._input) or (len(self._input) if size is None
                                            else min(size, len(self._input)))
            return self._consume(length)

    def readline(self, size: Optional[int] = -1) -> bytes:
        """One line, ending with ``b"\\n"`` (at most ``size`` bytes when
        ``size`` >= 0); as :meth:`read_until`."""
        return self.read_until(LF, None if size is None or size < 0 else size)

    def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Lines until a :meth:`readline` returns nothing in time (or their
        length reaches ``hint`` > 0). With :attr:`timeout` ``None`` this
        waits until the port is closed."""
        lines: List[bytes] = []
        total = 0
        while True:
            line = self.readline()
            if not line:
                return lines
            lines.append(line)
            total += len(line)
            if hint is not None and 0 < hint <= total:
                return lines

    def __iter__(self) -> "ReplyPort":
        return self

    def __next__(self) -> bytes:
        """The next line (:meth:`readline`); iteration ends when none came
        in time."""
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    @property
    def in_waiting(self) -> int:
        """How many received bytes are waiting to be read. Takes what the
        library holds into the input buffer, waiting at most 20 ms when
        nothing has come at all."""
        self._take()
        with self._input_lock:
            return len(self._input)

    def read_all(self) -> bytes:
        """Everything waiting (:attr:`in_waiting`), without further wait."""
        self._take()
        with self._input_lock:
            return self._consume(len(self._input))

    def reset_input_buffer(self) -> None:
        """Discard all received, unread input: the input buffer's and the
        library's (also what the port held back beyond the library's 4095
        characters)."""
        with self._input_lock:
            for _ in range(64):
                if self._take() < MAX_TEXT:
                    break
            self._input = bytearray()

    # --------------------------------------------------------- reply reads

    def read_reply(self, terminator: Terminator, timeout: float = 1.0) -> bytes:
        """Wait until ``terminator`` (one byte) arrives, at most ``timeout``
        seconds (0 to 65.535).

        Returns all unread text, up to and past the terminator, as soon as
        the terminator is in it. Raises :class:`ReadTimeout` when it is not,
        leaving the text unread.
        """
        term = terminator_of(terminator, 1)
        return self._reply(lambda d: term in d, lambda d: term in d, timeout)

    def read_until_both(self, first: Terminator, second: Terminator,
                        timeout: float = 1.0) -> bytes:
        """As :meth:`read_reply`, but the text must hold both terminators;
        returns as soon as both have arrived."""
        t1, t2 = terminator_of(first, 1), terminator_of(second, 1)

        def both(data: bytearray) -> bool:
            return t1 in data and t2 in data

        return self._reply(both, both, timeout)

    def read_until_either(self, first: Terminator, second: Terminator,
                          timeout: float = 1.0) -> bytes:
        """As :meth:`read_until_both`, but the text may hold either
        terminator. As the library's ReadRS2322cor, it returns early only
        when both have arrived; with just one it waits out ``timeout`` and
        then returns the text."""
        t1, t2 = terminator_of(first, 1), terminator_of(second, 1)
        return self._reply(lambda d: t1 in d and t2 in d, lambda d: t1 in d or t2 in d,
                           timeout)

    def read_count(self, count: int, timeout: float = 1.0) -> bytes:
        """Wait until ``count`` bytes have come, at most ``timeout`` seconds.

        Returns all unread text once it holds at least ``count`` bytes, so it
        may be longer than ``count``; else raises :class:`ReadTimeout`,
        leaving the text unread. ``count`` is 1..4095, as in the library;
        :meth:`read` takes any size and returns exactly that many.
        """
        if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= MAX_TEXT:
            raise ValueError(f"count must be 1..{MAX_TEXT}, not {count!r}")
        return self._reply(lambda d: len(d) >= count, lambda d: len(d) >= count, timeout)

    def poll(self) -> bytes:
        """Return all unread input, waiting at most 20 ms for some when there
        is none; ``b""`` when nothing came.

        A NUL byte ends the text of the port read that brought it, so the
        bytes after it in that read are not delivered.
        """
        with self._input_lock:
            if not self._input:
                self._take()
            else:
                self._require_open()
            return self._consume(len(self._input))

    # ------------------------------------------------------------- internal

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

    def _take(self) -> int:
        """Move what the library holds into the input buffer (ReadSerial:
        at most 20 ms for something to come); return how many bytes."""
        self._require_open()
        buffer = ctypes.create_string_buffer(BUFFER_SIZE)
        length = ctypes.c_uint32(_UNTOUCHED)
        load_library().ReadSerial(buffer, 0, ctypes.byref(length))
        taken = 0
        if length.value != _UNTOUCHED:
            taken = min(length.value, MAX_TEXT)
            with self._input_lock:
                self._input += buffer.raw[:taken]
        # A Close (here or on another thread) ends ReadSerial's wait.
        self._require_open()
        return taken

    def _fill(self, done: Callable[[bytearray], bool], timeout: Optional[float]) -> bool:
        """Take text until done(input) holds or timeout seconds (None: no
        limit) have passed; the library is asked at least once, unless the
        input already holds what is wanted. Whether done holds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        asked = False
        while True:
            with self._input_lock:
                if done(self._input):
                    self._require_open()
                    return True
            if asked and deadline is not None and time.monotonic() >= deadline:
                return False
            self._take()
            asked = True

    def _consume(self, count: int) -> bytes:
        with self._input_lock:
            data = bytes(self._input[:count])
            del self._input[:count]
            return data

    def _reply(self, early: Callable[[bytearray], bool],
               delivered: Callable[[bytearray], bool], timeout: float) -> bytes:
        seconds = _timeout_ms(timeout) / 1000
        self._fill(early, seconds)
        with self._input_lock:
            if delivered(self._input):
                return self._consume(len(self._input))
        raise ReadTimeout(f"no complete reply on {self._name!r} in time")


def _close_at_exit() -> None:
    # The library wants Close before it is unloaded with the process.
    with _owner_lock:
        holder = _owner() if _owner is not None else None
    if holder is not None:
        holder.close()


atexit.register(_close_at_exit)
