# SPDX-License-Identifier: MIT
"""Line-format names shared by the port classes, with pyserial's values."""

from __future__ import annotations

import enum
from typing import Union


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
