# SPDX-License-Identifier: MIT
"""Port: a serial port object of the library, as pyserial users write it."""

from __future__ import annotations

import atexit
import ctypes
import errno
import io
import math
import os
import time
import weakref
from typing import Any, Dict, Iterator, List, Optional, Union

from ._arguments import Data, check_size, payload_of, terminator_of
from ._library import load_library
from ._settings import (
    EIGHTBITS,
    LF,
    PARITY_NONE,
    STOPBITS_ONE,
    LineSettings,
    Parity,
    PortName,
    check_seconds,
)
from .errors import (
    DeviceGoneError,
    NotSupportedError,
    OpenError,
    PortClosedError,
    PortInUseError,
    SerialException,
    SerialTimeoutException,
    SettingError,
)


NO_LIMIT = 0xFFFFFFFF

# Results of the port-object calls (zorvane_port.h).
_OK, _TIMEOUT, _INVALID_HANDLE, _INVALID_ARGUMENT, _BUSY, _NOT_FOUND, _PERMISSION = range(0, -7, -1)
_SETTING_REFUSED, _DEVICE_GONE, _NETWORK, _CLOSED, _NOT_SUPPORTED, _SYSTEM = range(-7, -13, -1)
_CANCELLED = -13
#: Results after which a read's bytes are still given: the next call raises.
_ENDED = (_DEVICE_GONE, _CLOSED)

_FLOW_NONE, _FLOW_RTS_CTS, _FLOW_XON_XOFF = 0, 1, 2
_LINE_CTS, _LINE_DSR, _LINE_RI, _LINE_DCD = 0x10, 0x20, 0x40, 0x80
_DISCARD_INPUT, _DISCARD_OUTPUT = 1, 2

#: read_until without a size takes the line in pieces of this many bytes.
_PIECE = 65536

#: The keys of get_settings()/apply_settings(), as pyserial has them.
SETTINGS = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr", "rtscts",
            "timeout", "write_timeout", "inter_byte_timeout")

_open_ports: "weakref.WeakSet[Port]" = weakref.WeakSet()


def _ms(seconds: Optional[float]) -> int:
    """Library milliseconds of a wait: NO_LIMIT for None, rounded up so that
    a wait is never shorter than asked."""
    if seconds is None:
        return NO_LIMIT
    return min(NO_LIMIT - 1, math.ceil(seconds * 1000))


def _last_error() -> str:
    return (load_library().zorvane_last_error() or b"").decode("utf-8", "replace")


class Port(LineSettings, io.RawIOBase):
    """A serial port of the library's port objects, with pyserial's calls,
    keywords and properties; any number may be open at once.

    ``Port(name, ...)`` opens at once and raises :class:`OpenError` (an
    ``OSError``) saying why it did not; ``Port()`` makes a closed port to
    configure and :meth:`open`. Every byte comes back as it came, NUL
    included; a :meth:`write` clears nothing. The reads are the library's
    stream reads, ending as soon as they are met.

    DTR and RTS are raised at the open; set on a closed port, a level is
    kept for the next open. A device without modem lines raises
    :class:`SettingError` for them.

    Settings the library cannot honour raise (:class:`NotSupportedError`)
    rather than being accepted and ignored.
    """

    _REPR_NAME = "Port"

    def __init__(self, port: Optional[PortName] = None,
                 baudrate: int = 9600, bytesize: int = EIGHTBITS,
                 parity: Union[Parity, int, str] = PARITY_NONE,
                 stopbits: float = STOPBITS_ONE, timeout: Optional[float] = None,
                 xonxoff: bool = False, rtscts: bool = False,
                 write_timeout: Optional[float] = None, dsrdtr: bool = False,
                 inter_byte_timeout: Optional[float] = None,
                 exclusive: Optional[bool] = None, *,
                 name: Optional[PortName] = None,
                 buffer_size: int = 0) -> None:
        """The arguments are pyserial's, in its order; ``name`` is the older
        keyword for ``port``; ``buffer_size`` is the library's receive buffer
        (0: 64 KB)."""
        self._handle = 0  # first: close() and __del__ look at it
        super().__init__(port, baudrate, bytesize, parity, stopbits, timeout, name)
        self._xonxoff = bool(xonxoff)
        self._rtscts = bool(rtscts)
        self._check_flow(self._rtscts, self._xonxoff)
        self._check_dsrdtr(dsrdtr)
        self._check_exclusive(exclusive)
        self._write_timeout = check_seconds(write_timeout, "write_timeout")
        self.inter_byte_timeout = inter_byte_timeout
        self._buffer_size = check_size(buffer_size, "buffer_size")
        self._dtr = True
        self._rts = True
        self._read_cancels = 0
        if self._name_bytes:
            self.open()

    # ------------------------------------------------------------ lifecycle

    def open(self) -> None:
        """Open the port with this object's settings.

        Raises :class:`SerialException` if it is open already and
        :class:`OpenError` (:class:`PortInUseError` when busy) with the
        library's reason when the device does not open. DTR and RTS are
        raised, unless set lower before the open.
        """
        if self._handle:
            raise SerialException("Port is already open.")
        if not self._name_bytes:
            raise SerialException("Port must be configured before it can be used.")
        lib = load_library()
        handle = ctypes.c_uint32(0)
        fmt = self._format()
        result = lib.zorvane_open(self._name_bytes, ctypes.byref(fmt), self._buffer_size or 0,
                                  ctypes.byref(handle))
        if result != _OK:
            reason = _last_error() or lib.zorvane_result_name(result).decode()
            if result == _BUSY:
                raise PortInUseError(self._name, reason)
            numbers = {_NOT_FOUND: errno.ENOENT, _PERMISSION: errno.EACCES,
                       _NETWORK: errno.ECONNREFUSED, _SETTING_REFUSED: errno.EINVAL}
            raise OpenError(self._name, reason, numbers.get(result))
        self._handle = handle.value
        _open_ports.add(self)
        try:
            # The library raises both at the open; lines set lower before it
            # are lowered now.
            if not self._dtr:
                self._call("set DTR", lib.zorvane_set_dtr, 0)
            if not self._rts and not self._rtscts:
                self._call("set RTS", lib.zorvane_set_rts, 0)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Close the port; nothing if it is closed. Safe from any thread: a
        read or write waiting on another raises :class:`PortClosedError`.
        Output still going out has up to 2 s."""
        handle, self._handle = self._handle, 0
        if handle:
            _open_ports.discard(self)
            load_library().zorvane_close(handle)

    @property
    def is_open(self) -> bool:
        return bool(self._handle)

    @property
    def closed(self) -> bool:  # io's view: a port that is not open is closed
        return not self._handle

    def __enter__(self) -> "Port":
        if self._name_bytes and not self._handle:
            self.open()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def fileno(self) -> int:
        raise io.UnsupportedOperation("a library port has no file descriptor")

    # ------------------------------------------------------------- settings

    @property
    def portstr(self) -> Optional[str]:
        return self.port

    def _apply(self, attribute: str, value: Any) -> None:
        """Set a part of the line format; on an open port the library
        changes it at once, and a format the driver refuses leaves both the
        port and this object as they were (:class:`SettingError`)."""
        old = getattr(self, attribute)
        setattr(self, attribute, value)
        if self._handle:
            fmt = self._format()
            try:
                self._call("set the line format", load_library().zorvane_set_format,
                           ctypes.byref(fmt))
            except BaseException:
                setattr(self, attribute, old)
                raise

    @property
    def rtscts(self) -> bool:
        return self._rtscts

    @rtscts.setter
    def rtscts(self, value: bool) -> None:
        self._check_flow(bool(value), self._xonxoff)
        self._apply("_rtscts", bool(value))

    @property
    def xonxoff(self) -> bool:
        return self._xonxoff

    @xonxoff.setter
    def xonxoff(self, value: bool) -> None:
        self._check_flow(self._rtscts, bool(value))
        self._apply("_xonxoff", bool(value))

    @property
    def dsrdtr(self) -> bool:
        """Always False: the library has no DSR/DTR flow control."""
        return False

    @dsrdtr.setter
    def dsrdtr(self, value: bool) -> None:
        self._check_dsrdtr(value)

    @property
    def exclusive(self) -> bool:
        """Always True: the library opens every device exclusively."""
        return True

    @exclusive.setter
    def exclusive(self, value: Optional[bool]) -> None:
        self._check_exclusive(value)

    @property
    def write_timeout(self) -> Optional[float]:
        """The longest a write waits for a port that cannot take its data
        (flow control holding it off); None: no limit."""
        return self._write_timeout

    @write_timeout.setter
    def write_timeout(self, value: Optional[float]) -> None:
        self._write_timeout = check_seconds(value, "write_timeout")

    @property
    def inter_byte_timeout(self) -> Optional[float]:
        """A :meth:`read` ends once the line was quiet this long after a
        byte (the library's gap); None or 0: no such end, as in pyserial."""
        return self._inter_byte_timeout

    @inter_byte_timeout.setter
    def inter_byte_timeout(self, value: Optional[float]) -> None:
        self._inter_byte_timeout = check_seconds(value, "inter_byte_timeout")

    def get_settings(self) -> Dict[str, Any]:
        """pyserial's settings dictionary (parity as its plain letter)."""
        settings = {key: getattr(self, key) for key in SETTINGS}
        settings["parity"] = self._parity.value
        return settings

    def apply_settings(self, settings: Dict[str, Any]) -> None:
        """Set each key of ``settings`` that is one of :func:`get_settings`'s."""
        for key in SETTINGS:
            if key in settings and settings[key] != getattr(self, key):
                setattr(self, key, settings[key])

    # --------------------------------------------------------- modem lines

    def _set_line(self, line: str, level: bool) -> None:
        if self._handle:
            lib = load_library()
            call = lib.zorvane_set_dtr if line == "DTR" else lib.zorvane_set_rts
            self._call(f"set {line}", call, int(level))

    def _lines(self) -> int:
        lines = ctypes.c_uint32(0)
        self._call("read the modem lines", load_library().zorvane_modem_lines,
                   ctypes.byref(lines))
        return lines.value

    @property
    def cts(self) -> bool:
        return bool(self._lines() & _LINE_CTS)

    @property
    def dsr(self) -> bool:
        return bool(self._lines() & _LINE_DSR)

    @property
    def ri(self) -> bool:
        return bool(self._lines() & _LINE_RI)

    @property
    def cd(self) -> bool:
        return bool(self._lines() & _LINE_DCD)

    def send_break(self, duration: float = 0.25) -> None:
        """Hold the line in break for ``duration`` seconds (1 ms to 10 s)."""
        ms = round(float(duration) * 1000)
        if not 1 <= ms <= 10000:
            raise ValueError(f"a break lasts 0.001 to 10 s, not {duration!r}")
        self._call("send a break", load_library().zorvane_send_break, ms)

    @property
    def break_condition(self) -> bool:
        """Always False: the library holds a break only within
        :meth:`send_break`; setting it raises :class:`NotSupportedError`."""
        return False

    @break_condition.setter
    def break_condition(self, value: bool) -> None:
        raise NotSupportedError("the library holds no break condition; "
                                "use send_break(duration)")

    # ---------------------------------------------------------------- write

    def write(self, data: Data) -> int:
        """Send ``data`` (``str`` as Latin-1) and return its length.

        Waits at most :attr:`write_timeout` for a port that cannot take it
        and raises :class:`SerialTimeoutException` when not all was taken;
        a :meth:`cancel_write` on another thread ends it, and it returns the
        count the port took. Clears nothing of what was received.
        """
        payload = payload_of(data)
        lib = load_library()
        handle = self._require_open()
        if len(payload) > NO_LIMIT:
            raise ValueError("write takes at most 4 GiB at a time")
        written = ctypes.c_uint32(0)
        result = lib.zorvane_write(handle, payload, len(payload), _ms(self._write_timeout),
                                   ctypes.byref(written))
        if result == _CANCELLED:
            return written.value
        if result == _TIMEOUT:
            raise SerialTimeoutException("Write timeout")
        self._check(result, "write")
        return len(payload)

    def flush(self) -> None:
        """Wait until everything written has gone out."""
        if self._handle:
            self._call("drain", load_library().zorvane_drain, NO_LIMIT)

    def cancel_write(self) -> None:
        """End the :meth:`write` under way on another thread (or waiting for
        its turn), which returns the count the port took. With none under
        way this does nothing, and a write begun after it is not affected
        (pyserial's POSIX cancel_write would end the next write that has to
        wait). Nothing on a closed port."""
        self._cancel(load_library().zorvane_cancel_write)

    # ---------------------------------------------------------------- reads

    def read(self, size: int = 1) -> bytes:
        """Read ``size`` bytes, waiting at most :attr:`timeout`, ending
        earlier after :attr:`inter_byte_timeout` of quiet or at a
        :meth:`cancel_read`; fewer (or ``b""``) when the time ran out
        first."""
        size = check_size(size)
        assert size is not None
        if size == 0:
            self._require_open()
            return b""
        buffer = bytearray(size)
        return bytes(buffer[:self.readinto(buffer)])

    def readinto(self, buffer: Any) -> int:
        """io's read into a writable buffer; the bytes given."""
        view = memoryview(buffer).cast("B")
        if len(view) == 0:
            self._require_open()
            return 0
        target = (ctypes.c_char * len(view)).from_buffer(view)
        gap = 0 if self._inter_byte_timeout is None else _ms(self._inter_byte_timeout)
        lib = load_library()
        handle = self._require_open()
        count = ctypes.c_uint32(0)
        result = lib.zorvane_read(handle, target, len(view), _ms(self._timeout), gap,
                                  ctypes.byref(count))
        # Bytes that came before the device went (or a close) are the
        # caller's: given now, and the next read raises.
        if result not in (_TIMEOUT, _CANCELLED) and not (count.value and result in _ENDED):
            self._check(result, "read")
        return count.value

    def cancel_read(self) -> None:
        """End the reads under way on other threads (or waiting for their
        turn): a :meth:`read`, :meth:`read_until`, :meth:`readline`...
        returns what it has. With none under way this does nothing, and a
        read begun after it is not affected (pyserial's POSIX cancel_read
        would end the next read instead). Nothing on a closed port;
        :meth:`close` ends any wait too."""
        self._read_cancels += 1
        self._cancel(load_library().zorvane_cancel_read)

    def read_until(self, expected: Union[bytes, str, int] = LF,
                   size: Optional[int] = None) -> bytes:
        """Read up to and including ``expected`` (1 to 16 bytes, default
        ``b"\\n"``), at most ``size`` bytes, waiting at most :attr:`timeout`;
        what came by then when the time ran out first or a
        :meth:`cancel_read` ended it."""
        term = terminator_of(expected, 16)
        size = check_size(size)
        if size == 0:
            self._require_open()
            return b""
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        cancels = self._read_cancels
        line = bytearray()
        try:
            return self._read_line_until(term, size, deadline, cancels, line)
        except (DeviceGoneError, PortClosedError):
            if line:  # the caller's, as in readinto
                return bytes(line)
            raise

    def _read_line_until(self, term: bytes, size: Optional[int], deadline: Optional[float],
                         cancels: int, line: bytearray) -> bytes:
        """read_until's loop, gathering into ``line``."""
        while True:
            piece = _PIECE if size is None else size - len(line)
            data, met = self._read_until_once(term, min(piece, _PIECE), deadline, cancels)
            line += data
            if met or (size is not None and len(line) >= size):
                return bytes(line)
            if len(data) < min(piece, _PIECE):  # the time ran out, or a cancel
                return bytes(line)
            # A full piece without the terminator: one that began in its
            # last bytes ends in the next ones, so take those byte by byte.
            while len(term) > 1 and (size is None or len(line) < size) and any(
                    line.endswith(term[:k]) for k in range(1, len(term))):
                byte, _ = self._read_until_once(term[-1:], 1, deadline, cancels)
                if not byte:
                    return bytes(line)
                line += byte
                if line.endswith(term):
                    return bytes(line)

    def _read_until_once(self, term: bytes, size: int, deadline: Optional[float],
                         cancels: int) -> "tuple[bytes, bool]":
        """One library read_until of at most ``size`` bytes by ``deadline``;
        the bytes and whether they end with the terminator. No bytes once a
        cancel_read came after the read_until began (``cancels``), so that
        a cancel between two of its library reads ends it too."""
        lib = load_library()
        handle = self._require_open()
        buffer = ctypes.create_string_buffer(size)
        count = ctypes.c_uint32(0)
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        # Looked at last before the call: the library ends only the reads
        # already under way at a cancel.
        if self._read_cancels != cancels:
            return b"", False
        result = lib.zorvane_read_until(handle, term, len(term), buffer, size, _ms(left),
                                        ctypes.byref(count))
        data = buffer.raw[:count.value]
        if result in (_TIMEOUT, _CANCELLED) or (data and result in _ENDED):
            return data, False
        self._check(result, "read")
        return data, data.endswith(term)

    def readline(self, size: Optional[int] = -1) -> bytes:
        """One line, ending with ``b"\\n"`` (at most ``size`` bytes when
        ``size`` >= 0); as :meth:`read_until`."""
        return self.read_until(LF, None if size is None or size < 0 else size)

    def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Lines until a :meth:`readline` returns nothing in time (or their
        length reaches ``hint`` > 0)."""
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

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        """The next line; iteration ends when none came in time."""
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def read_all(self) -> bytes:
        """Everything received and not yet read, without waiting."""
        return self.read(self.in_waiting)

    def _waiting(self) -> "tuple[int, int]":
        to_read, to_send = ctypes.c_uint32(0), ctypes.c_uint32(0)
        self._call("count", load_library().zorvane_waiting, ctypes.byref(to_read),
                   ctypes.byref(to_send))
        return to_read.value, to_send.value

    @property
    def in_waiting(self) -> int:
        """How many received bytes wait to be read."""
        return self._waiting()[0]

    @property
    def out_waiting(self) -> int:
        """How many written bytes are not yet sent, as far as the system
        tells (a network port: 0)."""
        return self._waiting()[1]

    @property
    def dropped(self) -> int:
        """Received bytes the full receive buffer gave up since the open."""
        count = ctypes.c_uint64(0)
        self._call("count", load_library().zorvane_dropped, ctypes.byref(count))
        return count.value

    def reset_input_buffer(self) -> None:
        """Discard what was received and not read."""
        self._call("discard", load_library().zorvane_discard, _DISCARD_INPUT)

    def reset_output_buffer(self) -> None:
        """Discard what was written and not yet sent."""
        self._call("discard", load_library().zorvane_discard, _DISCARD_OUTPUT)

    # pyserial's older names.
    def isOpen(self) -> bool:  # noqa: N802
        return self.is_open

    def inWaiting(self) -> int:  # noqa: N802
        return self.in_waiting

    def flushInput(self) -> None:  # noqa: N802
        self.reset_input_buffer()

    def flushOutput(self) -> None:  # noqa: N802
        self.reset_output_buffer()

    def sendBreak(self, duration: float = 0.25) -> None:  # noqa: N802
        self.send_break(duration)

    def setDTR(self, level: bool = True) -> None:  # noqa: N802
        self.dtr = level

    def setRTS(self, level: bool = True) -> None:  # noqa: N802
        self.rts = level

    def getCTS(self) -> bool:  # noqa: N802
        return self.cts

    def getDSR(self) -> bool:  # noqa: N802
        return self.dsr

    def getRI(self) -> bool:  # noqa: N802
        return self.ri

    def getCD(self) -> bool:  # noqa: N802
        return self.cd

    def getSettingsDict(self) -> Dict[str, Any]:  # noqa: N802
        return self.get_settings()

    def applySettingsDict(self, settings: Dict[str, Any]) -> None:  # noqa: N802
        self.apply_settings(settings)

    # ------------------------------------------------------------- internal

    def _flow_control(self) -> int:
        return (_FLOW_RTS_CTS if self._rtscts else
                _FLOW_XON_XOFF if self._xonxoff else _FLOW_NONE)

    @staticmethod
    def _check_flow(rtscts: bool, xonxoff: bool) -> None:
        if rtscts and xonxoff:
            raise NotSupportedError("the library has one flow control at a time: "
                                    "rtscts or xonxoff, not both")

    @staticmethod
    def _check_dsrdtr(value: bool) -> None:
        if value:
            raise NotSupportedError("the library has no DSR/DTR flow control")

    @staticmethod
    def _check_exclusive(value: Optional[bool]) -> None:
        if value is not None and not value:
            raise NotSupportedError("the library opens every device exclusively")

    def _cancel(self, call: Any) -> None:
        handle = self._handle
        if handle:
            result = call(handle)
            if result != _INVALID_HANDLE:  # closed meanwhile: nothing left to end
                self._check(result, "cancel")

    def _require_open(self) -> int:
        handle = self._handle
        if not handle:
            raise PortClosedError(f"port {self._name!r} is not open")
        return handle

    def _call(self, what: str, function: Any, *arguments: Any) -> None:
        self._check(function(self._require_open(), *arguments), what)

    def _check(self, result: int, what: str) -> None:
        if result == _OK:
            return
        message = _last_error() or load_library().zorvane_result_name(result).decode()
        if result in (_CLOSED, _INVALID_HANDLE):
            raise PortClosedError(f"port {self._name!r} was closed: {message}")
        if result == _DEVICE_GONE:
            raise DeviceGoneError(errno.EIO, message)
        if result in (_SETTING_REFUSED, _NOT_SUPPORTED):
            raise SettingError(f"cannot {what} on {self._name!r}: {message}")
        if result == _INVALID_ARGUMENT:
            raise ValueError(message)
        if result == _TIMEOUT:
            raise SerialTimeoutException(message)
        raise SerialException(f"cannot {what} on {self._name!r}: {message}")


#: pyserial's name of the port class.
Serial = Port


def serial_for_url(url: Union[str, "os.PathLike[str]"], *args: Any,
                   do_not_open: bool = False, **kwargs: Any) -> Port:
    """A :class:`Port` for a device name or a ``rfc2217://HOST:PORT`` or
    ``socket://HOST:PORT`` address, opened unless ``do_not_open``. Other
    URL kinds raise :class:`ValueError`, as pyserial does for one it does
    not know."""
    text = os.fsdecode(url)
    if "://" in text:
        scheme = text.split("://", 1)[0].lower()
        if scheme not in ("rfc2217", "socket"):
            raise ValueError(f"invalid URL, protocol {scheme!r} not known")
    port = Port(None, *args, **kwargs)
    port.port = text
    if not do_not_open:
        port.open()
    return port


def _close_at_exit() -> None:
    for port in list(_open_ports):
        try:
            port.close()
        except Exception:
            pass


atexit.register(_close_at_exit)
