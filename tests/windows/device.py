#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device side of the Windows host tests, and their runner.

Each COM port is one pseudo-terminal pair made by socat: the host end is
mapped into the Wine prefix as the COM device, the device end is held here.
The network ports are ser2net on 127.0.0.1, started here on ports the system
picked, serving two pseudo-terminals whose master ends are held here: NET1
behind an RFC 2217 port, NET2 behind a raw TCP port.
Every case runs as its own Wine process (the library keeps one record per
process) and asks for device actions with "@request" lines on its standard
output, answered with one line on its standard input (see host_support.h).

Usage: device.py --build DIR --dosdevices DIR --work DIR [CASE...]
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

PORTS = ("COM7", "COM12")
# (label, program, its argument): each runs as a Wine process of its own.
RUNS = [(case, "host_test.exe", case) for case in (
    "before_open", "open_names", "settings", "write", "receive", "read_serial",
    "close_during_read", "close_stalled_write", "write_error", "message_up_at_close",
    "reopen_cycles", "exit_with_port_open", "exit_during_read", "explain_open_failure")] + [
    ("port_" + case, "port_object_host_test.exe", case) for case in (
        "two_ports", "close_one", "open_once", "write_held_off", "lines_and_break")] + [
    ("unload_port_open", "unload_test.exe", "port_open"),
    ("unload_message_up", "unload_test.exe", "message_up"),
    ("platform", "platform_test.exe", None),
    ("network_session", "session_test.exe", None),
]
# The network cases, run against ser2net.
NETWORK_RUNS = [(case, "host_test.exe", case) for case in (
    "net_exchange", "net_settings", "net_lines", "net_port_lines", "net_refusals", "net_close",
    "net_commands_during_data", "net_server_gone", "net_exit_with_port_open",
    "net_explain_open_failure")]
CASE_LIMIT_S = 120
# A process hangs on exit if it has not ended this long after its DONE line.
EXIT_LIMIT_S = 20
EXPECT_LIMIT_S = 15
QUIET_S = 0.5

SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}


class Port:
    """One socat pair: `host_link` goes to Wine, the device end stays here."""

    def __init__(self, name, work):
        self.name = name
        self.host_link = os.path.join(work, name.lower() + "-host")
        self.device_link = os.path.join(work, name.lower() + "-device")
        for link in (self.host_link, self.device_link):
            if os.path.lexists(link):
                os.remove(link)
        self.log = open(os.path.join(work, name.lower() + "-socat.log"), "ab")
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.host_link,
             "pty,raw,echo=0,link=" + self.device_link],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.host_link) and os.path.exists(self.device_link)):
            if time.monotonic() > deadline or self.socat.poll() is not None:
                raise RuntimeError("socat did not make the pair for " + name)
            time.sleep(0.05)
        self.fd = os.open(self.device_link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.write_lock = threading.Lock()

    def close(self):
        if self.fd is None:
            return
        os.close(self.fd)
        self.fd = None
        self.socat.terminate()
        try:
            self.socat.wait(5)
        except subprocess.TimeoutExpired:
            self.socat.kill()
            self.socat.wait()
        self.log.close()

    def read_some(self, limit_s, size=65536):
        ready, _, _ = select.select([self.fd], [], [], limit_s)
        if not ready:
            return b""
        try:
            return os.read(self.fd, size)
        except BlockingIOError:
            return b""

    def expect(self, wanted):
        got = b""
        deadline = time.monotonic() + EXPECT_LIMIT_S
        while len(got) < len(wanted) and time.monotonic() < deadline:
            got += self.read_some(0.2, len(wanted) - len(got))
        if got == wanted:
            return "ok"
        return "fail: got %d of %d bytes: %s" % (len(got), len(wanted), got[:64].hex())

    def drain(self, quiet_s=QUIET_S):
        total = 0
        while True:
            chunk = self.read_some(quiet_s)
            if not chunk:
                return str(total)
            total += len(chunk)

    def send_later(self, data, delay_ms):
        def send():
            time.sleep(delay_ms / 1000)
            with self.write_lock:
                view = memoryview(data)
                while view:
                    select.select([], [self.fd], [], 1)
                    try:
                        view = view[os.write(self.fd, view):]
                    except BlockingIOError:
                        pass
        threading.Thread(target=send, daemon=True).start()
        return "ok"

    def trickle(self, data, chunk, pause_ms):
        # Sends `data` in pieces of `chunk` bytes, `pause_ms` apart, in order.
        def send():
            with self.write_lock:
                for offset in range(0, len(data), chunk):
                    view = memoryview(data[offset:offset + chunk])
                    while view:
                        select.select([], [self.fd], [], 1)
                        try:
                            view = view[os.write(self.fd, view):]
                        except BlockingIOError:
                            pass
                    time.sleep(pause_ms / 1000)
        threading.Thread(target=send, daemon=True).start()
        return "ok"

    def line_settings(self):
        # The host end's terminal settings, as the library left them.
        fd = os.open(self.host_link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attributes = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        speed = SPEEDS.get(attributes[5], -1)
        two_stop_bits = 1 if attributes[2] & termios.CSTOPB else 0
        flow = 1 if (attributes[0] & (termios.IXON | termios.IXOFF)
                     or attributes[2] & termios.CRTSCTS) else 0
        return "speed %d stop2 %d flow %d" % (speed, two_stop_bits, flow)


# struct termios2 (asm-generic, x86): four flags, c_line, c_cc[19], then the
# input and output speeds, which hold any rate (BOTHER included).
TCGETS2 = 0x802C542A
TERMIOS2_SIZE = 44


class NetPort(Port):
    """A pseudo-terminal that ser2net serves: the master end is the device's,
    held here together with the slave (so the pair stays up between
    sessions); ser2net opens the slave by its path."""

    def __init__(self, name):
        self.name = name
        self.fd, self.slave = pty.openpty()
        tty.setraw(self.fd)
        tty.setraw(self.slave)
        os.set_blocking(self.fd, False)
        self.path = os.ttyname(self.slave)
        self.write_lock = threading.Lock()
        self.echo_stop = None

    def close(self):
        self.echo_off()
        if self.fd is None:
            return
        os.close(self.fd)
        os.close(self.slave)
        self.fd = None

    def line_settings(self):
        # The slave's settings as ser2net left them (the master reports the
        # slave's), with the speed as set, standard or not.
        raw = fcntl.ioctl(self.fd, TCGETS2, bytes(TERMIOS2_SIZE))
        _, _, cflag, _ = struct.unpack_from("4I", raw)
        _, ospeed = struct.unpack_from("2I", raw, 36)
        two_stop_bits = 1 if cflag & termios.CSTOPB else 0
        flow = 1 if cflag & termios.CRTSCTS else 0
        return "speed %d stop2 %d flow %d" % (ospeed, two_stop_bits, flow)

    def echo_on(self, sink=False):
        # Sends back whatever comes (a sink: takes it and drops it), until
        # echo_off.
        self.echo_off()
        stop = threading.Event()

        def echo():
            while not stop.is_set():
                data = self.read_some(0.05)
                if data and not sink:
                    with self.write_lock:
                        view = memoryview(data)
                        while view and not stop.is_set():
                            select.select([], [self.fd], [], 0.1)
                            try:
                                view = view[os.write(self.fd, view):]
                            except BlockingIOError:
                                pass
        thread = threading.Thread(target=echo, daemon=True)
        self.echo_stop = (stop, thread)
        thread.start()
        return "ok"

    def echo_off(self):
        if self.echo_stop is not None:
            stop, thread = self.echo_stop
            stop.set()
            thread.join()
            self.echo_stop = None
        return "ok"


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port (without connecting)."""
    wanted = ":%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(wanted) and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


class Ser2net:
    """ser2net in the foreground, on free loopback ports, with the device
    pseudo-terminals of `ports`; `down` is a port with nobody on it."""

    def __init__(self, work, ports):
        self.process = None
        self.occupied = {}
        self.ports = {"rfc": free_port(), "raw": free_port()}
        self.down = free_port()
        # A server that never answers: a listener that accepts nobody, its
        # queue filled, so that a connect's handshake gets no reply.
        self.stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.stuck.bind(("127.0.0.1", 0))
        self.stuck.listen(0)
        self.fillers = []
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(self.stuck.getsockname())
            self.fillers.append(filler)
        config = os.path.join(work, "ser2net.yaml")
        with open(config, "w") as yaml:
            yaml.write("%YAML 1.1\n---\n")
            for key, accepter, device in (("rfc", "telnet(rfc2217),tcp", ports["NET1"]),
                                          ("raw", "tcp", ports["NET2"])):
                yaml.write("connection: &%s\n"
                           "  accepter: %s,127.0.0.1,%d\n"
                           "  connector: serialdev,%s,9600n81,local\n"
                           "  options:\n"
                           "    chardelay: false\n"
                           "    max-connections: 1\n"
                           "    kickolduser: false\n"
                           % (key, accepter, self.ports[key], device.path))
        binary = shutil.which("ser2net") or "/usr/sbin/ser2net"
        self.command = [binary, "-n", "-d", "-u", "-c", config,
                        "-P", os.path.join(work, "ser2net.pid")]
        self.log = open(os.path.join(work, "ser2net.log"), "ab")
        if self.start() != "ok":
            raise RuntimeError("ser2net did not start; see ser2net.log")

    def start(self):
        if self.process is not None and self.process.poll() is None:
            return "ok"
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while not all(listening(port) for port in self.ports.values()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                return "fail: ser2net did not start"
            time.sleep(0.05)
        return "ok"

    def stop(self):
        # Ends the server: its sessions see the connection closed.
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return "ok"

    def address(self, which):
        if which == "rfc":
            return "rfc2217://127.0.0.1:%d" % self.ports["rfc"]
        if which == "raw":
            return "socket://127.0.0.1:%d" % self.ports["raw"]
        if which == "rfc_at_raw":
            return "rfc2217://127.0.0.1:%d" % self.ports["raw"]
        if which == "rfc_by_name":
            return "rfc2217://localhost:%d" % self.ports["rfc"]
        if which == "stuck":
            return "rfc2217://127.0.0.1:%d" % self.stuck.getsockname()[1]
        if which == "down":
            return "rfc2217://127.0.0.1:%d" % self.down
        if which == "raw_down":
            return "socket://127.0.0.1:%d" % self.down
        return "bad address: " + which

    def occupy(self, which):
        # Another client holds the port (the only session it allows).
        self.release(which)
        client = socket.create_connection(("127.0.0.1", self.ports[which]), timeout=5)
        self.occupied[which] = client
        # Served: ser2net has the session once its negotiation came, or (raw)
        # after a moment.
        client.settimeout(0.3)
        try:
            client.recv(4096)
        except socket.timeout:
            pass
        return "ok"

    def release(self, which):
        client = self.occupied.pop(which, None)
        if client is not None:
            client.close()
        return "ok"

    def close(self):
        for which in list(self.occupied):
            self.release(which)
        self.stop()
        self.log.close()
        for filler in self.fillers:
            filler.close()
        self.stuck.close()


def answer(ports, work, request, server=None):
    words = request.split()
    if words and words[0] in ("address", "occupy", "release") and len(words) == 2:
        if server is None:
            return "no ser2net"
        return getattr(server, words[0])(words[1])
    if words and words[0] in ("server_stop", "server_start") and len(words) == 1:
        if server is None:
            return "no ser2net"
        return server.stop() if words[0] == "server_stop" else server.start()
    command, port = words[0], ports.get(words[1]) if len(words) > 1 else None
    if port is None:
        return "bad request: " + request
    if command == "echo_on" and isinstance(port, NetPort):
        return port.echo_on()
    if command == "sink_on" and isinstance(port, NetPort):
        return port.echo_on(sink=True)
    if command == "echo_off" and isinstance(port, NetPort):
        return port.echo_off()
    if command == "hang_up":
        # The device goes away: the host end reports hang-up from now on.
        port.close()
        return "ok"
    if command == "reconnect":
        ports[port.name] = Port(port.name, work)
        return "ok"
    if command == "expect" and len(words) == 3:
        return port.expect(bytes.fromhex(words[2]))
    if command == "send" and len(words) == 4:
        return port.send_later(bytes.fromhex(words[3]), int(words[2]))
    if command == "trickle" and len(words) == 5:
        return port.trickle(bytes.fromhex(words[4]), int(words[2]), int(words[3]))
    if command == "drain":
        return port.drain()
    if command == "termios":
        return port.line_settings()
    return "bad request: " + request


def run_case(label, program, argument, ports, build, work, server=None):
    for name, port in ports.items():
        if isinstance(port, NetPort):
            port.echo_off()
        elif port.fd is None:  # a case that hung it up ended early
            ports[name] = port = Port(name, work)
        port.drain(0.1)
    if server is not None:
        for which in list(server.occupied):
            server.release(which)
        if server.start() != "ok":  # a case that stopped it ended early
            print("    ser2net could not be started again")
    log_path = os.path.join(work, label + ".wine.log")
    command = ["wine", os.path.join(build, program)] + ([argument] if argument else [])
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, cwd=build, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=log)
    hung_on_exit = threading.Event()

    def end_hung_exit():
        if process.poll() is None:
            hung_on_exit.set()
            process.kill()

    timer = threading.Timer(CASE_LIMIT_S, process.kill)
    timer.start()
    exit_timer = None
    done_line = None
    output = []
    try:
        for raw in process.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            if line.startswith("@"):
                reply = answer(ports, work, line[1:], server)
                try:
                    process.stdin.write((reply + "\n").encode())
                    process.stdin.flush()
                except BrokenPipeError:
                    pass  # the case ended meanwhile; its exit code tells
            elif line.startswith("DONE"):
                done_line = line
                exit_timer = threading.Timer(EXIT_LIMIT_S, end_hung_exit)
                exit_timer.start()
            elif line:
                output.append(line)
        code = process.wait()
    finally:
        timer.cancel()
        if exit_timer is not None:
            exit_timer.cancel()
    if hung_on_exit.is_set():
        output.append("FAIL the process had not exited %d s after DONE" % EXIT_LIMIT_S)
    passed = code == 0 and done_line == "DONE 0 failed" and not hung_on_exit.is_set()
    for line in output:
        if not passed or line.startswith("INFO"):
            print("    " + line)
    if not passed:
        print("    exit code %s, %s; Wine's output in %s" % (code, done_line or "no DONE line",
                                                          os.path.basename(log_path)))
    return passed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="directory with the DLL and the tests")
    parser.add_argument("--dosdevices", required=True, help="the Wine prefix's dosdevices")
    parser.add_argument("--work", required=True, help="scratch directory")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()

    runs = [run for run in RUNS + NETWORK_RUNS if not args.cases or run[0] in args.cases]
    network = any(run in NETWORK_RUNS for run in runs)

    ports = {}
    server = None
    try:
        if network:
            for name in ("NET1", "NET2"):
                ports[name] = NetPort(name)
            server = Ser2net(args.work, ports)
        for name in PORTS:
            ports[name] = Port(name, args.work)
            link = os.path.join(args.dosdevices, name.lower())
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(ports[name].host_link, link)

        passed = failed = 0
        for label, program, argument in runs:
            start = time.monotonic()
            ok = run_case(label, program, argument, ports, args.build, args.work, server)
            print("%s %s (%.1f s)" % ("PASS" if ok else "FAIL", label, time.monotonic() - start),
                  flush=True)
            passed, failed = passed + ok, failed + (not ok)
        print("windows: %d passed, %d failed" % (passed, failed))
        return 0 if failed == 0 and passed > 0 else 1
    finally:
        if server is not None:
            server.close()
        for name, port in ports.items():
            port.close()
            link = os.path.join(args.dosdevices, name.lower())
            if name in PORTS and os.path.lexists(link):
                os.remove(link)


if __name__ == "__main__":
    sys.exit(main())
