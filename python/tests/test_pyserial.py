# SPDX-License-Identifier: MIT
"""The names and calls pyserial users expect, against a pseudo-terminal."""

from __future__ import annotations

import fcntl
import os
import socket
import struct
import termios
import threading
import time
import tty
from typing import Iterator, List

import pytest

import zorvane
from conftest import Device

# Generous: the machine running the tests may be busy.
LONG = 20.0
EARLY = LONG / 2
SHORT = 1.0


def later(delay: float, action, *args) -> threading.Timer:
    timer = threading.Timer(delay, action, args)
    timer.start()
    return timer


def wait_waiting(port: zorvane.Port, count: int) -> int:
    """in_waiting once it reaches count (or LONG passed)."""
    deadline = time.monotonic() + LONG
    waiting = port.in_waiting
    while waiting < count and time.monotonic() < deadline:
        waiting = port.in_waiting
    return waiting


def library_took_all(device: Device) -> bool:
    """Whether the library's receive worker has read all the device sent
    (nothing is left in the pseudo-terminal's input queue), within LONG;
    then a margin for the worker to put what it read into the library's
    text, which it does right after its read."""
    deadline = time.monotonic() + LONG
    while True:
        queued = struct.unpack("i", fcntl.ioctl(device.slave, termios.FIONREAD,
                                                struct.pack("i", 0)))[0]
        if queued == 0:
            time.sleep(0.5)
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


@pytest.fixture
def timed(device: Device) -> Iterator[zorvane.Port]:
    """A port whose reads wait LONG by default."""
    with zorvane.Port(device.path, baudrate=9600, timeout=LONG) as opened:
        yield opened


class TestConstruction:
    def test_pyserial_positional_order(self, device: Device) -> None:
        with zorvane.Port(device.path, 19200, zorvane.SEVENBITS, zorvane.PARITY_EVEN,
                          zorvane.STOPBITS_TWO, 2.5) as port:
            assert (port.port, port.name, port.baudrate, port.bytesize, port.parity,
                    port.stopbits, port.timeout) == (
                device.path, device.path, 19200, 7, zorvane.Parity.EVEN, 2, 2.5)
            assert repr(port) == f"<zorvane.Port {device.path!r} 19200 7E2 open>"

    @pytest.mark.parametrize("given, parity", [
        ("N", zorvane.PARITY_NONE), ("E", zorvane.PARITY_EVEN), ("O", zorvane.PARITY_ODD),
        ("M", zorvane.PARITY_MARK), ("S", zorvane.PARITY_SPACE), ("e", zorvane.PARITY_EVEN),
        ("odd", zorvane.PARITY_ODD), (zorvane.PARITY_SPACE, zorvane.PARITY_SPACE),
        (3, zorvane.PARITY_MARK),
    ])
    def test_parity_letters_names_and_codes(self, device: Device, given, parity) -> None:
        with zorvane.Port(device.path, parity=given) as port:
            assert port.parity is parity
            assert f"8{parity.letter}1" in repr(port)

    @pytest.mark.parametrize("arguments", [
        (9600, "N"),             # pyserial's order: bytesize before parity
        (9600, 8, "X"),
        (9600, 8, "N", 1.25),
        (9600, 8, "N", 1, -1),
        (9600, 8, "N", 1, float("nan")),
    ])
    def test_out_of_range_is_refused(self, device: Device, arguments: tuple) -> None:
        with pytest.raises(ValueError):
            zorvane.Port(device.path, *arguments)

    def test_constants_have_pyserial_values(self) -> None:
        assert (zorvane.FIVEBITS, zorvane.SIXBITS, zorvane.SEVENBITS, zorvane.EIGHTBITS) == \
            (5, 6, 7, 8)
        assert (zorvane.STOPBITS_ONE, zorvane.STOPBITS_ONE_POINT_FIVE, zorvane.STOPBITS_TWO) == \
            (1, 1.5, 2)
        assert [p.letter for p in (zorvane.PARITY_NONE, zorvane.PARITY_EVEN, zorvane.PARITY_ODD,
                                   zorvane.PARITY_MARK, zorvane.PARITY_SPACE)] == \
            ["N", "E", "O", "M", "S"]

    def test_default_timeout_waits_for_the_data(self, device: Device) -> None:
        with zorvane.Port(device.path) as port:
            assert port.timeout is None
            timer = later(0.5, device.send, b"late")
            assert port.read(4) == b"late"
            timer.join()

    def test_unnamed_port_opens_later_and_port_can_change(self, device: Device) -> None:
        port = zorvane.Port(timeout=LONG)
        assert not port.is_open
        with pytest.raises(zorvane.SerialException):  # no name yet, as pyserial
            port.open()
        port.port = device.path
        with port:
            port.write(b"one")
            assert device.receive(3) == b"one"
            master, slave = os.openpty()
            tty.setraw(slave)
            try:
                port.port = os.ttyname(slave)  # an open port moves to the new name
                assert port.is_open and port.port == os.ttyname(slave)
                port.write(b"two")
                assert Device(master, slave, port.port).receive(3) == b"two"
            finally:
                port.close()
                os.close(master)
                os.close(slave)

    def test_older_name_keyword(self, device: Device) -> None:
        with zorvane.Port(name=device.path) as port:
            assert port.name == device.path
        with pytest.raises(TypeError):
            zorvane.Port(device.path, name=device.path)


class FakeLibrary:
    """Records what zorvane_open was given; opens nothing."""

    def __init__(self) -> None:
        self.names: List[bytes] = []

    def zorvane_open(self, name: bytes, format, buffer: int, handle) -> int:
        self.names.append(name)
        handle._obj.value = 1
        return 0

    def zorvane_close(self, handle: int) -> int:
        return 0


@pytest.mark.parametrize("name", [
    "rfc2217://instrument.example:2217", "socket://127.0.0.1:7777", "socket://[::1]:4001",
    "/dev/ttyUSB0", "COM3", "\\\\.\\COM10", "relative/name",
])
def test_any_name_reaches_the_library_unchanged(monkeypatch: pytest.MonkeyPatch,
                                                name: str) -> None:
    fake = FakeLibrary()
    monkeypatch.setattr(zorvane._port, "load_library", lambda: fake)
    port = zorvane.serial_for_url(name)
    try:
        assert fake.names == [name.encode()] and port.name == name
    finally:
        port.close()


def test_a_network_port_exchanges_lines() -> None:
    """socket:// to a server of this test's own on loopback."""
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(LONG)

        def serve() -> None:
            connection, _ = server.accept()
            with connection:
                connection.settimeout(LONG)
                request = b""
                while not request.endswith(b"\n"):
                    request += connection.recv(100)
                connection.sendall(b"got " + request + b"second\n")
                connection.recv(100)  # until the port closes

        thread = threading.Thread(target=serve)
        thread.start()
        name = "socket://127.0.0.1:%d" % server.getsockname()[1]
        with zorvane.Port(name, timeout=LONG) as port:
            assert port.name == name
            port.write(b"hi\n")
            assert port.readline() == b"got hi\n"
            assert port.readline() == b"second\n"
        thread.join(LONG)


def test_a_network_name_that_does_not_open_is_not_called_a_missing_device() -> None:
    # Bound but not listening: a connection is refused, and no one else can
    # take the number meanwhile.
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        name = "socket://127.0.0.1:%d" % bound.getsockname()[1]
        with pytest.raises(zorvane.OpenError) as failure:
            zorvane.Port(name)
    assert failure.value.port == name and "no such device" not in str(failure.value)


# What the device sends, the call, what it returns, what a read(100) gets after.
READ_CASES = [
    (b"abcdef", lambda p: p.read(4), b"abcd", b"ef"),
    (b"one\ntwo\n", lambda p: p.read_until(), b"one\n", b"two\n"),
    (b"one\ntwo\n", lambda p: p.readline(), b"one\n", b"two\n"),
    (b"a;b;", lambda p: p.read_until(b";"), b"a;", b"b;"),
    (b"a;b;", lambda p: p.read_until(";"), b"a;", b"b;"),
    (b"a;b;", lambda p: p.read_until(0x3B), b"a;", b"b;"),
    (b"v=1\r\nv=2\r\n", lambda p: p.read_until(b"\r\n"), b"v=1\r\n", b"v=2\r\n"),
    (b"abcdef\n", lambda p: p.read_until(b"\n", 3), b"abc", b"def\n"),
    (b"abcdef\n", lambda p: p.readline(4), b"abcd", b"ef\n"),
    (b"ab\r\ncd", lambda p: p.read_until(b"\r\n", 3), b"ab\r", b"\ncd"),
    (b"ab\ncd", lambda p: p.read_until(b"\n", 3), b"ab\n", b"cd"),
]


class TestReads:
    @pytest.mark.parametrize("sent, call, result, rest", READ_CASES)
    def test_result_and_what_stays_unread(self, timed: zorvane.Port, device: Device,
                                          sent: bytes, call, result: bytes,
                                          rest: bytes) -> None:
        device.send(sent)
        assert call(timed) == result
        timed.timeout = SHORT
        assert timed.read(100) == rest

    @pytest.mark.parametrize("call, sent, result", [
        (lambda p: p.read(10), b"abc", b"abc"),
        (lambda p: p.read_until(b"\n"), b"partial", b"partial"),
        (lambda p: p.readline(), b"", b""),
        (lambda p: p.read_until(b"\r\n"), b"half\r", b"half\r"),
    ])
    def test_a_timeout_returns_what_came(self, port: zorvane.Port, device: Device,
                                         call, sent: bytes, result: bytes) -> None:
        port.timeout = SHORT
        device.send(sent)
        started = time.monotonic()
        assert call(port) == result
        assert time.monotonic() - started >= SHORT * 0.9

    def test_a_read_returns_as_soon_as_it_is_met(self, timed: zorvane.Port,
                                                 device: Device) -> None:
        timer = later(0.5, device.send, b"12\n")
        started = time.monotonic()
        assert timed.readline() == b"12\n"
        assert time.monotonic() - started < EARLY
        timer.join()

    def test_zero_timeout_returns_what_has_come(self, port: zorvane.Port,
                                                device: Device) -> None:
        port.timeout = 0
        assert port.read(5) == b""
        device.send(b"xyz")
        assert wait_waiting(port, 3) == 3
        assert port.read(5) == b"xyz"

    def test_a_large_read_spans_many_library_reads(self, timed: zorvane.Port,
                                                   device: Device) -> None:
        data = bytes(range(1, 256)) * 40  # 10200 bytes, no NUL
        writer = threading.Thread(target=device.send, args=(data,))
        writer.start()
        assert timed.read(len(data)) == data
        writer.join()

    @pytest.mark.parametrize("call", [
        lambda p: p.read_until(b""), lambda p: p.read(-1), lambda p: p.read_until(b"\n", -2),
    ])
    def test_arguments_out_of_range(self, timed: zorvane.Port, call) -> None:
        with pytest.raises(ValueError):
            call(timed)

    @pytest.mark.parametrize("call", [lambda p: p.read(1.5), lambda p: p.read_until(b"\n", 2.0)])
    def test_sizes_are_whole_numbers(self, timed: zorvane.Port, call) -> None:
        with pytest.raises(TypeError):
            call(timed)


class TestLines:
    def test_iteration_ends_when_no_line_comes(self, port: zorvane.Port,
                                               device: Device) -> None:
        port.timeout = SHORT
        device.send(b"l1\nl2\r\nl3")
        assert list(port) == [b"l1\n", b"l2\r\n", b"l3"]

    def test_readlines(self, port: zorvane.Port, device: Device) -> None:
        port.timeout = SHORT
        device.send(b"a\nb\nc\n")
        assert port.readlines() == [b"a\n", b"b\n", b"c\n"]

    def test_readlines_hint_stops_early(self, port: zorvane.Port, device: Device) -> None:
        port.timeout = SHORT
        device.send(b"a\nb\nc\n")
        assert port.readlines(3) == [b"a\n", b"b\n"]
        assert port.readline() == b"c\n"


class TestInputBuffer:
    def test_in_waiting_keeps_every_byte_in_order(self, timed: zorvane.Port,
                                                  device: Device) -> None:
        assert timed.in_waiting == 0
        device.send(b"12345")
        assert wait_waiting(timed, 5) == 5
        device.send(b"678\n")
        assert timed.read(2) == b"12"
        assert timed.readline() == b"345678\n"
        assert timed.in_waiting == 0

    def test_read_all_takes_what_waits(self, timed: zorvane.Port, device: Device) -> None:
        device.send(b"abc")
        assert wait_waiting(timed, 3) == 3
        assert timed.read_all() == b"abc"
        assert timed.read_all() == b""

    @pytest.mark.parametrize("held_by", ["input buffer", "library", "both"])
    def test_reset_input_buffer_discards_all_unread(self, port: zorvane.Port,
                                                    device: Device, held_by: str) -> None:
        if held_by != "library":
            device.send(b"first")
            assert wait_waiting(port, 5) == 5
        if held_by != "input buffer":
            device.send(b"second")
            assert library_took_all(device)
        port.reset_input_buffer()
        port.timeout = SHORT
        assert port.read(20) == b""
        device.send(b"fresh")
        assert port.read(5) == b"fresh"

    def test_a_write_clears_nothing(self, timed: zorvane.Port, device: Device) -> None:
        device.send(b"kept\n")
        assert wait_waiting(timed, 5) == 5
        timed.write(b"?")
        assert device.receive(1) == b"?"
        assert timed.readline() == b"kept\n"


class TestReplyPortBuffer:
    """ReplyPort mixes pyserial's reads with the twelve calls' reply reads."""

    def test_reply_reads_serve_the_buffer_first(self, device: Device) -> None:
        with zorvane.ReplyPort(device.path, timeout=LONG) as timed:
            device.send(b"ab\r")
            assert wait_waiting(timed, 3) == 3
            assert timed.read(1) == b"a"
            started = time.monotonic()
            assert timed.read_reply("\r", LONG) == b"b\r"
            assert time.monotonic() - started < EARLY

    def test_a_failed_reply_read_leaves_the_text(self, device: Device) -> None:
        with zorvane.ReplyPort(device.path) as port:
            device.send(b"12")
            with pytest.raises(zorvane.ReadTimeout):
                port.read_count(3, SHORT)
            device.send(b"3")
            assert port.read_count(3, LONG) == b"123"

    @pytest.mark.parametrize("held_by", ["input buffer", "library"])
    def test_a_write_discards_unread_input(self, device: Device, held_by: str) -> None:
        with zorvane.ReplyPort(device.path) as port:
            device.send(b"stale\n")
            if held_by == "input buffer":
                assert wait_waiting(port, 6) == 6
            else:
                assert library_took_all(device)
            port.write(b"?")
            assert device.receive(1) == b"?"
            port.timeout = SHORT
            assert port.readline() == b""


# pyserial takes the same values for its three times, by keyword and later.
TIME_SETTINGS = pytest.mark.parametrize("name", ["timeout", "write_timeout",
                                                 "inter_byte_timeout"])
ACCEPTED_TIMES = pytest.mark.parametrize("value", [None, 0, 0.25, 3, 100000.0])
REFUSED_TIMES = pytest.mark.parametrize("value, error", [
    (-0.1, ValueError), (float("inf"), ValueError), (float("nan"), ValueError),
    ("1", ValueError), ("a", ValueError), (True, ValueError),
])


class TestTimeSettings:
    @TIME_SETTINGS
    @ACCEPTED_TIMES
    def test_accepted(self, port: zorvane.Port, name: str, value) -> None:
        setattr(port, name, value)
        assert getattr(port, name) == value

    @TIME_SETTINGS
    @ACCEPTED_TIMES
    def test_accepted_by_keyword(self, device: Device, name: str, value) -> None:
        with zorvane.Port(device.path, **{name: value}) as port:
            assert getattr(port, name) == value

    @TIME_SETTINGS
    @REFUSED_TIMES
    def test_refused(self, port: zorvane.Port, name: str, value, error) -> None:
        with pytest.raises(error):
            setattr(port, name, value)
        assert getattr(port, name) is None

    @TIME_SETTINGS
    @REFUSED_TIMES
    def test_refused_by_keyword(self, device: Device, name: str, value, error) -> None:
        with pytest.raises(error):
            zorvane.Port(device.path, **{name: value})


CLOSED_CALLS = [
    lambda p: p.read(1), lambda p: p.read(0), lambda p: p.read_until(), lambda p: p.readline(),
    lambda p: p.readlines(), lambda p: next(iter(p)), lambda p: p.in_waiting,
    lambda p: p.read_all(), lambda p: p.reset_input_buffer(), lambda p: p.write(b"x"),
    lambda p: p.out_waiting, lambda p: p.cts, lambda p: p.send_break(0.01),
]


class TestClosed:
    @pytest.mark.parametrize("call", CLOSED_CALLS)
    def test_calls_on_a_closed_port_raise(self, port: zorvane.Port, device: Device,
                                          call) -> None:
        device.send(b"left\n")
        assert wait_waiting(port, 5) == 5  # even with input still unread
        port.close()
        with pytest.raises(zorvane.PortClosedError):
            call(port)

    @pytest.mark.parametrize("call", [
        lambda p: p.read(1), lambda p: p.readline(), lambda p: list(p),
    ])
    def test_close_on_another_thread_ends_a_read_without_limit(self, device: Device,
                                                               call) -> None:
        with zorvane.Port(device.path, timeout=None) as port:
            timer = later(0.5, port.close)
            started = time.monotonic()
            with pytest.raises(zorvane.PortClosedError):
                call(port)
            assert time.monotonic() - started < EARLY
            timer.join()
