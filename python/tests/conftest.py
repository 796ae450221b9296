# SPDX-License-Identifier: MIT
"""A pseudo-terminal device for the binding's tests.

The test holds the master end and plays the device; the library opens the
slave by name. The test keeps its own slave descriptor open for the whole
test, since the master reports hang-up while no slave is open.
"""

from __future__ import annotations

import os
import select
import sys
import time
import tty
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import pytest

# Runs from a source tree without PYTHONPATH too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import zorvane  # noqa: E402


@dataclass
class Device:
    master: int
    slave: int
    path: str

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def receive(self, count: int, timeout: float = 10.0) -> bytes:
        """Read from the line until ``count`` bytes came or ``timeout`` passed."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            data += os.read(self.master, count - len(data))
        return data


@pytest.fixture
def device() -> Iterator[Device]:
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        yield Device(master, slave, os.ttyname(slave))
    finally:
        os.close(master)
        os.close(slave)


@pytest.fixture
def port(device: Device) -> Iterator[zorvane.Port]:
    with zorvane.Port(device.path, 9600) as opened:
        yield opened
