#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of the `zorvane` command-line tool, run as a user runs it.

The tool talks to real pseudo-terminals: its own virtual instrument
(`zorvane sim`), or a socat pair whose other end this script holds, playing
the device. `term` runs interactively inside tmux.

    python3 test_tool.py --zorvane PATH/TO/zorvane [unittest options, e.g. -k Send]

Needs socat and tmux; the permission cases also need root and setpriv.
"""

import argparse
import grp
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

ZORVANE = ""

# Generous: the tool may run under a sanitizer on a busy machine.
PROCESS_TIMEOUT = 60


def run(*args, input=None, timeout=PROCESS_TIMEOUT, **kwargs):
    return subprocess.run([ZORVANE, *args], input=input, capture_output=True, timeout=timeout,
                          **kwargs)


def wait_for(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def need_program(name):
    if shutil.which(name) is None:
        raise AssertionError(f"{name} is needed for these tests: apt-get install {name}")


def shared_temp_dir(prefix):
    """A fresh folder, mode 0755, that another user may enter: under the
    usual temp folder unless one of its parents is closed to others (a TMPDIR
    in a 0700 home), else under /tmp."""
    base = tempfile.gettempdir()
    parents = [base]
    while parents[-1] != os.path.dirname(parents[-1]):
        parents.append(os.path.dirname(parents[-1]))
    if not all(os.stat(p).st_mode & stat.S_IXOTH for p in parents):
        base = "/tmp"
    path = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(path, 0o755)
    return path


class Sim:
    """`zorvane sim` running in the background."""

    def __init__(self, *options):
        self.process = subprocess.Popen([ZORVANE, "sim", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        match = re.match(r"Virtual instrument answering on (\S+)$", first.strip())
        if not match:
            self.process.kill()
            raise AssertionError(f"sim printed {first!r}")
        self.port = match.group(1)
        self.first_line = first

    def stop(self, signum=signal.SIGINT):
        self.process.send_signal(signum)
        return self.process.wait(timeout=PROCESS_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class Device:
    """A socat pseudo-terminal pair: the tool opens `port`, this end is the
    device. `reply(line)` answers each line that ends in `line_end`; every
    received byte is kept in `received`."""

    def __init__(self, reply=None, line_end=b"\n", delay=0.02):
        need_program("socat")
        # The permission cases run the tool as another user, who opens `port`.
        self.dir = shared_temp_dir("zorvane-tool-")
        self.port = os.path.join(self.dir, "host")
        device = os.path.join(self.dir, "device")
        self.socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={device}", f"pty,raw,echo=0,link={self.port}"],
            stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(device) and os.path.exists(self.port), what="socat")
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.reply = reply
        self.line_end = line_end
        self.delay = delay
        self.received = b""
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        pending = b""
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            with self.lock:
                self.received += chunk
            pending += chunk
            while self.reply is not None and self.line_end in pending:
                line, pending = pending.split(self.line_end, 1)
                answer = self.reply(line)
                if answer:
                    time.sleep(self.delay)  # as a device takes to answer
                    os.write(self.fd, answer)

    def send(self, data):
        os.write(self.fd, data)

    def got(self):
        with self.lock:
            return self.received

    def wait_received(self, data, timeout=20.0):
        return wait_for(lambda: data in self.got(), timeout, f"the device to receive {data!r}")

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.fd)
        self.socat.kill()
        self.socat.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Tmux:
    """A private tmux server with one pane running bash."""

    def __init__(self):
        need_program("tmux")
        self.socket = os.path.join(tempfile.mkdtemp(prefix="zorvane-tmux-"), "socket")
        self.tmux("new-session", "-d", "-s", "t", "-x", "200", "-y", "50",
                  "env PS1='$ ' bash --norc --noprofile")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True,
                              capture_output=True, text=True, timeout=PROCESS_TIMEOUT).stdout

    def keys(self, *keys, literal=False):
        self.tmux("send-keys", "-t", "t", *(["-l"] if literal else []), *keys)

    def type(self, text):
        self.keys(text, literal=True)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-100")

    def wait_screen(self, pattern, timeout=20.0):
        return wait_for(lambda: re.search(pattern, self.screen()), timeout,
                        f"{pattern!r} on the screen")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(os.path.dirname(self.socket), ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo_reply(line):
    return b"re:" + line + b"\n"


class UsageTest(unittest.TestCase):
    def test_help_on_the_tool_and_every_command(self):
        for args in (["--help"], ["-h"], ["help"], ["help", "term"], *(
                [command, "--help"] for command in ("demo", "list", "send", "term", "sim"))):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(b"usage: zorvane"), result.stdout)
                self.assertIn(b"Exit status", result.stdout)

    def test_manual_page_names_every_option_of_the_help(self):
        # The page the Debian package ships (packaging/zorvane.1) next to what
        # each command's --help offers.
        page_path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                 "..", "..", "packaging", "zorvane.1")
        with open(page_path, encoding="utf-8") as f:
            page = f.read().replace("\\-", "-")
        for command in ("list", "send", "term", "sim"):
            result = run(command, "--help")
            self.assertEqual(result.returncode, 0, result.stderr)
            options = set(re.findall(r"--[a-z][a-z-]*", result.stdout.decode()))
            for option in sorted(options):
                with self.subTest(command=command, option=option):
                    self.assertTrue(re.search(re.escape(option) + r"\b", page),
                                    f"packaging/zorvane.1 does not name {command} {option}")

    def test_wrong_usage_exits_2_before_touching_a_port(self):
        # The port does not exist: an attempt to open it would exit 3.
        port = "/nonexistent/port"
        cases = [
            ([], b"usage: zorvane"),
            (["frobnicate"], b"unknown command 'frobnicate'"),
            # Nothing is taken after the tool's options, or after a --help.
            (["--version", "extra"], b"unexpected argument 'extra' after --version"),
            (["-V", "-V"], b"unexpected argument '-V' after -V"),
            (["--help", "send"], b"unexpected argument 'send' after --help"),
            (["help", "send", "extra"], b"unexpected argument 'extra' after help"),
            (["help", "frobnicate"], b"unknown command 'frobnicate'"),
            (["send", "--help", port], b"unexpected argument '/nonexistent/port' after --help"),
            (["list", "-h", "--json"], b"unexpected argument '--json' after -h"),
            (["send"], b"needs PORT and TEXT"),
            (["send", port], b"needs PORT and TEXT"),
            (["send", port, "x", "y"], b"needs PORT and TEXT"),
            (["send", port, "x", "--parity", "weird"], b"--parity must be"),
            (["send", port, "x", "--data", "9"], b"--data must be a whole number from 5 to 8"),
            (["send", port, "x", "--stop", "3"], b"--stop must be"),
            (["send", port, "x", "--baud", "0"], b"--baud must be"),
            (["send", port, "x", "--baud", "96k"], b"--baud must be"),
            (["send", port, "x", "--timeout", "65536"], b"--timeout must be"),
            (["send", port, "x", "--count", "0"], b"--count must be"),
            (["send", port, "x", "--count", "16777217"], b"--count must be"),
            (["send", port, "x", "--both", "a", "--either", "b"], b"exclude each other"),
            (["send", port, "x", "--count", "3", "--until", "a"], b"exclude each other"),
            (["send", port, "x", "--until", "ab"], b"must be one character"),
            (["send", port, "x", "--until", ""], b"must be one character"),
            (["send", port, "x", "--baud"], b"needs a value"),
            (["send", port, "x", "--hex=1"], b"takes no value"),
            (["send", port, "x", "--frob"], b"unknown option '--frob'"),
            (["send", port, "x\\q"], b"unknown escape \\q"),
            (["send", port, "x\\x4"], b"two hex digits"),
            (["send", port, "x\\"], b"lone backslash"),
            (["term"], b"needs PORT"),
            (["term", port, "--eol", "lfcr"], b"--eol must be"),
            (["term", port, "extra"], b"unexpected argument 'extra'"),
            (["sim", "--delay", "-1"], b"--delay must be"),
            (["demo", "now"], b"unexpected argument 'now'"),
            (["list", "--root"], b"needs a value"),
            (["list", "--json=yes"], b"takes no value"),
            (["term", port, "--quiet", "0"], b"--quiet must be a whole number from 1"),
            (["term", port, "--hex=1"], b"takes no value"),
            (["term", port, "--log"], b"needs a value"),
            (["term", port, "--log="], b"--log needs a file name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_version(self):
        for option in ("--version", "-V"):
            with self.subTest(option=option):
                result = run(option)
                self.assertEqual(result.returncode, 0)
                self.assertRegex(result.stdout, rb"^zorvane \d+\.\d+\.\d+\n$")
        self.assertIn(b"-V, --version", run("--help").stdout)

    def test_baud_rate_as_other_tools_write_it(self):
        # (arguments between PORT and TEXT / after PORT, the rate the port is left at)
        cases = [
            (["send", "{port}", "57600", "x"], "57600"),
            (["send", "{port}", "x", "-b", "19200"], "19200"),
            (["send", "{port}", "x", "-b=38400"], "38400"),
            (["send", "{port}", "x", "--baud", "4800"], "4800"),
            (["term", "{port}", "115200"], "115200"),
        ]
        with Device() as device:
            for args, speed in cases:
                with self.subTest(args=args):
                    args = [a.format(port=device.port) for a in args]
                    result = run(*args, "--timeout" if args[0] == "send" else "--wait", "100",
                                 input=b"")
                    self.assertNotEqual(result.returncode, 2, result.stderr)
                    got = subprocess.run(["stty", "-F", device.port, "speed"],
                                         capture_output=True, text=True, timeout=PROCESS_TIMEOUT)
                    self.assertEqual(got.stdout.strip(), speed, got.stderr)

    def test_a_text_of_digits_stays_the_text(self):
        # With two arguments the second is TEXT even when it could be a rate.
        with Device() as device:
            result = run("send", device.port, "9600", "--timeout", "100")
            self.assertEqual(result.returncode, 1, result.stderr)
            device.wait_received(b"9600")

    def test_parity_words_and_letters_in_any_case(self):
        with Sim() as sim:
            for parity in ("none", "N", "odd", "o", "EVEN", "e", "Mark", "m", "space", "S"):
                with self.subTest(parity=parity):
                    result = run("send", sim.port, "*IDN?\\n", "--parity", parity)
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_baud_rate_given_twice_or_in_the_wrong_place(self):
        port = "/nonexistent/port"
        cases = [
            (["send", port, "9600", "x", "--baud", "9600"], b"baud rate is given twice"),
            (["send", port, "-b", "1200", "-b", "2400", "x"], b"baud rate is given twice"),
            (["send", port, "fast", "x"], b"at most a baud rate between them, not 'fast'"),
            (["send", port, "0", "x"], b"the baud rate must be a whole number"),
            (["term", port, "9600", "4800"], b"unexpected argument '4800'"),
            (["send", port, "x", "--parity", "ev"], b"--parity must be"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)


class EscapesTest(unittest.TestCase):
    def test_text_reaches_the_device_byte_for_byte(self):
        cases = [
            ("plain\\n", b"plain\n"),
            ("A\\r\\n", b"A\r\n"),
            ("tab\\there", b"tab\there"),
            ("back\\\\slash", b"back\\slash"),
            ("\\x41\\x7e\\xFF\\x0a", b"A~\xff\n"),
            ("nul\\0inside", b"nul\x00inside"),
            ("no escapes: 100% $HOME", b"no escapes: 100% $HOME"),
        ]
        with Device() as device:
            for text, expected in cases:
                with self.subTest(text=text):
                    before = len(device.got())
                    result = run("send", device.port, text, "--timeout", "200")
                    self.assertEqual(result.returncode, 1, result.stderr)
                    wait_for(lambda: len(device.got()) >= before + len(expected), what="bytes")
                    self.assertEqual(device.got()[before:], expected)

    def test_text_after_double_dash_may_start_with_a_dash(self):
        with Device(reply=echo_reply) as device:
            result = run("send", "--", device.port, "-v\\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, b"re:-v\n")

    def test_terminators_take_escapes(self):
        cases = [
            (["--until", "\\r"], b"one\r", b"one\n"),
            (["--until", "\\x3e"], b"prompt>", b"prompt>\n"),
            (["--until", ">"], b"prompt>", b"prompt>\n"),
            (["--until", "\\t", "--both", "\\x21"], b"a!b\t", b"a!b\t\n"),
        ]
        for options, answer, expected in cases:
            with self.subTest(options=options), Device(reply=lambda line, a=answer: a) as device:
                result = run("send", device.port, "q\\n", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)


class SendTest(unittest.TestCase):
    def test_commands_to_the_virtual_instrument(self):
        cases = [
            (["*IDN?\\n"], b"ZORVANE,VIRTUAL-INSTRUMENT,0,1.0\n"),
            (["MEAS?\\r\\n", "--hex"], b"2B 32 2E 33 34 35 36 45 2B 30 31 0A\n"),
            (["ECHO two  spaces\\n"], b"two  spaces\n"),
            (["NOPE\\n", "--baud", "115200", "--parity", "even", "--data", "7", "--stop", "2"],
             b"ERR unknown command\n"),
        ]
        with Sim() as sim:
            for args, expected in cases:
                with self.subTest(args=args):
                    result = run("send", sim.port, *args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, expected)
                    self.assertEqual(result.stderr, b"")

    def test_how_the_reply_ends(self):
        # (options, the device's answer, exit code, expected stdout or stderr)
        cases = [
            ([], b"hello\r\n", 0, b"hello\n"),
            (["--hex"], b"hi\r\n", 0, b"68 69 0D 0A\n"),
            # Every byte value, NUL among them, shown and printed unchanged.
            (["--hex"], b"AB\0CD\n", 0, b"41 42 00 43 44 0A\n"),
            ([], b"AB\0\xff\x1bCD\n", 0, b"AB\0\xff\x1bCD\n"),
            (["--count", "3"], b"\0\0\0", 0, b"\0\0\0\n"),
            (["--count", "4"], b"abcd", 0, b"abcd\n"),
            (["--count", "4", "--timeout", "500"], b"ab", 1, b"no reply of 4 bytes within 500 ms"),
            (["--until", "\\r", "--both", "\\n"], b"a\r\n", 0, b"a\n"),
            (["--until", "\\r", "--both", "\\n", "--timeout", "500"], b"a\n", 1,
             b'no reply holding both "\\r" and "\\n" within 500 ms'),
            (["--until", "\\r", "--either", "\\n", "--timeout", "500"], b"a\n", 0, b"a\n"),
            (["--until", "\\r", "--either", "\\n", "--timeout", "500"], b"a", 1,
             b'no reply holding "\\r" or "\\n" within 500 ms'),
            (["--timeout", "300"], b"", 1, b'no reply ending in "\\n" within 300 ms'),
            (["--timeout", "300"], b"no end", 1, b'no reply ending in "\\n" within 300 ms'),
            (["--timeout", "300"], b"no end", 1, b'(6 bytes came: "no end")'),
        ]
        for options, answer, code, expected in cases:
            with self.subTest(options=options, answer=answer):
                with Device(reply=lambda line, a=answer: a) as device:
                    result = run("send", device.port, "q\\n", *options)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(expected, result.stdout if code == 0 else result.stderr)
                if code != 0:
                    self.assertEqual(result.stdout, b"")

    def test_a_device_that_answers_error(self):
        # A device's "error" is a reply like any other: the tool's failures
        # come with result codes, never as a text.
        # (options, the device's answer, the reply printed)
        cases = [
            ([], b"error\n", b"error\n"),
            (["--until", "\\r"], b"error\r\n", b"error\n"),
            (["--count", "5"], b"error", b"error\n"),
            (["--until", "r"], b"error", b"er\n"),
            (["--until", "x", "--either", "o"], b"error", b"error\n"),
        ]
        for options, answer, expected in cases:
            with self.subTest(options=options, answer=answer):
                with Device(reply=lambda line, a=answer: a) as device:
                    result = run("send", device.port, "q\\n", "--timeout", "3000", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)
                self.assertEqual(result.stderr, b"")

    def test_what_came_before_the_command_is_not_its_reply(self):
        # A late answer to an earlier command waits in the system's queue
        # until the port opens again.
        with Device(reply=lambda line: b"fresh\n") as device:
            device.send(b"stale\n")
            time.sleep(0.3)
            result = run("send", device.port, "q\\n", "--timeout", "3000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"fresh\n")

    def test_a_reply_of_any_length_comes_whole(self):
        # Far beyond the 4095 characters of the original calls' replies.
        long_line = bytes(range(32, 127)) * 700 + b"\n"
        cases = [([], long_line, long_line[:-1] + b"\n"),
                 (["--count", "70000"], b"\0" * 70000, b"\0" * 70000 + b"\n")]
        for options, answer, expected in cases:
            with self.subTest(options=options, length=len(answer)):
                with Device(reply=lambda line, a=answer: a) as device:
                    result = run("send", device.port, "q\\n", "--timeout", "20000", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)

    def test_a_device_that_goes_away_during_the_wait(self):
        with Device(reply=lambda line: b"") as device:
            waiting = subprocess.Popen([ZORVANE, "send", device.port, "q\\n", "--timeout", "60000"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            device.wait_received(b"q\n")
            started = time.monotonic()
            device.socat.kill()
            device.socat.wait()
            out, err = waiting.communicate(timeout=PROCESS_TIMEOUT)
        self.assertEqual(waiting.returncode, 4, err)
        self.assertLess(time.monotonic() - started, 30)
        self.assertIn(b"device gone: %s is no longer there" % device.port.encode(), err)
        self.assertEqual(out, b"")

    def test_missing_line_end_is_pointed_out(self):
        with Device() as device:
            result = run("send", device.port, "*IDN?", "--timeout", "200")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"TEXT has no line end", result.stderr)

    def test_a_signal_ends_the_wait_and_frees_the_port(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name), Device(reply=echo_reply) as device:
                waiting = subprocess.Popen([ZORVANE, "send", device.port, "\\n",
                                            "--until", "!", "--timeout", "60000"],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                device.wait_received(b"\n")
                waiting.send_signal(signum)
                out, err = waiting.communicate(timeout=PROCESS_TIMEOUT)
                self.assertEqual(waiting.returncode, 4, err)
                self.assertIn(b"interrupted", err)
                self.assertEqual(out, b"")
                # Closed through the library: the next program gets the port.
                result = run("send", device.port, "again\\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"re:again\n")


def setpriv_as_nobody():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class ToolCopy:
    """The tool and the project's shared libraries it loads, copied into a
    folder every user may enter and read, for running the tool as another
    user: the checkout and the build may sit where only their owner gets in
    (a 0700 home or mktemp folder). The build's RUNPATH points into the build
    tree; LD_LIBRARY_PATH, searched before it, points here."""

    def __init__(self):
        self.dir = shared_temp_dir("zorvane-copy-")
        self.tool = os.path.join(self.dir, "zorvane")
        shutil.copyfile(ZORVANE, self.tool)
        os.chmod(self.tool, 0o755)
        for soname, path in self._project_libraries():
            real = os.path.realpath(path)
            name = os.path.basename(real)
            shutil.copyfile(real, os.path.join(self.dir, name))
            os.chmod(os.path.join(self.dir, name), 0o644)
            if soname != name:
                os.symlink(name, os.path.join(self.dir, soname))
        self.env = {**os.environ, "LD_LIBRARY_PATH": self.dir}

    @staticmethod
    def _project_libraries():
        need_program("ldd")
        listing = subprocess.run(["ldd", ZORVANE], capture_output=True, text=True, check=True,
                                 timeout=PROCESS_TIMEOUT).stdout
        found = re.findall(r"^\s*(libzorvane\S*) => (\S+)", listing, re.MULTILINE)
        for soname, path in found:
            if not os.path.isfile(path):
                raise AssertionError(f"the tool does not find {soname}:\n{listing}")
        return found  # empty for a static library

    def run_as(self, user, *args):
        return subprocess.run([*user, self.tool, *args], capture_output=True, env=self.env,
                              cwd=self.dir, timeout=PROCESS_TIMEOUT)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DiagnosisTest(unittest.TestCase):
    def assert_cannot_open(self, result, *phrases):
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stdout, b"")
        for phrase in phrases:
            self.assertIn(phrase, result.stderr)

    def test_not_a_serial_device(self):
        with tempfile.TemporaryDirectory() as scratch:
            regular = os.path.join(scratch, "file")
            open(regular, "w").close()
            dangling = os.path.join(scratch, "unplugged")
            os.symlink(os.path.join(scratch, "gone"), dangling)
            cases = [
                (os.path.join(scratch, "nothing"), b"no such device"),
                (dangling, b"the link points to nothing"),
                ("/dev/null", b"not a serial device: it is a character device, but not a terminal"),
                (scratch, b"not a serial device: it is a directory"),
                (regular, b"not a serial device: it is a regular file"),
            ]
            for port, phrase in cases:
                with self.subTest(port=port):
                    self.assert_cannot_open(run("send", port, "x\\n"), phrase,
                                            b"zorvane list")
                    self.assert_cannot_open(run("term", port, input=b""), phrase)

    def test_refused_line_format(self):
        with Sim() as sim:
            self.assert_cannot_open(run("send", sim.port, "x\\n", "--stop", "1.5"),
                                    b"refused 1.5 stop bits")

    def test_busy_names_the_program_that_holds_the_port(self):
        with Device(reply=echo_reply) as device:
            holder = subprocess.Popen([ZORVANE, "term", device.port], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                holder.stdin.write(b"held\n")
                holder.stdin.flush()
                device.wait_received(b"held\n")
                self.assert_cannot_open(run("send", device.port, "x\\n"),
                                        b"busy: zorvane (pid %d) holds it" % holder.pid,
                                        b"Close that program")
            finally:
                holder.stdin.close()
                self.assertEqual(holder.wait(timeout=PROCESS_TIMEOUT), 0)
                holder.stderr.close()
            self.assertEqual(run("send", device.port, "x\\n").stdout, b"re:x\n")

    def test_permission_denied_names_the_group_to_join(self):
        as_nobody = setpriv_as_nobody()
        if as_nobody is None:
            self.skipTest("needs root and setpriv to run the tool as another user")
        with Device() as device, ToolCopy() as copy:
            tty_path = os.path.realpath(device.port)
            os.chown(tty_path, 0, grp.getgrnam("dialout").gr_gid)
            os.chmod(tty_path, 0o660)
            result = copy.run_as(as_nobody, "send", device.port, "x\\n")
            self.assert_cannot_open(result, b"permission denied", b"group dialout",
                                    b"sudo usermod -aG dialout $USER", b"log out and in again")

            # Busy for a user that may open the port, while root holds it: the
            # lock names the holder even where its descriptors are hidden.
            os.chmod(tty_path, 0o666)
            holder = subprocess.Popen([ZORVANE, "term", device.port], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                holder.stdin.write(b"held\n")
                holder.stdin.flush()
                device.wait_received(b"held\n")
                result = copy.run_as(as_nobody, "send", device.port, "x\\n")
                self.assert_cannot_open(result, b"busy: zorvane (pid %d) holds it" % holder.pid)
            finally:
                holder.stdin.close()
                holder.wait(timeout=PROCESS_TIMEOUT)
                holder.stderr.close()


class Server:
    """A TCP server on 127.0.0.1 (port 0: one of its own) that plays a
    network serial server for the open-failure diagnosis: every connection
    gets `greeting`, then is closed (`close`) or held open. The bytes each
    connection sent are kept, in order of connection."""

    def __init__(self, greeting=b"", close=True, backlog=8, reply=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        self.close_at_once = close
        self.reply = reply  # answers each line ending in \n, as Device does
        self.received = []
        self.lock = threading.Lock()
        self.held = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _serve(self):
        while not self.stopping.is_set():
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.received.append(b"")
                index = len(self.received) - 1
            threading.Thread(target=self._talk, args=(conn, index), daemon=True).start()

    def _talk(self, conn, index):
        pending = b""
        try:
            if self.greeting:
                conn.sendall(self.greeting)
            if self.close_at_once:
                # The FIN right after the text, as ser2net closes (within a
                # millisecond); what the client sends is still read, so the
                # close is not a reset.
                conn.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + (5 if self.close_at_once else 60)
            while not self.stopping.is_set() and time.monotonic() < deadline:
                if select.select([conn], [], [], 0.05)[0]:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    with self.lock:
                        self.received[index] += chunk
                    pending += chunk
                    while self.reply is not None and b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        conn.sendall(self.reply(line))
        except OSError:
            pass
        finally:
            conn.close()

    def connections(self):
        with self.lock:
            return list(self.received)

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def refused_port():
    """A port of 127.0.0.1 that nothing listens on: bound, then closed."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What ser2net sends unasked on a telnet(rfc2217) port: WILL SGA, DO SGA,
# WILL ECHO, DO BINARY, DO COM-PORT-OPTION, and a NOTIFY-MODEMSTATE.
TELNET_NEGOTIATION = (b"\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfd\x00\xff\xfd\x2c"
                      b"\xff\xfa\x2c\x6b\x00\xff\xf0")


class NetworkTest(unittest.TestCase):
    """The open-failure diagnosis for rfc2217:// and socket:// ports."""

    def assert_cannot_open(self, port, phrases, options=()):
        result = run("send", port, "x\\n", *options)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"cannot open " + port.encode() + b": ", result.stderr)
        for phrase in phrases:
            self.assertIn(phrase, result.stderr)
        return result

    def test_the_server_closes_at_once_with_its_reason(self):
        # (greeting, schemes, phrases)
        cases = [
            (b"Port already in use\r\n", ("rfc2217", "socket"),
             [b'refused the connection: "Port already in use"', b"Another client holds"]),
            (TELNET_NEGOTIATION + b"Port already in use\r\n", ("rfc2217",),
             [b'refused the connection: "Port already in use"']),
            (TELNET_NEGOTIATION + b"Device open failure: Value or file not found\r\n",
             ("rfc2217",),
             [b'"Device open failure: Value or file not found"',
              b"cannot open its serial device"]),
            (b"", ("rfc2217", "socket"), [b"closed it at once, without a word"]),
        ]
        for greeting, schemes, phrases in cases:
            for scheme in schemes:
                with self.subTest(greeting=greeting, scheme=scheme), \
                        Server(greeting).start() as server:
                    self.assert_cannot_open(f"{scheme}://127.0.0.1:{server.port}", phrases)
                    # The probe is the last connection; it sent nothing.
                    self.assertEqual(server.connections()[-1], b"")

    def test_nobody_there(self):
        port = refused_port()
        # ".invalid" never resolves.
        cases = [
            (f"rfc2217://127.0.0.1:{port}", [b"connection refused: nothing listens on"]),
            (f"socket://127.0.0.1:{port}", [b"connection refused"]),
            ("socket://no-such-host.invalid:4001", [b"host not found"]),
            ("rfc2217://no-such-host.invalid:4001", [b"host not found"]),
        ]
        if ipv6_loopback():
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
                port6 = s.getsockname()[1]
            cases.append((f"rfc2217://[::1]:{port6}", [b"connection refused", b"[::1]"]))
        for port_name, phrases in cases:
            with self.subTest(port=port_name):
                self.assert_cannot_open(port_name, phrases)

    def test_a_connection_that_gets_no_answer(self):
        # A listener whose queue is full and that never accepts: the system
        # drops further connection attempts, as a host that is down does.
        with socket.socket() as full:
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            port = full.getsockname()[1]
            fillers = []
            try:
                for _ in range(4):
                    filler = socket.socket()
                    filler.setblocking(False)
                    fillers.append(filler)
                    filler.connect_ex(("127.0.0.1", port))
                self.assert_cannot_open(f"rfc2217://127.0.0.1:{port}",
                                        [b"no answer from", b"timed out"])
            finally:
                for filler in fillers:
                    filler.close()

    def test_rfc2217_aimed_at_a_raw_port(self):
        # No telnet negotiation comes back: the diagnosis says so, and its
        # probe sends no telnet bytes of its own to the device.
        cases = [
            (b"", [b"no telnet negotiation came back", b"use socket://127.0.0.1:"]),
            (b"hello from the device\r\n", [b"only data: it is a raw TCP port",
                                             b"Use socket://127.0.0.1:"]),
        ]
        for greeting, phrases in cases:
            with self.subTest(greeting=greeting), \
                    Server(greeting, close=False).start() as server:
                self.assert_cannot_open(f"rfc2217://127.0.0.1:{server.port}", phrases)
                self.assertEqual(server.connections()[-1], b"")

    def test_a_telnet_server_that_takes_no_line_format(self):
        with Server(TELNET_NEGOTIATION, close=False).start() as server:
            self.assert_cannot_open(f"rfc2217://127.0.0.1:{server.port}",
                                    [b"negotiates, but did not accept the line format "
                                     b"19200 baud, 7E2"],
                                    ["-b", "19200", "--data", "7", "--parity", "e",
                                     "--stop", "2"])

    def test_malformed_names(self):
        for name in ("rfc2217://", "socket://host", "socket://host:0", "socket://host:65536",
                     "rfc2217://:4001", "socket://[::1:4001", "rfc2217://a:b:4001",
                     "socket://host:40x1"):
            with self.subTest(name=name):
                self.assert_cannot_open(name, [b"not a network port name"])

    def test_exchanges_over_a_raw_network_port(self):
        with Server(close=False, reply=echo_reply).start() as server:
            port = f"socket://127.0.0.1:{server.port}"
            result = run("send", port, "*IDN?\\n")
            self.assertEqual((result.returncode, result.stdout), (0, b"re:*IDN?\n"),
                             result.stderr)
            result = run("term", port, input=b"one\ntwo\n")
            self.assertEqual((result.returncode, result.stdout), (0, b"re:one\nre:two\n"),
                             result.stderr)

    def test_a_connection_that_the_server_closes_is_reported_at_once(self):
        def hang_up(line):
            raise ConnectionAbortedError  # the server closes the connection, as on a reset

        # Both wait far longer than the test allows, had the loss not ended them.
        for command, options in (("send", ["q\\n", "--timeout", "60000"]),
                                 ("term", ["--wait", "60000"])):
            with self.subTest(command=command), \
                    Server(close=False, reply=hang_up).start() as server:
                port = f"socket://127.0.0.1:{server.port}"
                started = time.monotonic()
                result = run(command, port, *options, input=b"q\n")
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertLess(time.monotonic() - started, 30)
                self.assertIn(b"device gone: the connection to %s was lost" % port.encode(),
                              result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_every_command_takes_network_names(self):
        port = refused_port()
        for command in (["send", f"socket://127.0.0.1:{port}", "x"],
                        ["term", f"rfc2217://127.0.0.1:{port}"]):
            with self.subTest(command=command[0]):
                result = run(*command, input=b"")
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn(b"connection refused", result.stderr)


def make_tree(root, files=(), links=()):
    for path, content in files:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(content)
    # Targets are given from the root; the links are made relative, as the
    # kernel and udev make them, except targets that start with "/".
    for path, target in links:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if not target.startswith("/"):
            target = os.path.relpath(os.path.join(root, target), os.path.dirname(full))
        os.symlink(target, full)


def make_usb_and_built_in_tree(root):
    """Two USB adapters, four ttyS slots (ttyS1 without a UART, ttyS10
    without a node), a virtual console."""
    usb = "sys/devices/pci0000:00/0000:00:14.0/usb1"
    ftdi = f"{usb}/1-2"
    acm = f"{usb}/1-3"
    pnp = "sys/devices/pnp0/00:01"
    files = [
        (f"{ftdi}/idVendor", "0403\n"), (f"{ftdi}/idProduct", "6001\n"),
        (f"{ftdi}/manufacturer", "FTDI\n"), (f"{ftdi}/product", "FT232R USB UART\n"),
        (f"{ftdi}/serial", "A50285BI\n"),
        (f"{ftdi}/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev", "188:0\n"),
        (f"{acm}/idVendor", "2341\n"), (f"{acm}/idProduct", "0043\n"),
        (f"{acm}/manufacturer", "Arduino (www.arduino.cc)\n"),
        (f"{acm}/1-3:1.0/tty/ttyACM0/dev", "166:0\n"),
        ("sys/bus/usb-serial/drivers/ftdi_sio/.keep", ""),
        ("sys/bus/usb/drivers/cdc_acm/.keep", ""),
        ("sys/bus/pnp/drivers/serial/.keep", ""),
        ("sys/bus/serial-base/drivers/port/.keep", ""),
        ("sys/devices/virtual/tty/tty1/dev", "4:1\n"),
        ("dev/ttyUSB0", ""), ("dev/ttyACM0", ""), ("dev/ttyS0", ""), ("dev/ttyS2", ""),
        ("dev/tty1", ""),
    ]
    for n in (0, 1, 2, 10):
        files += [(f"{pnp}/00:01:0/00:01:0.{n}/tty/ttyS{n}/type", "0\n" if n == 1 else "4\n")]
    links = [
        ("sys/class/tty/ttyUSB0", f"{ftdi}/1-2:1.0/ttyUSB0/tty/ttyUSB0"),
        (f"{ftdi}/1-2:1.0/ttyUSB0/tty/ttyUSB0/device", f"{ftdi}/1-2:1.0/ttyUSB0"),
        (f"{ftdi}/1-2:1.0/ttyUSB0/driver", "sys/bus/usb-serial/drivers/ftdi_sio"),
        (f"{ftdi}/1-2:1.0/ttyUSB0/subsystem", "sys/bus/usb-serial"),
        ("sys/class/tty/ttyACM0", f"{acm}/1-3:1.0/tty/ttyACM0"),
        (f"{acm}/1-3:1.0/tty/ttyACM0/device", f"{acm}/1-3:1.0"),
        (f"{acm}/1-3:1.0/driver", "sys/bus/usb/drivers/cdc_acm"),
        (f"{acm}/1-3:1.0/subsystem", "sys/bus/usb"),
        (f"{pnp}/driver", "sys/bus/pnp/drivers/serial"),
        (f"{pnp}/subsystem", "sys/bus/pnp"),
        ("sys/class/tty/tty1", "sys/devices/virtual/tty/tty1"),
        ("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "dev/ttyUSB0"),
        ("dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00", "/dev/ttyACM0"),
    ]
    for n in (0, 1, 2, 10):
        port = f"{pnp}/00:01:0/00:01:0.{n}"
        links += [
            (f"sys/class/tty/ttyS{n}", f"{port}/tty/ttyS{n}"),
            (f"{port}/tty/ttyS{n}/device", port),
            (f"{port}/driver", "sys/bus/serial-base/drivers/port"),
            (f"{port}/subsystem", "sys/bus/serial-base"),
        ]
    make_tree(root, files, links)


class ListTest(unittest.TestCase):
    def test_this_machine(self):
        result = run("list")
        self.assertEqual(result.returncode, 0, result.stderr)
        for line in result.stdout.decode().splitlines():
            if not line.startswith(" ") and not line.startswith("No serial") and \
                    not line.startswith("To try"):
                self.assertTrue(line.startswith("/dev/tty"), line)

    def test_a_system_with_usb_and_built_in_ports(self):
        with tempfile.TemporaryDirectory() as root:
            make_usb_and_built_in_tree(root)
            result = run("list", "--root", root)
        self.assertEqual(result.returncode, 0, result.stderr)
        # ttyS1 has no UART (type 0) and tty1 is a virtual console: not listed.
        self.assertEqual(result.stdout.decode(), (
            "/dev/ttyACM0\n"
            "    USB adapter 2341:0043 Arduino (www.arduino.cc), driver cdc_acm\n"
            "    stable name: /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00\n"
            "/dev/ttyS0\n"
            "    built-in port, driver serial\n"
            "/dev/ttyS2\n"
            "    built-in port, driver serial\n"
            "/dev/ttyS10\n"
            "    built-in port, driver serial\n"
            "    no device node /dev/ttyS10 on this system\n"
            "/dev/ttyUSB0\n"
            "    USB adapter 0403:6001 FTDI FT232R USB UART, serial number A50285BI, driver ftdi_sio\n"
            "    stable name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"))

    def test_json_for_scripts(self):
        with tempfile.TemporaryDirectory() as root:
            make_usb_and_built_in_tree(root)
            result = run("list", "--root", root, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        ports = json.loads(result.stdout)
        self.assertEqual([p["path"] for p in ports],
                         ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0"])
        self.assertEqual(ports[4], {
            "path": "/dev/ttyUSB0", "kind": "USB adapter", "driver": "ftdi_sio",
            "stable_names": ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"],
            "usb": {"vendor_id": "0403", "product_id": "6001", "manufacturer": "FTDI",
                    "product": "FT232R USB UART", "serial_number": "A50285BI"},
            "note": ""})
        self.assertEqual(ports[1]["usb"], None)
        self.assertEqual(ports[3]["note"], "no device node /dev/ttyS10 on this system")
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "sys/class/tty"))
            result = run("list", "--root", root, "--json")
        self.assertEqual((result.returncode, json.loads(result.stdout)), (0, []))

    def test_asking_for_ports(self):
        by_id = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00"
        # (ports asked for, exit code, paths listed, missing ones named on stderr)
        cases = [
            (["/dev/ttyUSB0"], 0, ["/dev/ttyUSB0"], []),
            ([by_id], 0, ["/dev/ttyACM0"], []),
            (["/dev/ttyS2", "/dev/ttyS2"], 0, ["/dev/ttyS2"], []),
            (["/dev/ttyUSB7"], 1, [], ["/dev/ttyUSB7"]),
            (["/dev/ttyS1", "/dev/ttyS0"], 1, ["/dev/ttyS0"], ["/dev/ttyS1"]),
        ]
        with tempfile.TemporaryDirectory() as root:
            make_usb_and_built_in_tree(root)
            for wanted, code, listed, missing in cases:
                for form in ([], ["--json"]):
                    with self.subTest(wanted=wanted, form=form):
                        result = run("list", "--root", root, *form, *wanted)
                        self.assertEqual(result.returncode, code, result.stderr)
                        if form:
                            paths = [p["path"] for p in json.loads(result.stdout)]
                        else:
                            paths = re.findall(r"^(/\S+)$", result.stdout.decode(), re.MULTILINE)
                        self.assertEqual(paths, listed)
                        self.assertNotIn(b"No serial ports found", result.stdout)
                        for name in missing:
                            self.assertIn(b"no serial port %s" % name.encode(), result.stderr)

    def test_a_port_the_other_commands_open(self):
        # A pseudo-terminal (here through socat's link) is listed with why it
        # is not a serial port; what cannot be opened as one is refused.
        with Device() as device, tempfile.TemporaryDirectory() as folder:
            plain_file = os.path.join(folder, "file")
            open(plain_file, "w").close()
            pts = os.path.realpath(device.port)
            # (PORT, exit code, text expected on stdout or stderr)
            cases = [
                (device.port, 0, f"{device.port}\n    pseudo-terminal\n    not a serial port: "
                                 f"a pseudo-terminal ({pts})"),
                (pts, 0, f"{pts}\n    pseudo-terminal\n"),
                (plain_file, 1, f"{plain_file} is not a device, not a serial port"),
                (folder, 1, f"{folder} is a folder, not a serial port"),
                ("/dev/null", 1, "/dev/null is a device, but not a serial port"),
            ]
            for port, code, expected in cases:
                with self.subTest(port=port):
                    result = run("list", port)
                    self.assertEqual(result.returncode, code, result.stderr)
                    shown = result.stdout if code == 0 else result.stderr
                    self.assertIn(expected.encode(), shown)
            result = run("list", "--json", device.port)
            entry, = json.loads(result.stdout)
            self.assertEqual((entry["path"], entry["kind"]), (device.port, "pseudo-terminal"))
            # ... and it is the port `send` opens.
            self.assertEqual(run("send", device.port, "x\\n", "--timeout", "100").returncode, 1)

    def test_a_root_that_is_not_there(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = run("list", "--root", os.path.join(scratch, "gone"))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"there is no folder", result.stderr)
        self.assertEqual(result.stdout, b"")

    def test_no_ports(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "sys/class/tty"))
            result = run("list", "--root", root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"No serial ports found", result.stdout)
        self.assertIn(b"zorvane demo", result.stdout)


class TermTest(unittest.TestCase):
    def test_lines_from_a_pipe(self):
        with Sim() as sim:
            result = run("term", sim.port, input=b"*IDN?\nMEAS?\r\nECHO last line, no end")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         b"ZORVANE,VIRTUAL-INSTRUMENT,0,1.0\n+2.3456E+01\nlast line, no end\n")

    def test_every_byte_reaches_standard_output_unchanged(self):
        # NUL, 0xFF, ESC and a reply far longer than 4095 bytes, in order.
        answer = b"\0\xff\x1b[0m" + bytes(range(256)) * 40 + b"end\n"
        with Device(reply=lambda line: answer) as device:
            result = run("term", device.port, input=b"q\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, answer)

    def test_line_end_option(self):
        for option, sent in (([], b"a\n"), (["--eol", "lf"], b"a\n"), (["--eol", "cr"], b"a\r"),
                             (["--eol", "crlf"], b"a\r\n")):
            with self.subTest(option=option), Device(reply=lambda line: b"ok\n",
                                                     line_end=sent[1:]) as device:
                result = run("term", device.port, *option, input=b"a\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(device.got(), sent)
                self.assertEqual(result.stdout, b"ok\n")

    def test_each_line_waits_for_the_reply_to_the_one_before(self):
        # Sending clears what was received, so a line sent before the reply
        # to the previous one came would lose that reply.
        # A generous --wait: on a loaded machine the reply may start late.
        with Device(reply=echo_reply, delay=0.5) as device:
            result = run("term", device.port, "--wait", "10000", input=b"one\ntwo\nthree\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"re:one\nre:two\nre:three\n")

    def test_without_a_reply_it_moves_on_after_the_wait(self):
        with Device() as device:
            result = run("term", device.port, "--wait", "300", input=b"one\ntwo\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(device.got(), b"one\ntwo\n")
        self.assertEqual(result.stdout, b"")

    def test_hex_shows_every_byte(self):
        answers = {b"a": b"re:a\r\n", b"b": b"\x01\xff no end"}
        with Device(reply=lambda line: answers[line]) as device:
            result = run("term", device.port, "--hex", input=b"a\nb\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         b"72 65 3A 61 0D 0A\n01 FF 20 6E 6F 20 65 6E 64\n")

    def test_log_has_both_directions_with_times(self):
        with Device(reply=echo_reply) as device, tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "session.log")
            result = run("term", device.port, "--log", log, input=b"one\ntab\there\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(log, "rb") as f:
                lines = f.read().decode().splitlines()
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
        for line in lines:
            self.assertRegex(line, "^" + stamp + "[<>#] ")
        entries = [line[24:] for line in lines]
        self.assertEqual([e for e in entries if e[0] in "<>"],
                         ["> one\\n", "< re:one\\n", "> tab\\there\\n", "< re:tab\\there\\n"])
        self.assertTrue(entries[0].startswith(f"# opened {device.port}"), entries)

    def test_a_log_that_cannot_be_opened_stops_before_the_port(self):
        with Device(reply=echo_reply) as device, tempfile.TemporaryDirectory() as scratch:
            result = run("term", device.port, "--log", scratch, input=b"one\n")
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertIn(b"cannot open the log", result.stderr)
            time.sleep(0.3)
            self.assertEqual(device.got(), b"")

    def test_a_log_that_cannot_be_written_fails_the_session(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        with Device(reply=echo_reply) as device:
            result = run("term", device.port, "--log", "/dev/full", input=b"one\n")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn(b"cannot write the log /dev/full", result.stderr)
        self.assertEqual(result.stdout, b"re:one\n")

    def test_quiet_time_keeps_a_slow_reply_whole(self):
        # The device answers "a" in two parts 0.5 s apart; with --quiet 3000
        # the next line waits until 3 s after the second part.
        times = {}

        def reply(line):
            if line == b"a":
                device.send(b"part1 ")
                time.sleep(0.5)
                device.send(b"part2\n")
                times["part2"] = time.monotonic()
                return b""
            times[line] = time.monotonic()
            return b"re:" + line + b"\n"

        with Device(reply=reply) as device:
            result = run("term", device.port, "--quiet", "3000", input=b"a\nb\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"part1 part2\nre:b\n")
        self.assertGreaterEqual(times[b"b"] - times["part2"], 2.5)

    def test_a_line_without_reply_is_reported(self):
        with Device(reply=lambda line: b"ok\n" if line != b"two" else b"") as device:
            result = run("term", device.port, "--wait", "300", input=b"one\ntwo\nthree\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"ok\nok\n")
        self.assertEqual(result.stderr,
                         b'zorvane term: no reply to line 2 ("two") within 300 ms\n')

    @staticmethod
    def run_on_a_pty(args, lines, stdout_too):
        """Runs the tool with standard error (and standard output too, if
        `stdout_too`) on a pseudo-terminal and input from a file of `lines`:
        the exit code, what came through a pipe on standard output, and what
        the terminal got."""
        master, slave = os.openpty()
        try:
            with tempfile.TemporaryFile() as source:
                source.write(lines)
                source.seek(0)
                process = subprocess.Popen([ZORVANE, *args], stdin=source,
                                           stdout=slave if stdout_too else subprocess.PIPE,
                                           stderr=slave)
                shown = b""
                while process.poll() is None or select.select([master], [], [], 0)[0]:
                    if select.select([master], [], [], 0.05)[0]:
                        shown += os.read(master, 4096)
                out = b"" if stdout_too else process.stdout.read()
                if not stdout_too:
                    process.stdout.close()
        finally:
            os.close(master)
            os.close(slave)
        return process.returncode, out, shown

    def test_progress_on_a_terminal_for_long_inputs(self):
        # Standard error on a terminal, the replies to a pipe, the lines from
        # a file: the line being sent is shown, out of how many.
        with Device(reply=lambda line: b"ok\n" if line != b"3" else b"") as device:
            code, out, shown = self.run_on_a_pty(["term", device.port, "--wait", "300"],
                                                 b"1\n2\n3\n4", stdout_too=False)
        self.assertEqual(code, 0, shown)
        self.assertEqual(out, b"ok\nok\nok\n")
        for n in (1, 2, 4):
            self.assertIn(b"[zorvane term: line %d of 4" % n, shown)
        self.assertIn(b"line 4 of 4, 1 without reply]", shown)
        # The report starts on a cleared line; the display is gone at the end.
        self.assertIn(b'\r\x1b[Kzorvane term: no reply to line 3 ("3")', shown)
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])

    def test_no_progress_when_the_replies_are_on_the_terminal_too(self):
        with Device(reply=echo_reply) as device:
            code, _, shown = self.run_on_a_pty(["term", device.port], b"one\ntwo\n",
                                               stdout_too=True)
        self.assertEqual(code, 0, shown)
        self.assertIn(b"re:one", shown)
        self.assertNotIn(b"[zorvane term: line", shown)

    def test_a_device_that_goes_away_from_a_pipe(self):
        # The terminal still waits for more input when the device goes: it
        # ends at once with the reason, not at the next line.
        with Device(reply=echo_reply) as device:
            process = subprocess.Popen([ZORVANE, "term", device.port], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                process.stdin.write(b"one\n")
                process.stdin.flush()
                device.wait_received(b"one\n")
                device.socat.kill()
                device.socat.wait()
                code = process.wait(timeout=PROCESS_TIMEOUT)
                out, err = process.stdout.read(), process.stderr.read()
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdin.close()
                process.stdout.close()
                process.stderr.close()
        self.assertEqual(code, 4, err)
        self.assertIn(b"device gone: %s is no longer there" % device.port.encode(), err)
        self.assertNotIn(b"Write error", err)

    def start(self, pane, port, *options):
        # exec, so that PID is the terminal's own; the shell then reports the
        # exit status and the terminal's mode after it.
        pane.type(f"sh -c 'echo PID=$$; exec {ZORVANE} term {port} {' '.join(options)}'; "
                  "echo EXIT=$?; stty -a | tr '\\n' ' '; echo; echo END\n")
        pane.wait_screen(r"Ctrl-\] exit")
        return int(re.search(r"PID=(\d+)", pane.screen()).group(1))

    def assert_ended_cleanly(self, pane):
        pane.wait_screen(r"\nEND")
        screen = pane.screen()
        self.assertIn("EXIT=0", screen)
        mode = screen[screen.index("EXIT=0"):]
        for flag in ("icanon", "echo", "isig", "icrnl", "ixon"):
            self.assertRegex(mode, rf"[^-]\b{flag}\b", f"{flag} not restored")

    def test_interactive_session(self):
        def reply(line):
            return b"world\r\n" if line == b"hello" else b"partial"

        with Device(reply=reply) as device, Tmux() as pane:
            self.start(pane, device.port, "--baud", "19200")
            self.assertIn("19200 baud, 8N1, lines end in LF", pane.screen())

            pane.type("helo")
            pane.keys("BSpace")
            pane.type("lo")
            pane.keys("Enter")
            device.wait_received(b"hello\n")
            pane.wait_screen(r"\nhello\nworld\n")

            # Control bytes are shown, not obeyed; CR, LF and CR LF end lines.
            device.send(b"bell\x07 esc\x1b[2J\rcr\nlf\r\ncrlf\n")
            pane.wait_screen(r"bell\\x07 esc\\x1b\[2J\ncr\nlf\ncrlf\n")

            # Device text that comes while a line is typed keeps the line.
            pane.type("typing")
            pane.wait_screen(r"\ntyping")
            device.send(b"interjection\n")
            pane.wait_screen(r"interjection\ntyping")
            pane.keys("C-u")

            pane.keys("C-t", "d")
            pane.wait_screen(r"\[could not raise DTR: the device has no modem lines")
            pane.keys("C-t", "R")
            pane.wait_screen(r"\[could not lower RTS")
            pane.keys("C-t", "b")
            pane.wait_screen(r"\[baud rate, now 19200; Enter sets, Esc cancels\]: ")
            pane.type("57600")
            pane.keys("Enter")
            pane.wait_screen(r"\[baud rate now 57600\]")
            speed = subprocess.run(["stty", "-F", device.port, "speed"], capture_output=True,
                                   text=True, timeout=PROCESS_TIMEOUT)
            self.assertEqual(speed.stdout.strip(), "57600", speed.stderr)
            pane.keys("C-t", "b")
            pane.keys("Enter")
            pane.wait_screen(r"\[not a baud rate: ''\]")
            pane.keys("C-t", "?")
            pane.wait_screen(r"\[Ctrl-\] exit \| Ctrl-T then")

            # Up brings back the line sent before; other arrows are not sent.
            pane.keys("Up", "Left")
            pane.type("x")
            pane.keys("Enter")
            device.wait_received(b"hello\nhellox\n")
            pane.wait_screen(r"partial")

            pane.keys("C-]")
            self.assert_ended_cleanly(pane)
            self.assertEqual(device.got(), b"hello\nhellox\n")

    def test_control_keys_send_any_byte_and_go_to_the_log(self):
        with Device() as device, Tmux() as pane, tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "session.log")
            self.start(pane, device.port, "--log", log)
            pane.keys("C-t", "x")
            pane.type("00")
            pane.keys("C-t", "C-c")
            pane.keys("C-t", "x")
            pane.type("Fe")
            device.wait_received(b"\x00\x03\xfe")
            pane.wait_screen(r"\[sent \\x03\]")
            pane.keys("C-t", "s")
            pane.wait_screen(r"\[in: none \(the device has no modem lines\) \| "
                             r"out: DTR on, RTS on \| 9600 baud, 8N1\]")
            pane.keys("C-t", "D")
            pane.wait_screen(r"\[could not lower DTR: the device has no modem lines")
            pane.keys("C-t", "b")
            pane.type("19200")
            pane.keys("Enter")
            pane.wait_screen(r"\[baud rate now 19200\]")
            pane.keys("C-t", "k")
            pane.wait_screen(r"\[(break sent \(250 ms\)|could not send a break: .+)\]")
            pane.keys("C-]")
            self.assert_ended_cleanly(pane)
            with open(log) as f:
                entries = [line[24:] for line in f.read().splitlines()]
        self.assertEqual(device.got(), b"\x00\x03\xfe")
        for entry in ("> \\x00", "> \\x03", "> \\xfe", "# baud rate now 19200",
                      "# could not lower DTR: the device has no modem lines "
                      "(a pseudo-terminal has none)"):
            self.assertIn(entry, entries)
        self.assertTrue(any(e.startswith(("# break sent", "# could not send a break"))
                            for e in entries), entries)

    def test_time_stamps_and_a_typed_tab_on_screen(self):
        stamp = r"\[\d\d:\d\d:\d\d\.\d{3}\] "
        with Device() as device, Tmux() as pane:
            self.start(pane, device.port, "--timestamps")
            device.send(b"one\r\ntwo")
            pane.wait_screen(rf"\n{stamp}one\n{stamp}two")
            # The Tab stands at the next tab stop after the device's text
            # ("[...] two" takes 18 columns, "a" the 19th: 5 spaces to the
            # 25th), and is erased whole.
            pane.type("a\tb")
            pane.wait_screen(rf"{stamp}twoa     b\n")
            pane.keys("BSpace", "BSpace", "BSpace")
            pane.type("c")
            pane.wait_screen(rf"{stamp}twoc *\n")
            pane.keys("C-]")
            self.assert_ended_cleanly(pane)

    def test_bytes_beyond_ascii_show_as_escapes(self):
        with Device() as device, Tmux() as pane:
            self.start(pane, device.port)
            device.send(b"del\x7f hi\x80\xfe\xc3\xa9 end\n")
            pane.wait_screen(r"del\\x7f hi\\x80\\xfe\\xc3\\xa9 end\n")
            pane.keys("C-]")
            self.assert_ended_cleanly(pane)

    def test_a_device_that_goes_away_is_shown_at_once(self):
        with Device() as device, Tmux() as pane:
            self.start(pane, device.port)
            device.socat.kill()
            device.socat.wait()
            pane.wait_screen(r"\[device gone: \S+ is no longer there \(unplugged\?\); "
                             r"Ctrl-\] exits\]")
            pane.type("more")
            pane.keys("Enter")
            pane.keys("C-]")
            pane.wait_screen(r"\nEND")
            screen = pane.screen()
            self.assertIn("EXIT=4", screen)
            self.assertNotIn("Write error", screen)
            mode = screen[screen.index("EXIT=4"):]
            for flag in ("icanon", "echo", "isig"):
                self.assertRegex(mode, rf"[^-]\b{flag}\b", f"{flag} not restored")

    def test_every_way_out_restores_the_terminal(self):
        def by_key(*keys):
            return lambda pane, pid: pane.keys(*keys)

        def by_signal(signum):
            return lambda pane, pid: os.kill(pid, signum)

        ways = [("Ctrl-]", by_key("C-]")), ("Ctrl-C", by_key("C-c")),
                ("Ctrl-D", by_key("C-d")), ("Ctrl-T Ctrl-]", by_key("C-t", "C-]")),
                ("SIGINT", by_signal(signal.SIGINT)), ("SIGTERM", by_signal(signal.SIGTERM)),
                ("SIGHUP", by_signal(signal.SIGHUP))]
        with Sim() as sim:
            for name, leave in ways:
                with self.subTest(way=name), Tmux() as pane:
                    pid = self.start(pane, sim.port)
                    pane.type("*IDN?\n")
                    pane.wait_screen(r"ZORVANE,VIRTUAL-INSTRUMENT")
                    leave(pane, pid)
                    self.assert_ended_cleanly(pane)


def pty_node_released(path, before, seconds=5.0):
    """Whether the pseudo-terminal node `path` went away: it is gone, or its
    number was taken by another program's new pseudo-terminal (tests run in
    parallel), which is a node made after `before`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            now = os.stat(path)
        except FileNotFoundError:
            return True
        if now.st_ctime_ns != before.st_ctime_ns:
            return True
        time.sleep(0.05)
    return False


class SimTest(unittest.TestCase):
    def test_answers_hosts_until_stopped(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name), Sim() as sim:
                self.assertTrue(os.path.exists(sim.port))
                for _ in range(2):  # hosts come and go
                    result = run("send", sim.port, "ECHO still here\\n")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, b"still here\n")
                before = os.stat(sim.port)
                self.assertEqual(sim.stop(signum), 0)
                self.assertTrue(pty_node_released(sim.port, before))

    def test_tells_the_user_what_to_do(self):
        with Sim("--delay", "0") as sim:
            self.assertEqual(sim.stop(), 0)
            out = sim.first_line + sim.process.stdout.read()
        self.assertIn(f"zorvane send {sim.port} '*IDN?\\n'", out)
        self.assertIn("Stop with Ctrl-C", out)


class DemoTest(unittest.TestCase):
    def test_typical_exchange(self):
        result = run("demo", stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode().splitlines()
        port = re.match(r"Virtual instrument started on (/dev/\S+)$", lines[0]).group(1)
        self.assertEqual(lines[1:10], [
            f"Opened {port} at 9600 baud, 8N1",
            "> *IDN?", "< ZORVANE,VIRTUAL-INSTRUMENT,0,1.0",
            "> MEAS?", "< +2.3456E+01",
            "> ECHO hello from the host", "< hello from the host",
            f"Closed {port}: 3 of 3 commands answered", ""])
        self.assertIn("zorvane send PORT", result.stdout.decode())


def main():
    global ZORVANE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--zorvane", required=True)
    known, rest = parser.parse_known_args()
    ZORVANE = os.path.abspath(known.zorvane)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
