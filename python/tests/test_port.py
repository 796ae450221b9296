# SPDX-License-Identifier: MIT
"""The binding against a pseudo-terminal device: ReplyPort, the port of the
library's twelve calls, and what it shares with Port."""

from __future__ import annotations

import gc
import termios
import threading
import time

import pytest
from typing import Iterator

import zorvane
from conftest import Device

# Generous: the machine running the tests may be busy.
LONG = 20.0
EARLY = LONG / 2


def later(delay: float, action, *args) -> threading.Timer:
    timer = threading.Timer(delay, action, args)
    timer.start()
    return timer


# Both port classes, for what they have in common.
BOTH = pytest.mark.parametrize("kind", [zorvane.Port, zorvane.ReplyPort],
                               ids=["Port", "ReplyPort"])


@pytest.fixture
def port(device: Device) -> Iterator[zorvane.ReplyPort]:
    with zorvane.ReplyPort(device.path, 9600) as opened:
        yield opened


@pytest.fixture
def either(device: Device, kind) -> Iterator:
    with kind(device.path, 9600) as opened:
        yield opened


class TestLifecycle:
    @BOTH
    def test_context_manager_closes_also_on_error_and_reopens(self, device: Device,
                                                              kind) -> None:
        with pytest.raises(RuntimeError):
            with kind(device.path) as port:
                assert port.is_open
                raise RuntimeError("boom")
        assert not port.is_open
        port.close()  # closing twice is harmless
        with port:
            port.write(b"again")
            assert device.receive(5) == b"again"
        assert not port.is_open

    def test_one_port_per_process(self, device: Device) -> None:
        first = zorvane.ReplyPort(device.path)
        with pytest.raises(zorvane.PortInUseError):
            zorvane.ReplyPort(device.path)
        first.close()
        zorvane.ReplyPort(device.path).close()

    @BOTH
    def test_dropped_port_releases_the_device(self, device: Device, kind) -> None:
        kind(device.path)
        gc.collect()
        kind(device.path).close()

    @pytest.mark.parametrize("name, reason", [
        ("/dev/zorvane-no-such-port", "no such device"),
        ("/dev/null", "not a serial device"),
    ])
    @BOTH
    def test_open_failure_names_the_port(self, name: str, reason: str, kind) -> None:
        with pytest.raises(zorvane.OpenError) as failure:
            kind(name)
        assert failure.value.port == name
        assert name in str(failure.value) and reason in str(failure.value)

    @pytest.mark.parametrize("settings", [
        {"baudrate": 0}, {"bytesize": 9}, {"parity": "weird"}, {"parity": 5},
        {"stopbits": 3},
    ])
    @BOTH
    def test_settings_out_of_range_are_refused_before_opening(
            self, device: Device, settings: dict, kind) -> None:
        with pytest.raises(ValueError):
            kind(device.path, **settings)

    def test_calls_on_a_closed_port_raise(self, port: zorvane.ReplyPort) -> None:
        port.close()
        for call in (lambda: port.write("x"), lambda: port.read_reply("\n", 0),
                     lambda: port.read_count(1, 0), port.poll,
                     lambda: setattr(port, "baudrate", 19200)):
            with pytest.raises(zorvane.PortClosedError):
                call()

    def test_close_on_another_thread_ends_a_waiting_read(self, port: zorvane.ReplyPort) -> None:
        timer = later(0.5, port.close)
        started = time.monotonic()
        with pytest.raises(zorvane.PortClosedError):
            port.read_reply("\n", LONG)
        assert time.monotonic() - started < EARLY
        timer.join()


class TestWrite:
    @BOTH
    @pytest.mark.parametrize("data, wire", [
        ("MEAS?\r\n", b"MEAS?\r\n"),
        (b"\x00\x01\x00\xff", b"\x00\x01\x00\xff"),
        ("\u00b5\u00b0\x00", b"\xb5\xb0\x00"),
        (bytearray(b"ab"), b"ab"),
        (bytes(range(256)) * 20, bytes(range(256)) * 20),
    ], ids=["str", "bytes-with-nul", "latin-1", "bytearray", "5120-bytes"])
    def test_data_arrives_at_the_device(self, either, device: Device,
                                        data, wire: bytes) -> None:
        assert either.write(data) == len(wire)
        assert device.receive(len(wire)) == wire

    @BOTH
    def test_text_outside_latin_1_is_refused(self, either) -> None:
        with pytest.raises(UnicodeEncodeError):
            either.write("\u20ac")


READ_CASES = [
    # method, arguments, what the device sends, outcome, returns before the time-out
    ("read_reply", ("\n",), b"ok\nmore", b"ok\nmore", True),
    ("read_reply", (b"\r",), b"partial", zorvane.ReadTimeout, False),
    ("read_until_both", ("\r", 10), b"v=1\r\n", b"v=1\r\n", True),
    ("read_until_both", ("\r", "\n"), b"v=1\r", zorvane.ReadTimeout, False),
    ("read_until_either", ("\r", "\n"), b"v\r\n", b"v\r\n", True),
    ("read_until_either", ("\r", "\n"), b"v\r", b"v\r", False),
    ("read_count", (5,), b"12345678", b"12345678", True),
    ("read_count", (5,), b"123", zorvane.ReadTimeout, False),
    ("read_count", (5,), b"error", b"error", True),
]


class TestReads:
    @pytest.mark.parametrize("method, args, sent, outcome, early", READ_CASES)
    def test_outcome_and_when_it_comes(self, port: zorvane.ReplyPort, device: Device,
                                       method: str, args: tuple, sent: bytes,
                                       outcome, early: bool) -> None:
        timeout = LONG if early else 1.0
        timer = later(0.5, device.send, sent)
        started = time.monotonic()
        if isinstance(outcome, bytes):
            assert getattr(port, method)(*args, timeout=timeout) == outcome
        else:
            with pytest.raises(outcome):
                getattr(port, method)(*args, timeout=timeout)
        elapsed = time.monotonic() - started
        timer.join()
        if early:
            assert elapsed < EARLY
        else:
            assert elapsed >= timeout * 0.9

    def test_timeout_is_caught_as_timeout_error(self, port: zorvane.ReplyPort) -> None:
        with pytest.raises(TimeoutError):
            port.read_reply("\n", 0)

    @pytest.mark.parametrize("timeout", [-0.001, 65.536, float("nan"), float("inf")])
    def test_timeout_outside_0_to_65535_ms(self, port: zorvane.ReplyPort, timeout: float) -> None:
        with pytest.raises(ValueError):
            port.read_reply("\n", timeout)

    @pytest.mark.parametrize("call", [
        lambda p: p.read_reply("ab"), lambda p: p.read_reply(256),
        lambda p: p.read_until_both("\r", b""), lambda p: p.read_count(0),
        lambda p: p.read_count(4096),
    ])
    def test_arguments_out_of_range(self, port: zorvane.ReplyPort, call) -> None:
        with pytest.raises(ValueError):
            call(port)


class TestLines:
    # None, 0 or a negative hint is no limit, as in io and pyserial.
    @BOTH
    @pytest.mark.parametrize("hint", [None, 0, -1])
    def test_readlines_without_a_limit(self, either, device: Device, hint) -> None:
        either.timeout = 1.0
        device.send(b"a\nb\nc\n")
        assert either.readlines(hint) == [b"a\n", b"b\n", b"c\n"]


class TestPoll:
    def test_nothing_came(self, port: zorvane.ReplyPort) -> None:
        assert port.poll() == b""

    @pytest.mark.parametrize("sent, delivered", [
        (b"abc", b"abc"),
        (b"ab\x00cd", b"ab"),  # a NUL ends the text of the read that brought it
    ])
    def test_what_came(self, port: zorvane.ReplyPort, device: Device,
                       sent: bytes, delivered: bytes) -> None:
        device.send(sent)
        received = b""
        deadline = time.monotonic() + LONG
        while not received and time.monotonic() < deadline:
            received = port.poll()
        assert received == delivered
        assert port.poll() == b""


class TestLineSettings:
    # ReplyPort starts with both lines lowered, Port with both raised.
    @BOTH
    @pytest.mark.parametrize("line", ["dtr", "rts"])
    @pytest.mark.parametrize("level", [True, False])
    def test_modem_lines_raise_on_a_pseudo_terminal(self, either, line: str,
                                                    level: bool) -> None:
        before = getattr(either, line)
        with pytest.raises(zorvane.SettingError):
            setattr(either, line, level)
        assert getattr(either, line) is before is isinstance(either, zorvane.Port)

    @BOTH
    def test_baudrate_reaches_the_device(self, device: Device, kind) -> None:
        def speeds() -> tuple:
            attributes = termios.tcgetattr(device.slave)
            return attributes[4], attributes[5]

        with kind(device.path, 19200) as port:
            assert speeds() == (termios.B19200, termios.B19200)
            for rate, code in [(1200, termios.B1200), (115200, termios.B115200),
                               (230400, termios.B230400)]:
                port.baudrate = rate
                assert port.baudrate == rate
                assert speeds() == (code, code)

    # ReplyPort's twelve calls take the format only at the open.
    @BOTH
    @pytest.mark.parametrize("setting, good, bad", [
        ("baudrate", 19200, 0), ("bytesize", 7, 9), ("parity", "E", "weird"),
        ("stopbits", 2, 3), ("timeout", 1.5, -1), ("timeout", 2, "a"),
    ])
    def test_a_setting_changes_or_raises_on_an_open_port(self, either, setting: str,
                                                         good, bad) -> None:
        fixed = isinstance(either, zorvane.ReplyPort) and setting in ("bytesize", "parity",
                                                                      "stopbits")
        before = getattr(either, setting)
        with pytest.raises(AttributeError if fixed else ValueError):
            setattr(either, setting, bad)
        assert getattr(either, setting) == before
        if fixed:
            with pytest.raises(AttributeError):
                setattr(either, setting, good)
            assert getattr(either, setting) == before
        else:
            setattr(either, setting, good)
            assert getattr(either, setting) == good
