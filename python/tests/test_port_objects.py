# SPDX-License-Identifier: MIT
"""What Port adds to pyserial's calls, and what it refuses, against a
pseudo-terminal."""

from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import termios
import threading
import time
import tty
from concurrent import futures
from pathlib import Path

import pytest

import zorvane
from conftest import Device

LONG = 20.0
EARLY = LONG / 2
# A cancelled call ends long before its time limit, on a busy machine too.
CANCEL_LIMIT = 30.0
CANCELLED_WITHIN = 5.0
XON, XOFF = b"\x11", b"\x13"
PACKAGE_PARENT = str(Path(__file__).resolve().parents[1])


def later(delay: float, action, *args) -> threading.Timer:
    timer = threading.Timer(delay, action, args)
    timer.start()
    return timer


def cancelled(call, cancel, while_waiting=None) -> tuple:
    """Run call() on another thread and cancel() it every 0.5 s until it
    returns (a cancel made before the call waits ends nothing); what it
    returned and how long it took. while_waiting(future), if given, runs
    before the first cancel."""
    with futures.ThreadPoolExecutor(1) as pool:
        started = time.monotonic()
        future = pool.submit(call)
        if while_waiting is not None:
            while_waiting(future)
            started = time.monotonic()
        while True:
            try:
                result = future.result(timeout=0.5)
            except futures.TimeoutError:
                cancel()
            else:
                return result, time.monotonic() - started


def held_off(device: Device) -> None:
    """Stop the port's output as a device does with XOFF, and wait until the
    line discipline has seen it."""
    device.send(XOFF)
    time.sleep(0.5)


class Drainer:
    """Reads whatever the port sends, on a thread of its own, so that the
    pseudo-terminal's queue never fills: only flow control holds a write."""

    def __init__(self, device: Device) -> None:
        self._master = device.master
        self._lock = threading.Lock()
        self._data = bytearray()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            if select.select([self._master], [], [], 0.05)[0]:
                chunk = os.read(self._master, 65536)
                with self._lock:
                    self._data += chunk

    def collected(self) -> bytes:
        with self._lock:
            return bytes(self._data)

    def wait_for(self, ending: bytes, timeout: float = LONG) -> bytes:
        """What came, once it ends with ``ending`` or ``timeout`` passed."""
        deadline = time.monotonic() + timeout
        while not self.collected().endswith(ending) and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.collected()

    def __enter__(self) -> "Drainer":
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def still_held(drainer: Drainer, future: futures.Future) -> None:
    """The write under way goes nowhere for a while: flow control holds it."""
    seen = len(drainer.collected())
    time.sleep(1.0)
    assert not future.done(), "the write was not held"
    assert len(drainer.collected()) == seen, "bytes went out while the port was held"


class TestRefused:
    @pytest.mark.parametrize("settings", [
        {"dsrdtr": True}, {"exclusive": False}, {"rtscts": True, "xonxoff": True},
    ])
    def test_settings_the_library_cannot_honour(self, device: Device, settings: dict) -> None:
        with pytest.raises(zorvane.NotSupportedError):
            zorvane.Port(device.path, **settings)

    @pytest.mark.parametrize("change", [
        lambda p: setattr(p, "break_condition", True),
        lambda p: setattr(p, "dsrdtr", True),
        lambda p: setattr(p, "xonxoff", True),  # with rtscts on
    ])
    def test_calls_the_library_cannot_honour(self, device: Device, change) -> None:
        with zorvane.Port(device.path, rtscts=True) as port:
            with pytest.raises(zorvane.NotSupportedError):
                change(port)
            assert port.xonxoff is False and port.break_condition is False

    @pytest.mark.parametrize("line", ["cts", "dsr", "ri", "cd"])
    def test_modem_lines_of_a_pseudo_terminal(self, port: zorvane.Port, line: str) -> None:
        with pytest.raises(zorvane.SettingError):
            getattr(port, line)

    def test_a_lowered_dtr_that_cannot_be_had_fails_the_open(self, device: Device) -> None:
        port = zorvane.Port()
        port.port = device.path
        port.dtr = False
        with pytest.raises(zorvane.SettingError):
            port.open()
        assert not port.is_open
        port.dtr = True
        with port:  # the device was released
            assert port.is_open

    def test_a_refused_format_leaves_the_port_as_it_was(self, port: zorvane.Port) -> None:
        # Linux has no 1.5 stop bits.
        with pytest.raises(zorvane.SettingError):
            port.stopbits = zorvane.STOPBITS_ONE_POINT_FIVE
        assert port.stopbits == zorvane.STOPBITS_ONE

    def test_a_raw_network_port_has_no_line_format(self) -> None:
        # pyserial's socket:// takes a baud rate and drops it.
        with socket.create_server(("127.0.0.1", 0)) as server:
            url = "socket://127.0.0.1:%d" % server.getsockname()[1]
            with zorvane.serial_for_url(url) as port:
                with pytest.raises(zorvane.SettingError):
                    port.baudrate = 19200
                assert port.baudrate == 9600

    def test_unknown_url_kinds(self) -> None:
        with pytest.raises(ValueError):
            zorvane.serial_for_url("loop://")


class TestSettingsReachTheDevice:
    @staticmethod
    def attributes(device: Device) -> tuple:
        iflag, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(device.slave)
        return (ispeed, ospeed, bool(cflag & termios.CSTOPB), bool(iflag & termios.IXON),
                bool(cflag & termios.CRTSCTS))

    def test_set_before_the_open_and_while_open(self, device: Device) -> None:
        port = zorvane.Port()
        port.port = device.path
        port.baudrate = 57600
        port.stopbits = 2
        port.xonxoff = True
        with port:
            assert self.attributes(device) == (termios.B57600, termios.B57600, True, True, False)
            port.apply_settings({"baudrate": 1200, "stopbits": 1, "xonxoff": False,
                                 "rtscts": True})
            assert self.attributes(device) == (termios.B1200, termios.B1200, False, False, True)
            assert port.get_settings()["rtscts"] is True


class TestReads:
    def test_inter_byte_timeout_ends_a_read_at_a_gap(self, device: Device) -> None:
        port = zorvane.Port(device.path, timeout=LONG, inter_byte_timeout=0.3)
        device.send(b"abc")
        timer = later(3.0, device.send, b"def")
        started = time.monotonic()
        assert port.read(100) == b"abc"
        assert time.monotonic() - started < 3.0
        assert port.read(100) == b"def"
        timer.join()
        port.close()

    # pyserial's 0 is no gap: the read waits for all it asked for.
    @pytest.mark.parametrize("given", ["keyword", "property"])
    def test_inter_byte_timeout_0_is_no_gap(self, device: Device, given: str) -> None:
        if given == "keyword":
            port = zorvane.Port(device.path, timeout=LONG, inter_byte_timeout=0)
        else:
            port = zorvane.Port(device.path, timeout=LONG)
            port.inter_byte_timeout = 0
        device.send(b"abc")
        timer = later(0.5, device.send, b"def")
        assert port.read(6) == b"abcdef"
        timer.join()
        port.close()

    @pytest.mark.parametrize("buffer", [bytearray(8), memoryview(bytearray(8))])
    def test_readinto(self, port: zorvane.Port, device: Device, buffer) -> None:
        port.timeout = LONG
        device.send(b"\x00\x01\x02\x03\xff\x00\x00\x07")
        assert port.readinto(buffer) == 8
        assert bytes(buffer) == b"\x00\x01\x02\x03\xff\x00\x00\x07"

    def test_a_device_that_goes_away(self, device: Device) -> None:
        with zorvane.Port(device.path, timeout=LONG) as port:
            device.send(b"last")
            assert port.read(4) == b"last"
            os.close(device.master)
            device.master = os.open(os.devnull, os.O_RDONLY)  # for the fixture to close
            with pytest.raises(zorvane.DeviceGoneError):
                port.read(1)

    # A read that asks for more than came before the device went gives those
    # bytes; the next one raises.
    @pytest.mark.parametrize("call", [
        lambda p: p.read(10), lambda p: p.readline(), lambda p: p.read_until(b"\r\n"),
    ], ids=["read", "readline", "read_until-crlf"])
    def test_the_bytes_from_before_the_loss_are_given(self, device: Device, call) -> None:
        with zorvane.Port(device.path, timeout=LONG) as port:
            device.send(b"last")
            deadline = time.monotonic() + LONG
            while port.in_waiting < 4 and time.monotonic() < deadline:
                time.sleep(0.01)
            os.close(device.master)
            device.master = os.open(os.devnull, os.O_RDONLY)  # for the fixture to close
            assert call(port) == b"last"
            with pytest.raises(zorvane.DeviceGoneError):
                call(port)


class TestCancel:
    @pytest.mark.parametrize("call, sent", [
        (lambda p: p.read(10), b"ab"),
        (lambda p: p.readline(), b"ab"),
        (lambda p: p.read_until(b"\r\n"), b"ab\r"),  # the library keeps back "\r"
    ], ids=["read", "readline", "read_until-crlf"])
    def test_cancel_read_ends_a_waiting_read(self, device: Device, call, sent: bytes) -> None:
        with zorvane.Port(device.path, timeout=CANCEL_LIMIT) as port:
            device.send(sent)
            result, took = cancelled(lambda: call(port), port.cancel_read)
            assert result == sent and took < CANCELLED_WITHIN
            # Not sticky: a cancel with no read under way leaves the next
            # read waiting for its bytes.
            port.cancel_read()
            timer = later(0.5, device.send, b"cd\n")
            assert port.readline() == b"cd\n"
            timer.join()
        port.cancel_read()  # a closed port has nothing to end

    # Held by a device that reads nothing: then the port took the bytes that
    # fit in the pseudo-terminal's buffer.
    def test_cancel_write_ends_a_write_the_full_queue_holds(self, device: Device) -> None:
        with zorvane.Port(device.path, write_timeout=CANCEL_LIMIT) as port:
            count, took = cancelled(lambda: port.write(b"x" * 2_000_000), port.cancel_write)
            assert 0 < count < 2_000_000 and took < CANCELLED_WITHIN
            # The count is what the port took: that much reaches the device,
            # and after it the next write, which a cancel made with no write
            # under way leaves alone.
            assert device.receive(count) == b"x" * count
            port.cancel_write()
            assert port.write(b"after") == 5
            assert device.receive(5) == b"after"
        port.cancel_write()

    # Held by an XOFF alone: the device reads all the while.
    def test_cancel_write_ends_a_write_xoff_holds(self, device: Device) -> None:
        with zorvane.Port(device.path, xonxoff=True, write_timeout=CANCEL_LIMIT) as port, \
                Drainer(device) as drainer:
            held_off(device)
            count, took = cancelled(lambda: port.write(b"x" * 2_000_000), port.cancel_write,
                                    lambda future: still_held(drainer, future))
            assert count < 2_000_000 and took < CANCELLED_WITHIN
            device.send(XON)
            # The count is what the port took: that much reaches the device,
            # and after it the next write, which a cancel made with no write
            # under way leaves alone.
            port.cancel_write()
            assert port.write(b"after") == 5
            assert drainer.wait_for(b"after") == b"x" * count + b"after"
        port.cancel_write()


class TestWriteTimeout:
    # Held by an XOFF alone: the device reads all the while.
    def test_a_held_off_write_times_out(self, device: Device) -> None:
        with zorvane.Port(device.path, xonxoff=True, write_timeout=1.0) as port, \
                Drainer(device) as drainer:
            held_off(device)
            started = time.monotonic()
            with pytest.raises(zorvane.SerialTimeoutException):
                port.write(b"x" * 2_000_000)
            assert 0.9 <= time.monotonic() - started < EARLY
            # Not all was taken, and nothing goes out while the XOFF holds.
            seen = drainer.collected()
            time.sleep(0.5)
            assert drainer.collected() == seen and seen == b"x" * len(seen)
            device.send(XON)
            port.reset_output_buffer()
            assert port.write(b"after") == 5
            got = drainer.wait_for(b"after")
            taken = len(got) - 5
            assert got == b"x" * taken + b"after" and taken < 2_000_000


class TestOpenErrors:
    @pytest.mark.parametrize("first", [zorvane.Port, zorvane.ReplyPort])
    def test_a_device_open_here_is_busy(self, device: Device, first) -> None:
        with first(device.path):
            with pytest.raises(zorvane.PortInUseError) as failure:
                zorvane.Port(device.path)
        assert "busy" in failure.value.reason and str(os.getpid()) in failure.value.reason
        assert failure.value.errno == 16 and isinstance(failure.value, OSError)

    @pytest.mark.parametrize("error", [
        zorvane.OpenError, zorvane.PortInUseError, zorvane.PortClosedError,
        zorvane.SettingError, zorvane.NotSupportedError, zorvane.DeviceGoneError,
        zorvane.SerialTimeoutException, zorvane.ReadTimeout, zorvane.LibraryNotFoundError,
    ])
    def test_pyserial_except_clauses_catch_every_error(self, error) -> None:
        assert issubclass(error, zorvane.SerialException) and issubclass(error, OSError)
        assert zorvane.PortNotOpenError is zorvane.PortClosedError


class TestClosing:
    def test_closing_one_port_leaves_another_reading(self, device: Device) -> None:
        master, slave = os.openpty()
        tty.setraw(slave)
        other = Device(master, slave, os.ttyname(slave))
        try:
            with zorvane.Port(device.path, timeout=LONG) as first, \
                    zorvane.Port(other.path, timeout=LONG) as second:
                timer = later(0.5, first.close)
                with pytest.raises(zorvane.PortClosedError):
                    first.read(1)
                timer.join()
                other.send(b"still\n")
                assert second.readline() == b"still\n"
        finally:
            os.close(master)
            os.close(slave)


def run_module(module: str, *arguments: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
    environ = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    return subprocess.run([sys.executable, "-m", module, *arguments], input=stdin,
                          env=environ, capture_output=True, timeout=120)


class TestTools:
    def test_list_ports_prints_what_list_ports_finds(self) -> None:
        result = run_module("zorvane.tools.list_ports", "-v")
        assert result.returncode == 0, result.stderr
        ports = sorted(zorvane.list_ports(), key=lambda p: p.device)
        expected = "".join(f"{p.device:20}\n    desc: {p.description}\n    hwid: {p.hwid}\n"
                           for p in ports)
        assert result.stdout.decode() == expected
        assert result.stderr.decode() == (f"{len(ports)} ports found\n" if ports
                                          else "no ports found\n")

    def test_miniterm_exchanges_lines_from_a_pipe(self, device: Device) -> None:
        def answer() -> None:
            if device.receive(6, LONG) == b"*IDN?\n":
                device.send(b"ZORVANE,SIM\r\n")

        responder = threading.Thread(target=answer)
        responder.start()
        result = run_module("zorvane.tools.miniterm", "-q", "--eol", "LF", device.path,
                            "19200", stdin=b"*IDN?\n")
        responder.join()
        assert result.returncode == 0, result.stderr
        assert result.stdout == b"ZORVANE,SIM\r\n"

    def test_miniterm_on_a_terminal(self, device: Device) -> None:
        """Keys go out one by one with Enter as CR LF; the device's lines show
        as lines on the terminal (its output processing kept, so a bare LF
        starts at the left); Ctrl+] ends it and the terminal is as before."""
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        environ = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
        term = subprocess.Popen([sys.executable, "-m", "zorvane.tools.miniterm", "-q", device.path],
                                stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=environ)
        try:
            deadline = time.monotonic() + LONG
            while termios.tcgetattr(slave)[3] & termios.ICANON:  # raw: port open, keys read
                assert term.poll() is None, term.stderr.read()
                assert time.monotonic() < deadline, "miniterm never took the terminal"
                time.sleep(0.05)
            os.write(master, b"*IDN?\r")
            assert device.receive(7, LONG) == b"*IDN?\r\n"
            device.send(b"ZORVANE,SIM\nsecond\n")
            shown = b""
            deadline = time.monotonic() + LONG
            while not shown.endswith(b"second\r\n") and len(shown) < 64:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([master], [], [], left)[0]:
                    break
                shown += os.read(master, 64)
            assert shown == b"ZORVANE,SIM\r\nsecond\r\n"
            os.write(master, b"\x1d")
            assert term.wait(LONG) == 0, term.stderr.read()
            assert termios.tcgetattr(slave) == before
        finally:
            if term.poll() is None:
                term.kill()
                term.wait()
            term.stderr.close()
            os.close(master)
            os.close(slave)
