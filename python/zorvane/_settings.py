# SPDX-License-Identifier: MIT
"""The line settings shared by the port classes: pyserial's names and
values, their checks, and the base class that holds them."""

from __future__ import annotations

import enum
import math
import os
from typing import Any, Optional, Union

from ._library import Format


class Parity(str, enum.Enum):
    """Parity, equal to pyserial's letters: ``Parity.EVEN == 'E'``.
    :attr:`code` is the library's number for it."""

    NONE = "N"
    ODD = "O"
    EVEN = "E"
    MARK = "M"
    SPACE = "S"

    @property
    def letter(self) -> str:
        """pyserial's letter: ``'N'``, ``'O'``, ``'E'``, ``'M'`` or ``'S'``."""
        return self.value

    @property
    def code(self) -> int:
        """The library's code: 0 none, 1 odd, 2 even, 3 mark, 4 space."""
        return _CODES[self]

    @classmethod
    def from_code(cls, code: int) -> "Parity":
        return _BY_CODE[code]

    def __str__(self) -> str:
        return self.value


_CODES = {Parity.NONE: 0, Parity.ODD: 1, Parity.EVEN: 2, Parity.MARK: 3, Parity.SPACE: 4}
_BY_CODE = {code: parity for parity, code in _CODES.items()}

# pyserial's names for the line format.
PARITY_NONE, PARITY_ODD, PARITY_EVEN, PARITY_MARK, PARITY_SPACE = (
    Parity.NONE, Parity.ODD, Parity.EVEN, Parity.MARK, Parity.SPACE)
FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS = 5, 6, 7, 8
STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO = 1, 1.5, 2
BYTESIZES = (FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS)
PARITIES = tuple(p.value for p in Parity)
STOPBITS = (STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO)
PARITY_NAMES = {PARITY_NONE: "None", PARITY_EVEN: "Even", PARITY_ODD: "Odd",
                PARITY_MARK: "Mark", PARITY_SPACE: "Space"}
XON, XOFF = b"\x11", b"\x13"
CR, LF = b"\r", b"\n"

#: The library's stop-bit codes.
STOP_BITS = {1: 0, 1.5: 1, 2: 2}


def check_parity(parity: Union[Parity, int, str]) -> Parity:
    """A Parity from pyserial's letter, a name ("even"), a Parity or the
    library's code; ValueError otherwise."""
    if isinstance(parity, Parity):
        return parity
    try:
        if isinstance(parity, str):
            if len(parity) == 1:
                return Parity(parity.upper())
            return Parity[parity.upper()]
        if isinstance(parity, int) and not isinstance(parity, bool):
            return _BY_CODE[parity]
    except (KeyError, ValueError):
        pass
    raise ValueError("parity must be 'N', 'E', 'O', 'M' or 'S' (none, even, odd, "
                     f"mark, space), not {parity!r}")


def check_bytesize(bytesize: int) -> int:
    if isinstance(bytesize, bool) or bytesize not in BYTESIZES:
        raise ValueError(f"bytesize must be 5..8, not {bytesize!r}")
    return int(bytesize)


def check_stopbits(stopbits: float) -> float:
    if isinstance(stopbits, bool) or stopbits not in STOP_BITS:
        raise ValueError(f"stopbits must be 1, 1.5 or 2, not {stopbits!r}")
    return stopbits


def check_baudrate(rate: int) -> int:
    if isinstance(rate, bool) or not isinstance(rate, int) or not 0 < rate <= 0xFFFFFFFF:
        raise ValueError(f"baudrate must be a positive integer, not {rate!r}")
    return rate


def check_seconds(value: Optional[float], name: str) -> Optional[float]:
    """A time setting: None (no limit) or seconds >= 0, kept as given;
    ValueError as pyserial raises for anything else."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"Not a valid {name}: {value!r}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"Not a valid {name}: {value!r}")
    return value


PortName = Union[str, "os.PathLike[str]"]


class LineSettings:
    """The settings both port classes take: the port name, baudrate,
    bytesize, parity, stopbits and timeout, with pyserial's keywords,
    checked here (ValueError for a value out of range) and held here.

    The DTR and RTS levels last set are held here too; the subclass gives
    their first values (``_dtr``, ``_rts``).

    A subclass says how a change reaches its library (:meth:`_apply`,
    :meth:`_set_line`) and refuses, by raising, what its library cannot
    change; it provides ``is_open``, ``open()`` and ``close()``.
    """

    #: The class's name in repr().
    _REPR_NAME = "LineSettings"
    #: What ``name`` and ``port`` give before a name is set.
    _UNNAMED: Optional[str] = None

    def __init__(self, port: Optional[PortName], baudrate: int, bytesize: int,
                 parity: Union[Parity, int, str], stopbits: float,
                 timeout: Optional[float], name: Optional[PortName]) -> None:
        """Check and keep the settings and the name (``name`` is the older
        keyword for ``port``: one of them at most); open nothing."""
        super().__init__()
        if name is not None:
            if port is not None:
                raise TypeError("give the port name once: port or name")
            port = name
        self._name = ""
        self._name_bytes = b""
        self._baudrate = check_baudrate(baudrate)
        self._bytesize = check_bytesize(bytesize)
        self._parity = check_parity(parity)
        self._stopbits = check_stopbits(stopbits)
        self._timeout = self._check_timeout(timeout)
        if port is not None:
            self._set_name(port)

    def _apply(self, attribute: str, value: Any) -> None:
        """Make ``attribute`` (``"_baudrate"``...) ``value``, on the open
        port too; raise, leaving both as they were, where that fails."""
        raise NotImplementedError

    def _set_line(self, line: str, level: bool) -> None:
        """Raise or lower ``line`` (``"DTR"`` or ``"RTS"``); raise where
        that fails."""
        raise NotImplementedError

    @staticmethod
    def _check_timeout(value: Optional[float]) -> Optional[float]:
        return check_seconds(value, "timeout")

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return (f"<zorvane.{self._REPR_NAME} {self._name!r} {self._baudrate} "
                f"{self._bytesize}{self._parity.letter}{self._stopbits} {state}>")

    @property
    def name(self) -> Optional[str]:
        """The port name, as given."""
        return self._name or self._UNNAMED

    @property
    def port(self) -> Optional[str]:
        """The port name (pyserial's ``port``), as given. Setting it on an
        open port closes it and opens the new name."""
        return self._name or self._UNNAMED

    @port.setter
    def port(self, value: Optional[PortName]) -> None:
        was_open = self.is_open
        self.close()
        if value is None:
            self._name, self._name_bytes = "", b""
            return
        self._set_name(value)
        if was_open:
            self.open()

    @property
    def baudrate(self) -> int:
        return self._baudrate

    @baudrate.setter
    def baudrate(self, rate: int) -> None:
        self._apply("_baudrate", check_baudrate(rate))

    @property
    def bytesize(self) -> int:
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value: int) -> None:
        self._apply("_bytesize", check_bytesize(value))

    @property
    def parity(self) -> Parity:
        """A :class:`Parity`, equal to pyserial's ``'N'``, ``'E'``..."""
        return self._parity

    @parity.setter
    def parity(self, value: Union[Parity, int, str]) -> None:
        self._apply("_parity", check_parity(value))

    @property
    def stopbits(self) -> float:
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value: float) -> None:
        self._apply("_stopbits", check_stopbits(value))

    @property
    def timeout(self) -> Optional[float]:
        """The wait of the reads in seconds; None: until the data come."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        self._timeout = self._check_timeout(value)

    @property
    def dtr(self) -> bool:
        """The DTR level last set."""
        return self._dtr

    @dtr.setter
    def dtr(self, level: bool) -> None:
        self._set_line("DTR", bool(level))
        self._dtr = bool(level)

    @property
    def rts(self) -> bool:
        """The RTS level last set."""
        return self._rts

    @rts.setter
    def rts(self, level: bool) -> None:
        self._set_line("RTS", bool(level))
        self._rts = bool(level)

    def _set_name(self, name: PortName) -> None:
        text = os.fsdecode(name)
        raw = os.fsencode(name)
        if not raw or b"\0" in raw:
            raise ValueError(f"not a port name: {text!r}")
        self._name, self._name_bytes = text, raw

    def _flow_control(self) -> int:
        """The library's flow-control code of these settings: none."""
        return 0

    def _format(self) -> Format:
        """These settings as the library's line format."""
        return Format(self._baudrate, self._bytesize, self._parity.code,
                      STOP_BITS[self._stopbits], self._flow_control())
