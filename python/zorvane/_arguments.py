# SPDX-License-Identifier: MIT
"""The checks of the arguments both port classes' reads and writes take."""

from __future__ import annotations

from typing import Optional, Union

#: The encoding of ``str`` arguments: one byte per character, U+0000..U+00FF.
TEXT_ENCODING = "latin-1"

Data = Union[bytes, bytearray, memoryview, str]


def check_size(size: Optional[int], name: str = "size") -> Optional[int]:
    """A count of bytes: None, or a whole number >= 0."""
    if size is None:
        return None
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"{name} is a whole number of bytes, not {type(size).__name__}")
    if size < 0:
        raise ValueError(f"{name} must be 0 or more, not {size}")
    return size


def payload_of(data: Data) -> bytes:
    """The bytes a write sends: ``str`` as Latin-1, bytes-like as they are."""
    if isinstance(data, str):
        return data.encode(TEXT_ENCODING)
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"write takes str or a bytes-like object, not {type(data).__name__}")


Terminator = Union[bytes, bytearray, memoryview, str, int]


def terminator_of(value: Terminator, longest: Optional[int]) -> bytes:
    """A read's terminator as bytes: bytes-like, Latin-1 ``str``, or one
    byte as an int; 1 to ``longest`` bytes (None: any length)."""
    if isinstance(value, bool):
        raise TypeError("a terminator is bytes, str or int, not bool")
    if isinstance(value, int):
        if not 0 <= value <= 255:
            raise ValueError(f"a terminator byte is 0..255, not {value}")
        return bytes((value,))
    if isinstance(value, str):
        value = value.encode(TEXT_ENCODING)
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"a terminator is bytes, str or int, not {type(value).__name__}")
    data = bytes(value)
    if longest == 1 and len(data) != 1:
        raise ValueError(f"a terminator is exactly one byte, not {data!r}")
    if not data or (longest is not None and len(data) > longest):
        raise ValueError(f"a terminator is 1 to {longest} bytes, not {data!r}")
    return data
