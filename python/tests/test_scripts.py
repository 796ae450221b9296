# SPDX-License-Identifier: MIT
"""Typical pyserial programs, run unchanged but for the import, once with
pyserial and once with zorvane, against the same kind of device: a
pseudo-terminal whose other end this test drives as an instrument. Each
must print the same and send the device the same."""

from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import termios
import textwrap
import threading
import time
import tty
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

PACKAGE_PARENT = str(Path(__file__).resolve().parents[1])
SCRIPT_TIMEOUT = 120

# What the instrument answers to each line it receives: the parts it sends,
# bytes, or a pause in seconds between them.
REPLIES: Dict[bytes, list] = {
    b"*IDN?": [b"ZORVANE,SIM,0,1.0\r\n"],
    b"MEAS?": [b"+1.234E+00\r\n"],
    b"BIN?": [bytes(range(256))],
    b"TWO?": [b"one\ntwo\n"],
    b"CRLF?": [b"a=1\r\nb=2\r\n"],
    b"FRAME?": [b"\x02data\x00more\x03tail"],
    b"HALF?": [b"par"],
    b"CRHALF?": [b"x\r"],
    b"JUNK?": [b"junk junk junk"],
}


def answer(pending: bytes, send) -> bytes:
    """Answer each whole line in pending with send(); what is left."""
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        for part in REPLIES.get(line.rstrip(b"\r"), [b"ERR\n"]):
            if isinstance(part, float):
                time.sleep(part)
            else:
                send(part)
    return pending


class Instrument:
    """Answers the lines on a pseudo-terminal's master side; records all
    it received."""

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        pending = b""
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            self.received += data
            pending = answer(pending + data, lambda part: os.write(self.master, part))

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        os.close(self.master)
        os.close(self.slave)


# name, program (``serial`` is the module; A and B the two devices' names)
SCRIPTS: List[Tuple[str, str]] = [
    ("open-write-readline", """
        s = serial.Serial(A, 9600, timeout=5)
        s.write(b"*IDN?\\n")
        print(s.readline())
        s.close()
        print(s.is_open)
    """),
    ("binary-with-nul", """
        s = serial.Serial(A, 115200, timeout=5)
        s.write(b"BIN?\\n")
        data = s.read(256)
        print(len(data), data == bytes(range(256)), data[:4])
        s.timeout = 1
        s.write(b"BIN?\\n")
        print(len(s.read(300)))
    """),
    ("read-until", """
        s = serial.Serial(A, timeout=5)
        s.write(b"FRAME?\\n")
        print(s.read_until(b"\\x03"))
        print(s.read(4))
        s.write(b"CRLF?\\n")
        print(s.read_until(b"\\r\\n"), s.read_until(b"\\r\\n", 3), s.read_until(b"\\r\\n"))
    """),
    ("two-writes-two-readlines", """
        s = serial.Serial(A, 9600, timeout=5)
        s.write(b"*IDN?\\n")
        s.write(b"MEAS?\\n")
        print(s.readline())
        print(s.readline())
    """),
    ("in-waiting-loop", """
        import time
        s = serial.Serial(A, 9600, timeout=0)
        s.write(b"TWO?\\n")
        deadline = time.monotonic() + 30
        while s.in_waiting < 8 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(s.in_waiting, s.read(s.in_waiting), s.in_waiting, s.read(10))
    """),
    ("configure-then-open", """
        s = serial.Serial()
        print(s.is_open, s.port)
        s.port = A
        s.baudrate = 19200
        s.bytesize = serial.EIGHTBITS
        s.parity = serial.PARITY_NONE
        s.stopbits = serial.STOPBITS_ONE
        s.timeout = 5
        s.open()
        print(s.is_open, s.baudrate, s.name == A)
        try:
            s.open()
        except serial.SerialException:
            print("already open")
        s.write(b"MEAS?\\n")
        print(s.readline())
    """),
    ("settings-while-open", """
        s = serial.Serial(A, 9600, timeout=5)
        # A pseudo-terminal has 8 data bits and no parity; the rest it takes.
        s.baudrate = 115200
        s.bytesize = serial.EIGHTBITS
        s.parity = serial.PARITY_NONE
        s.stopbits = serial.STOPBITS_TWO
        s.xonxoff = True
        print(s.baudrate, s.bytesize, s.parity, s.stopbits, s.parity == "N", s.xonxoff)
        print(sorted(s.get_settings().items()))
        s.apply_settings({"baudrate": 9600, "stopbits": 1, "xonxoff": False, "timeout": 4,
                          "write_timeout": 2})
        print(sorted(s.get_settings().items()))
        s.write(b"*IDN?\\n")
        print(s.readline())
    """),
    ("with-statement-and-lines", """
        with serial.Serial(A, 9600, timeout=1) as s:
            s.write(b"TWO?\\n")
            print(s.readlines())
            s.write(b"CRLF?\\n")
            print([line for line in s])
        print(s.is_open)
    """),
    ("text-io-wrapper", """
        import io
        s = serial.Serial(A, 9600, timeout=1)
        sio = io.TextIOWrapper(io.BufferedRWPair(s, s))
        sio.write("*IDN?\\n")
        sio.flush()
        print(repr(sio.readline()))
        print(s.readable(), s.writable())
    """),
    ("two-ports", """
        a = serial.Serial(A, 9600, timeout=5)
        b = serial.Serial(B, 19200, timeout=5)
        a.write(b"*IDN?\\n")
        b.write(b"MEAS?\\n")
        print(b.readline(), a.readline())
        a.close()
        b.write(b"TWO?\\n")
        print(b.read(8))
    """),
    ("timeouts", """
        import time
        s = serial.Serial(A, 9600, timeout=1)
        s.write(b"HALF?\\n")
        started = time.monotonic()
        print(s.readline(), time.monotonic() - started >= 0.9)
        s.write(b"CRHALF?\\n")
        print(s.read_until(b"\\r\\n"))
        s.write(b"HALF?\\n")
        print(s.read(10))
        s.timeout = 0
        print(s.read(10), s.readline())
    """),
    ("errors", """
        try:
            serial.Serial("/dev/zorvane-no-such-port")
        except serial.SerialException as e:
            print("SerialException", isinstance(e, OSError))
        for setting in ({"timeout": "a"}, {"baudrate": -5}, {"bytesize": 9},
                        {"parity": "X"}, {"stopbits": 3}, {"write_timeout": -1}):
            try:
                serial.Serial(A, **setting)
            except ValueError:
                print("ValueError", setting)
        s = serial.Serial(A)
        try:
            s.timeout = "a"
        except ValueError:
            print("ValueError timeout")
        s.close()
        try:
            s.read(1)
        except serial.SerialException:
            print("read on a closed port")
        try:
            s.write(b"x")
        except serial.SerialException:
            print("write on a closed port")
    """),
    ("old-names-and-buffers", """
        import time
        s = serial.serial_for_url(A, 9600, timeout=5)
        print(s.isOpen(), s.portstr == A)
        s.write(b"JUNK?\\n")
        deadline = time.monotonic() + 30
        while s.inWaiting() < 14 and time.monotonic() < deadline:
            time.sleep(0.01)
        s.flushInput()
        s.flushOutput()
        s.reset_output_buffer()
        s.flush()
        print(s.in_waiting, s.out_waiting)
        s.write(b"MEAS?\\n")
        print(s.readline())
    """),
]


def run(program: str, module: str, names: Tuple[str, str]) -> str:
    header = "import sys\nimport serial\n" if module == "pyserial" else \
        "import sys\nimport zorvane as serial\n"
    source = header + "A, B = sys.argv[1], sys.argv[2]\n" + textwrap.dedent(program)
    environ = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    result = subprocess.run([sys.executable, "-c", source, *names], env=environ,
                            capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
    assert result.returncode == 0, f"{module}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.mark.parametrize("program", [p for _, p in SCRIPTS], ids=[n for n, _ in SCRIPTS])
def test_as_with_pyserial(program: str) -> None:
    pytest.importorskip("serial")
    outcome = {}
    for module in ("pyserial", "zorvane"):
        devices = [Instrument(), Instrument()]
        try:
            printed = run(program, module, (devices[0].path, devices[1].path))
        finally:
            for device in devices:
                device.close()
        outcome[module] = (printed, [d.received for d in devices])
    assert outcome["pyserial"][0].strip(), "the program printed nothing"
    assert outcome["zorvane"] == outcome["pyserial"]


class NetworkInstrument:
    """The same instrument behind a TCP port of loopback, for one client."""

    def __init__(self) -> None:
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(SCRIPT_TIMEOUT)
        self.url = "socket://127.0.0.1:%d" % self.server.getsockname()[1]
        self.received = b""
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            connection, _ = self.server.accept()
        except OSError:
            return
        with connection:
            pending = b""
            while True:
                data = connection.recv(4096)
                if not data:
                    return
                self.received += data
                pending = answer(pending + data, connection.sendall)

    def close(self) -> None:
        self.server.close()
        self._thread.join(SCRIPT_TIMEOUT)


NETWORK_SCRIPT = """
    s = serial.serial_for_url(A, timeout=5)
    s.write(b"*IDN?\\n")
    s.write(b"BIN?\\n")
    print(s.readline(), s.read(256) == bytes(range(256)))
    s.write(b"FRAME?\\n")
    print(s.read_until(b"\\x03"), s.read(4))
    s.close()
"""


def test_a_network_port_as_with_pyserial() -> None:
    pytest.importorskip("serial")
    outcome = {}
    for module in ("pyserial", "zorvane"):
        instrument = NetworkInstrument()
        try:
            printed = run(NETWORK_SCRIPT, module, (instrument.url, ""))
        finally:
            instrument.close()
        outcome[module] = (printed, instrument.received)
    assert outcome["pyserial"][0].strip(), "the program printed nothing"
    assert outcome["zorvane"] == outcome["pyserial"]


class Rfc2217Server:
    """pyserial's RFC 2217 port manager in front of an Instrument's
    pseudo-terminal, for one client: the instrument at the end of a network
    port that carries line settings."""

    def __init__(self) -> None:
        import serial
        import serial.rfc2217

        self.instrument = Instrument()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(SCRIPT_TIMEOUT)
        self.url = "rfc2217://127.0.0.1:%d" % self.server.getsockname()[1]
        class NoModemLines(serial.Serial):
            """A pseudo-terminal has no modem lines: the inputs read as
            down, the outputs are kept here."""

            cts = dsr = ri = cd = property(lambda self: False)

            def _update_dtr_state(self) -> None:
                pass

            def _update_rts_state(self) -> None:
                pass

        self._serial = NoModemLines(self.instrument.path, timeout=0.05)
        self._manager_class = serial.rfc2217.PortManager
        self._alive = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            connection, _ = self.server.accept()
        except OSError:
            return

        class Sink:
            def write(self, data: bytes) -> None:
                connection.sendall(data)

        manager = self._manager_class(self._serial, Sink())

        def to_network() -> None:
            while self._alive:
                try:
                    data = self._serial.read(4096)
                    if data:
                        connection.sendall(b"".join(manager.escape(data)))
                    manager.check_modem_lines()
                except Exception:
                    return

        pump = threading.Thread(target=to_network, daemon=True)
        pump.start()
        with connection:
            while True:
                try:
                    data = connection.recv(4096)
                except OSError:
                    break
                if not data:
                    break
                self._serial.write(b"".join(manager.filter(data)))
        self._alive = False
        pump.join(10)

    def close(self) -> None:
        self.server.close()
        self._thread.join(SCRIPT_TIMEOUT)
        self._alive = False
        self._serial.close()
        self.instrument.close()


RFC2217_SCRIPT = """
    s = serial.serial_for_url(A, 9600, timeout=5)
    s.write(b"*IDN?\\n")
    s.write(b"BIN?\\n")
    print(s.readline(), s.read(256) == bytes(range(256)))
    s.baudrate = 19200
    s.stopbits = serial.STOPBITS_TWO
    s.write(b"TWO?\\n")
    print(s.readline(), s.readline(), s.baudrate, s.stopbits)
    s.close()
"""


def test_an_rfc2217_port_as_with_pyserial() -> None:
    pytest.importorskip("serial.rfc2217")
    outcome = {}
    for module in ("pyserial", "zorvane"):
        server = Rfc2217Server()
        try:
            printed = run(RFC2217_SCRIPT, module, (server.url, ""))
            attributes = termios.tcgetattr(server.instrument.slave)
        finally:
            server.close()
        outcome[module] = (printed, server.instrument.received,
                           attributes[4], bool(attributes[2] & termios.CSTOPB))
    assert outcome["pyserial"][0].strip(), "the program printed nothing"
    assert outcome["pyserial"][2:] == (termios.B19200, True)
    assert outcome["zorvane"] == outcome["pyserial"]
