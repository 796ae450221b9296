#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the contenders against one device and prints the Markdown table.

Every contender runs as a fresh process per round, in an order that rotates
from round to round, against the same device process; the device is reset
between runs. Figures are pooled over the rounds: medians and p99, and each
as a ratio to `raw` from the same run.

With --network the same device sits behind a real ser2net (one
telnet(rfc2217) and one raw tcp accepter on 127.0.0.1, chardelay off), and
the contenders open rfc2217:// and socket:// URLs; latency rounds only,
ratios to `raw-tcp`, a plain TCP client.

With --cpus N the device, every contender and ser2net run under
`taskset -c` on the first N CPUs this driver may use.

Beside the one-port rounds, a second device serves --ports pseudo-terminals,
each on its own thread: the contenders that can open several ports do
command/reply on all of them at once, one thread per port (multi), and keep
them all open and idle (idlemany). Open and close back to back (cycle) and a
random binary stream (rxbin, every byte value, checked exactly) run on the
one-port device. --sections picks the kinds of rounds.
"""
import argparse
import json
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


class Device:
    def __init__(self, program, pin, ports=None):
        argv = [program] + ([str(ports)] if ports else [])
        self.process = subprocess.Popen(pin + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.slave = self.process.stdout.readline().strip()
        if not self.slave.startswith("/dev/"):
            raise RuntimeError("the device did not start")

    def reset(self):
        self.process.stdin.write("reset\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "ok":
            raise RuntimeError("the device did not answer the reset")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether 127.0.0.1:port is in LISTEN state (read from /proc, so no connection opens the device)."""
    wanted = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            return any(line.split()[1] == wanted and line.split()[3] == "0A" for line in list(table)[1:])
    except OSError:
        return False


class Ser2net:
    """A real ser2net in front of the device's pseudo-terminal: one telnet(rfc2217) and one raw tcp
    accepter, both with chardelay off, one connection at a time."""

    def __init__(self, device, pin):
        self.directory = tempfile.TemporaryDirectory(prefix="zbench-ser2net-")
        self.rfc2217_port = free_port()
        self.socket_port = free_port()
        config = os.path.join(self.directory.name, "ser2net.yaml")
        with open(config, "w") as yaml:
            yaml.write("%YAML 1.1\n---\n")
            for name, accepter, port in (("rfc", "telnet(rfc2217),tcp", self.rfc2217_port),
                                         ("raw", "tcp", self.socket_port)):
                yaml.write("connection: &%s\n"
                           "  accepter: %s,127.0.0.1,%d\n"
                           "  connector: serialdev,%s,115200n81,local\n"
                           "  options:\n"
                           "    chardelay: false\n"
                           "    max-connections: 1\n"
                           "    kickolduser: false\n" % (name, accepter, port, device.slave))
        self.process = subprocess.Popen(
            pin + ["ser2net", "-n", "-d", "-u", "-c", config, "-P", os.path.join(self.directory.name, "pid")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        while not (listening(self.rfc2217_port) and listening(self.socket_port)):
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.02)
        self.version = ""
        try:
            self.version = subprocess.run(["ser2net", "-v"], capture_output=True, text=True).stdout.split()[-1]
        except (OSError, IndexError):
            pass

    def wait_released(self, device, limit=3.0):
        """Waits until ser2net holds the pseudo-terminal no more: it closes the device some time after the
        client's close, and both accepters share the device, so the next contender would find it busy."""
        deadline = time.time() + limit
        fds = "/proc/%d/fd" % self.process.pid
        while time.time() < deadline:
            try:
                held = any(os.readlink(os.path.join(fds, fd)) == device.slave for fd in os.listdir(fds))
            except OSError:
                held = False
            if not held:
                return
            time.sleep(0.005)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.directory.cleanup()


def alias_names():
    """The /dev/ttyN names with a sysfs entry, for libserialport's look-up, highest first."""
    candidates = []
    for name in os.listdir("/sys/class/tty"):
        if name.startswith("tty") and name[3:].isdigit() and os.path.exists("/dev/" + name):
            candidates.append(int(name[3:]))
    return ["/dev/tty%d" % n for n in sorted(candidates, reverse=True)]


# The kinds of rounds of the one-port device, and those of the device with
# many ports.
SINGLE_KINDS = ("latency", "idle", "rx", "cycle", "rxbin")
MANY_KINDS = ("multi", "idlemany")
BASIC_MODES = {"latency", "idle", "rx"}
HARNESS_MODES = BASIC_MODES | {"cycle", "rxbin"}
MANY_MODES = HARNESS_MODES | {"multi", "idlemany"}


class Contender:
    def __init__(self, name, command, note="", modes=HARNESS_MODES, argv_for=None):
        self.name = name
        self.command = command  # "{mode}" and "{port}" are filled in; the mode's arguments follow
        self.note = note
        self.modes = set(modes)
        self.argv_for = argv_for  # (mode, port, args) -> argv, where {port} is not enough

    def argv(self, mode, port, args):
        if self.argv_for:
            return self.argv_for(mode, port, args)
        return [part.replace("{mode}", mode).replace("{port}", port) for part in self.command] + args


def contenders(build, wanted, before=None):
    found = []

    def program(name):
        path = os.path.join(build, name)
        return path if os.access(path, os.X_OK) else None

    if program("zorvane_bench_raw"):
        found.append(Contender("raw", [program("zorvane_bench_raw"), "{mode}", "{port}"], modes=MANY_MODES))
    if program("zorvane_bench_zorvane"):
        # Not the random stream: the twelve calls end a read at a 'G' or a NUL.
        found.append(Contender("zorvane", [program("zorvane_bench_zorvane"), "{mode}", "{port}"],
                               "WriteRS232 + ReadRS232 (terminator; count for 256 B and rx)",
                               modes=BASIC_MODES | {"cycle"}))
    if program("zorvane_bench_zorvane_port"):
        found.append(Contender("zorvane-port", [program("zorvane_bench_zorvane_port"), "{mode}", "{port}"],
                               "port objects: zorvane_write + zorvane_read_until '\\n' (counted zorvane_read "
                               "for 256 B and the streams), one port object per port", modes=MANY_MODES))
    if before:
        earlier = os.path.join(before, "zorvane_bench_zorvane")
        if os.access(earlier, os.X_OK):
            found.append(Contender("zorvane-before", [earlier, "{mode}", "{port}"],
                                   "the zorvane contender of another build (--before), side by side",
                                   modes=BASIC_MODES | {"cycle"}))
        else:
            log("bench: no zorvane_bench_zorvane in %s: --before left out" % before)
        earlier_port = os.path.join(before, "zorvane_bench_zorvane_port")
        if os.access(earlier_port, os.X_OK):
            found.append(Contender("zorvane-port-before", [earlier_port, "{mode}", "{port}"],
                                   "the zorvane-port contender of another build (--before), side by side",
                                   modes=MANY_MODES))
    if program("zorvane_bench_zorvane_poll"):
        found.append(Contender("zorvane-poll", [program("zorvane_bench_zorvane_poll"), "{mode}", "{port}"],
                               "WriteRS232 + a loop of ReadSerial", modes=BASIC_MODES))
    python = "/usr/bin/python3"
    if subprocess.run([python, "-c", "import serial"], capture_output=True).returncode == 0:
        found.append(Contender("pyserial", [python, os.path.join(HERE, "contender_pyserial.py"), "{mode}",
                                            "{port}"], "write + read_until / read(n); multi: a thread per port "
                                                        "in one process", modes=BASIC_MODES | {"multi"}))
    else:
        log("bench: no pyserial (python3-serial) for /usr/bin/python3: left out")
    if program("zorvane_bench_asio"):
        found.append(Contender("asio", [program("zorvane_bench_asio"), "{mode}", "{port}"],
                               "write + read_until / read"))
    shim = os.path.join(build, "libzorvane_bench_modem_shim.so")
    aliases = alias_names()
    if program("zorvane_bench_libserialport") and os.path.exists(shim):
        if os.geteuid() != 0 or not shutil.which("unshare") or not aliases:
            log("bench: libserialport needs root, unshare and a /dev/ttyN name: left out")
        else:
            # libserialport looks the name up in sysfs: each pseudo-terminal
            # is bind-mounted over a /dev/ttyN name in a private mount
            # namespace, and the contender opens those names.
            script = ('preload="$0"; while [ "$1" != "--" ]; do mount --bind "$1" "$2" || exit 1; shift 2; done; '
                      'shift; exec env LD_PRELOAD="$preload" "$@"')
            lsp = program("zorvane_bench_libserialport")

            def libserialport_argv(mode, port, args):
                ports = port.split(",")
                if len(ports) > len(aliases):
                    raise RuntimeError("libserialport: %d ports, %d /dev/ttyN names" % (len(ports), len(aliases)))
                names = aliases[:len(ports)]
                mounts = [part for pair in zip(ports, names) for part in pair]
                return (["unshare", "-m", "--", "sh", "-c", script, shim] + mounts
                        + ["--", lsp, mode, ",".join(names)] + args)

            found.append(Contender("libserialport", [], "sp_blocking_write + sp_blocking_read_next / "
                                   "sp_blocking_read", modes=MANY_MODES, argv_for=libserialport_argv))
    if wanted:
        names = wanted.split(",")
        found = [c for c in found if c.name in names or c.name in ("raw", "zorvane-before", "zorvane-port-before")]
    return found


def network_contenders(build, server, wanted):
    rfc2217 = "rfc2217://127.0.0.1:%d" % server.rfc2217_port
    raw = "socket://127.0.0.1:%d" % server.socket_port
    found = []
    tcp = os.path.join(build, "zorvane_bench_tcp")
    if os.access(tcp, os.X_OK):
        found.append(Contender("raw-tcp", [tcp, "{mode}", raw],
                               "connect, TCP_NODELAY, send + recv to the newline (TCP_QUICKACK after each recv)"))
    zorvane = os.path.join(build, "zorvane_bench_zorvane")
    if os.access(zorvane, os.X_OK):
        note = "OpenRS232 on the URL, WriteRS232 + ReadRS232 (terminator; count for 256 B)"
        found.append(Contender("zorvane-rfc2217", [zorvane, "{mode}", rfc2217], note))
        found.append(Contender("zorvane-socket", [zorvane, "{mode}", raw], note))
    python = "/usr/bin/python3"
    if subprocess.run([python, "-c", "import serial"], capture_output=True).returncode == 0:
        script = os.path.join(HERE, "contender_pyserial.py")
        found.append(Contender("pyserial-rfc2217", [python, script, "{mode}", rfc2217 + "?ign_set_control"],
                               "serial_for_url(\"rfc2217://...?ign_set_control\"), write + read_until"))
        found.append(Contender("pyserial-socket", [python, script, "{mode}", raw],
                               "serial_for_url(\"socket://...\"), write + read_until"))
    else:
        log("bench: no pyserial (python3-serial) for /usr/bin/python3: left out")
    if wanted:
        names = wanted.split(",")
        found = [c for c in found if c.name in names or c.name == "raw-tcp"]
    return found


def run_one(device, contender, mode, args, timeout, pin):
    device.reset()
    try:
        argv = pin + contender.argv(mode, device.slave, [str(a) for a in args])
    except RuntimeError as error:
        return {"failed": str(error)}
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"failed": "timed out after %d s" % timeout}
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        return {"failed": "exit %d: %s" % (done.returncode, done.stderr.strip()[-300:])}
    return json.loads(lines[-1])


def quantile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    position = q * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def machine_line():
    model = "unknown CPU"
    guest = False
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    guest = "hypervisor" in line.split()
                    break
    except OSError:
        pass
    distro = ""
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "%s%s, %d cores, Linux %s%s" % (model, " (virtual machine)" if guest else "",
                                           os.cpu_count() or 0, platform.release(),
                                           ", " + distro if distro else "")


def cpu_list(count):
    """The first `count` CPUs of this process's affinity, as taskset -c takes them; None without a limit."""
    if count is None:
        return None
    allowed = sorted(os.sched_getaffinity(0))
    if not 1 <= count <= len(allowed):
        raise RuntimeError("--cpus takes 1 to %d here (the CPUs this process may use)" % len(allowed))
    if not shutil.which("taskset"):
        raise RuntimeError("--cpus needs taskset (Debian package util-linux)")
    return ",".join(str(cpu) for cpu in allowed[:count])


def cpu_limit_text(options, what):
    if not options.cpu_list:
        return ""
    return " %s limited to %d CPU%s (`taskset -c %s`)." % (what, options.cpus, "" if options.cpus == 1 else "s",
                                                          options.cpu_list)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="directory with the bench programs")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ZBENCH_ROUNDS", "20")),
                        help="latency rounds (env ZBENCH_ROUNDS; default 20)")
    parser.add_argument("--idle-rounds", type=int, default=int(os.environ.get("ZBENCH_IDLE_ROUNDS", "2")))
    parser.add_argument("--rx-rounds", type=int, default=int(os.environ.get("ZBENCH_RX_ROUNDS", "2")))
    parser.add_argument("--short", type=int, default=1000, help="9-byte round trips per process")
    parser.add_argument("--long", type=int, default=300, help="256-byte round trips per process")
    parser.add_argument("--cycles", type=int, default=3, help="idle open/close cycles per process")
    parser.add_argument("--idle-ms", type=int, default=5000)
    parser.add_argument("--rx-bytes", type=int, default=3600000, help="paced stream length")
    parser.add_argument("--rx-rate", type=int, default=1200000, help="paced stream rate, bytes/s")
    parser.add_argument("--burst-bytes", type=int, default=16000000, help="unpaced stream length")
    parser.add_argument("--chunk", type=int, default=1024, help="bytes per counted read")
    parser.add_argument("--only", default="", help="comma-separated contender names")
    parser.add_argument("--sections", default=",".join(SINGLE_KINDS + MANY_KINDS),
                        help="the kinds of rounds to run (default: all of %s)" % ",".join(SINGLE_KINDS + MANY_KINDS))
    parser.add_argument("--ports", type=int, default=32, help="pseudo-terminals of the many-port device")
    parser.add_argument("--multi-rounds", type=int, default=int(os.environ.get("ZBENCH_MULTI_ROUNDS", "6")))
    parser.add_argument("--multi-trips", type=int, default=300, help="9-byte round trips per port and process")
    parser.add_argument("--idle-many-rounds", type=int, default=2)
    parser.add_argument("--cycle-rounds", type=int, default=4)
    parser.add_argument("--cycle-count", type=int, default=100, help="open/close pairs per process")
    parser.add_argument("--bin-rounds", type=int, default=int(os.environ.get("ZBENCH_BIN_ROUNDS", "10")))
    parser.add_argument("--bin-bytes", type=int, default=1000000, help="random binary stream length")
    parser.add_argument("--json", help="write every raw result here as well")
    parser.add_argument("--network", action="store_true",
                        help="the network table instead: the device behind ser2net (rfc2217:// and socket://), "
                             "latency rounds only, ratios to raw-tcp")
    parser.add_argument("--before", help="the bench directory of another build of the library, whose zorvane "
                                         "contender runs beside this one as zorvane-before")
    parser.add_argument("--cpus", type=int, help="run the device, the contenders and ser2net on the first N CPUs "
                                                 "of this process's affinity (taskset -c)")
    options = parser.parse_args()
    try:
        options.cpu_list = cpu_list(options.cpus)
    except RuntimeError as error:
        log("bench: %s" % error)
        return 1
    # The command prefix of the device, every contender and ser2net.
    options.pin = ["taskset", "-c", options.cpu_list] if options.cpu_list else []
    if options.network:
        return network_main(options)
    pin = options.pin

    cast = contenders(options.build, options.only, options.before)
    if not cast or cast[0].name != "raw":
        log("bench: the raw contender is needed (build the bench first)")
        return 1
    sections = set(options.sections.split(","))
    device = Device(os.path.join(options.build, "zorvane_bench_device"), pin)
    log("bench: device on %s; contenders: %s" % (device.slave, ", ".join(c.name for c in cast)))
    results = {c.name: {kind: [] for kind in ("latency", "idle", "rx", "burst", "cycle", "rxbin", "multi",
                                              "idlemany", "failed")} for c in cast}
    started = time.time()

    def record(contender, kind, result):
        if "failed" in result:
            results[contender.name]["failed"].append("%s: %s" % (kind, result["failed"]))
            log("bench: %s %s failed: %s" % (contender.name, kind, result["failed"]))
        else:
            results[contender.name][kind].append(result)

    def rotated(round_index, mode):
        able = [c for c in cast if mode in c.modes]
        shift = round_index % len(able) if able else 0
        return able[shift:] + able[:shift]

    def rounds(mode, count, args, timeout, on, kind=None):
        if mode not in sections:
            return
        for r in range(count):
            log("bench: %s round %d/%d (%.0f s)" % (kind or mode, r + 1, count, time.time() - started))
            for contender in rotated(r, mode):
                record(contender, kind or mode, run_one(on, contender, mode, args, timeout, pin))

    try:
        rounds("latency", options.rounds, [options.short, options.long, options.cycles], 120, device)
        rounds("idle", options.idle_rounds, [options.idle_ms], options.idle_ms / 1000 + 60, device)
        if "rx" in sections:
            for r in range(options.rx_rounds):
                log("bench: receive round %d/%d (%.0f s)" % (r + 1, options.rx_rounds, time.time() - started))
                for contender in rotated(r, "rx"):
                    record(contender, "rx", run_one(device, contender, "rx",
                                                    [options.rx_bytes, options.rx_rate, options.chunk], 120, pin))
                    record(contender, "burst", run_one(device, contender, "rx",
                                                       [options.burst_bytes, 0, options.chunk], 120, pin))
        rounds("cycle", options.cycle_rounds, [options.cycle_count], 120, device)
        # A new seed every round and contender, the same for all contenders of a round.
        if "rxbin" in sections:
            for r in range(options.bin_rounds):
                log("bench: rxbin round %d/%d (%.0f s)" % (r + 1, options.bin_rounds, time.time() - started))
                for contender in rotated(r, "rxbin"):
                    record(contender, "rxbin", run_one(device, contender, "rxbin",
                                                       [options.bin_bytes, 1000 + r, options.chunk], 60, pin))
    finally:
        device.stop()
    if sections & set(MANY_KINDS):
        many = Device(os.path.join(options.build, "zorvane_bench_device"), pin, options.ports)
        log("bench: %d-port device on %s ... (%.0f s)" % (options.ports, many.slave.split(",")[0],
                                                         time.time() - started))
        try:
            rounds("multi", options.multi_rounds, [options.multi_trips], 180, many)
            rounds("idlemany", options.idle_many_rounds, [options.idle_ms], options.idle_ms / 1000 + 60, many)
        finally:
            many.stop()
    log("bench: done in %.0f s" % (time.time() - started))

    if options.json:
        with open(options.json, "w") as out:
            json.dump(results, out)
    print(report(cast, results, options))
    return 0


def network_main(options):
    if not shutil.which("ser2net"):
        log("bench: --network needs ser2net (Debian package ser2net)")
        return 1
    pin = options.pin
    device = Device(os.path.join(options.build, "zorvane_bench_device"), pin)
    try:
        server = Ser2net(device, pin)
    except RuntimeError as error:
        device.stop()
        log("bench: %s" % error)
        return 1
    cast = network_contenders(options.build, server, options.only)
    if not cast or cast[0].name != "raw-tcp":
        server.stop()
        device.stop()
        log("bench: the raw-tcp contender is needed (build the bench first)")
        return 1
    log("bench: device on %s behind ser2net %s (rfc2217 port %d, raw port %d); contenders: %s" % (
        device.slave, server.version, server.rfc2217_port, server.socket_port, ", ".join(c.name for c in cast)))
    results = {c.name: {"latency": [], "idle": [], "rx": [], "burst": [], "failed": []} for c in cast}
    started = time.time()
    try:
        for r in range(options.rounds):
            log("bench: network latency round %d/%d (%.0f s)" % (r + 1, options.rounds, time.time() - started))
            shift = r % len(cast)
            for contender in cast[shift:] + cast[:shift]:
                server.wait_released(device)
                result = run_one(device, contender, "latency", [options.short, options.long, options.cycles], 120,
                                 pin)
                if "failed" in result:
                    results[contender.name]["failed"].append("latency: %s" % result["failed"])
                    log("bench: %s failed: %s" % (contender.name, result["failed"]))
                else:
                    results[contender.name]["latency"].append(result)
    finally:
        server.stop()
        device.stop()
    log("bench: done in %.0f s" % (time.time() - started))
    if options.json:
        with open(options.json, "w") as out:
            json.dump(results, out)
    print(network_report(cast, results, options, server.version))
    return 0


def network_report(cast, results, options, version):
    s = summarize(results)
    base = s["raw-tcp"]
    out = []
    out.append("Machine: %s." % machine_line())
    out.append("Run: the device's pseudo-terminal behind ser2net %s on 127.0.0.1 (`chardelay: false`; one "
               "telnet(rfc2217) and one raw tcp accepter); %d rounds (%d x 9-byte and %d x 256-byte round "
               "trips, %d opens per process); contenders interleaved in rotating order, a fresh process each.%s"
               % (version or "(version unknown)", options.rounds, options.short, options.long, options.cycles + 1,
                  cpu_limit_text(options, "Device, contenders and ser2net")))
    out.append("")
    out.append("Ratios to `raw-tcp` from the same run: median (p99). Lower is better. Open: to the "
               "acknowledged line format for rfc2217://, to the connection for socket:// and raw-tcp "
               "(so the open ratios are large by construction; see the absolute figures).")
    out.append("")

    def ratio_row(c):
        f = s[c.name]
        return ([c.name, pair_ratio(f, base, "rt_short_us"), pair_ratio(f, base, "rt_long_us")]
                + trip_cost_ratios(f, base)
                + [pair_ratio(f, base, key) for key in ("first_open_us", "open_us", "close_traffic_us")])

    out.extend(table(["contender", "round trip 9 B", "round trip 256 B"] + TRIP_COST_RATIO_HEADER
                     + ["first open", "every open", "close, after traffic"], [ratio_row(c) for c in cast]))
    out.append("")
    out.append("Absolute figures: round trips in µs, open and close in ms, median (p99); first open: the "
               "process's first, on a device ser2net had released; every open: all %d of each process, the "
               "later ones right after a close (ser2net may still hold the device then); samples: 9-byte "
               "round trips pooled; errors: wrong or missing replies. %s" % (options.cycles + 1, TRIP_COST_TEXT))
    out.append("")

    def absolute_row(c):
        f = s[c.name]
        return ([c.name, pair(f, "rt_short_us"), pair(f, "rt_long_us")] + trip_costs(f)
                + [pair(f, key, 2, 1e3) for key in ("first_open_us", "open_us", "close_traffic_us")]
                + ["%d" % f["samples"], "%d" % f["errors"]])

    out.extend(table(["contender", "round trip 9 B µs", "round trip 256 B µs"] + TRIP_COST_HEADER
                     + ["first open ms", "every open ms", "close, after traffic ms", "samples", "errors"],
                     [absolute_row(c) for c in cast]))
    out.append("")
    out.extend(footnotes(cast, s))
    return "\n".join(out)


def summarize(results):
    """Per contender: figure -> (median, p99) or a single value."""
    summary = {}
    for name, runs in results.items():
        pooled = {}
        for run in runs["latency"]:
            for key in ("rt_short_us", "rt_long_us", "open_us", "close_idle_us", "close_traffic_us"):
                pooled.setdefault(key, []).extend(run[key])
        figures = {key: (quantile(v, 0.5), quantile(v, 0.99)) for key, v in pooled.items()}
        firsts = [run["open_us"][0] for run in runs["latency"] if run["open_us"]]
        if firsts:
            figures["first_open_us"] = (quantile(firsts, 0.5), quantile(firsts, 0.99))
        figures["errors"] = sum(run["errors"] for run in runs["latency"]) + sum(
            run["errors"] for run in runs.get("multi", []))
        figures["samples"] = len(pooled.get("rt_short_us", []))
        rss = [run["maxrss_kb"] / 1024 for run in runs["latency"]]
        figures["rss_mb"] = quantile(rss, 0.5)
        # One figure per process: CPU and context switches per trip pool as
        # the median over the rounds, the slowest trip as the slowest of all.
        for key in ("cpu_short_us", "cpu_long_us", "csw_short"):
            figures[key] = quantile([run[key] for run in runs["latency"] if key in run], 0.5)
        slowest = [run["rt_short_max_us"] for run in runs["latency"] if "rt_short_max_us" in run]
        figures["rt_short_max_us"] = max(slowest) if slowest else None
        if runs["idle"]:
            figures["idle_cpu_ms"] = quantile([run["cpu_ms"] for run in runs["idle"]], 0.5)
            figures["idle_csw"] = quantile([run["vcsw"] + run["ivcsw"] for run in runs["idle"]], 0.5)
        for kind in ("rx", "burst"):
            if runs[kind]:
                figures[kind + "_mbps"] = quantile([run["mbps"] for run in runs[kind]], 0.5)
                figures[kind + "_lost"] = max(run["lost"] + run["corrupt"] for run in runs[kind])
                figures[kind + "_gaps"] = max(run["gaps"] for run in runs[kind])
                figures[kind + "_empty"] = max(run.get("empty_reads", 0) for run in runs[kind])
                figures[kind + "_wait"] = max(run.get("longest_wait_ms", 0) for run in runs[kind])
        cycles = [v for run in runs.get("cycle", []) for v in run["pair_us"]]
        if cycles:
            figures["cycle_us"] = (quantile(cycles, 0.5), quantile(cycles, 0.99))
        multi = runs.get("multi", [])
        if multi:
            trips = [v for run in multi for v in run["rt_multi_us"]]
            figures["rt_multi_us"] = (quantile(trips, 0.5), quantile(trips, 0.99))
            figures["multi_samples"] = len(trips)
            figures["multi_ports"] = multi[0]["ports"]
            figures["multi_errors"] = sum(run["errors"] for run in multi)
            figures["rt_multi_max_us"] = max(run["rt_multi_max_us"] for run in multi)
            for key in ("cpu_multi_us", "csw_multi"):
                figures[key] = quantile([run[key] for run in multi], 0.5)
        idle_many = runs.get("idlemany", [])
        if idle_many:
            figures["idlemany_ports"] = idle_many[0]["ports"]
            figures["idlemany_threads"] = idle_many[0]["threads"]
            for key in ("csw", "thread_csw", "cpu_ms"):
                figures["idlemany_" + key] = quantile([run[key] for run in idle_many], 0.5)
            figures["idlemany_thread_csw_max"] = max(run["thread_csw"] for run in idle_many)
        rxbin = runs.get("rxbin", [])
        if rxbin:
            rates = [run["mbps"] for run in rxbin]
            figures["rxbin_mbps"] = quantile(rates, 0.5)
            figures["rxbin_min_mbps"] = min(rates)
            figures["rxbin_bad"] = max(run["lost"] + run["differ"] for run in rxbin)
            figures["rxbin_rounds"] = len(rxbin)
        figures["failed"] = runs["failed"]
        summary[name] = figures
    return summary


def fmt(value, digits=0):
    if value is None:
        return "—"
    return ("%%.%df" % digits) % value


def ratio(value, base, invert=False):
    if value is None or base is None or base == 0 or value == 0 and invert:
        return "—"
    return "%.2f" % ((base / value) if invert else (value / base))


def pair(f, key, digits=1, scale=1.0):
    """A (median, p99) figure as "median (p99)", divided by `scale`."""
    if key not in f:
        return "—"
    return "%s (%s)" % (fmt(f[key][0] / scale, digits), fmt(f[key][1] / scale, digits))


def pair_ratio(f, base, key):
    """A (median, p99) figure over the base contender's: "median ratio (p99 ratio)"."""
    if key not in f or key not in base:
        return "—"
    return "%s (%s)" % (ratio(f[key][0], base[key][0]), ratio(f[key][1], base[key][1]))


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out.extend("| " + " | ".join(row) + " |" for row in rows)
    return out


# The cost of a round trip beyond its time, in the ratio and the absolute
# tables of both reports.
TRIP_COST_RATIO_HEADER = ["CPU/trip 9 B", "CPU/trip 256 B"]
TRIP_COST_HEADER = ["CPU/trip 9 B µs", "CPU/trip 256 B µs", "ctx sw/trip 9 B", "slowest 9 B trip ms"]
TRIP_COST_TEXT = ("CPU/trip: user + system CPU time of the whole process (all threads) over the measured "
                  "round trips, per trip, median over the rounds; ctx sw/trip: its voluntary + involuntary "
                  "context switches per 9-byte trip (thread hand-offs show here); slowest 9 B trip: the longest "
                  "single 9-byte trip of all rounds, failed ones included (a read that waited out its 1 s limit "
                  "shows as 1000 ms or more; such a trip is an error even when the reply came).")


def trip_cost_ratios(f, base):
    return [ratio(f.get(key), base.get(key)) for key in ("cpu_short_us", "cpu_long_us")]


def trip_costs(f):
    slowest = f.get("rt_short_max_us")
    return [fmt(f.get("cpu_short_us"), 1), fmt(f.get("cpu_long_us"), 1), fmt(f.get("csw_short"), 2),
            fmt(slowest / 1e3 if slowest is not None else None, 2)]


def footnotes(cast, s):
    out = ["- `%s`: %s." % (c.name, c.note) for c in cast if c.note]
    out.extend("- %s failed: %s" % (c.name, failure) for c in cast for failure in s[c.name]["failed"])
    return out


def report(cast, results, options):
    s = summarize(results)
    raw = s["raw"]
    out = []
    out.append("Machine: %s." % machine_line())
    out.append("Run: %d latency rounds (%d x 9-byte and %d x 256-byte round trips per process), "
               "%d idle, %d receive; contenders interleaved in rotating order, a fresh process each.%s"
               % (options.rounds, options.short, options.long, options.idle_rounds, options.rx_rounds,
                  cpu_limit_text(options, "Device and contenders")))
    out.append("")
    out.append("Ratios to `raw` from the same run: median (p99). Lower is better; for receive "
               "throughput the ratio is raw's time over the contender's, so also lower is better.")
    out.append("")

    def ratio_row(c):
        f = s[c.name]
        return ([c.name, pair_ratio(f, raw, "rt_short_us"), pair_ratio(f, raw, "rt_long_us")]
                + trip_cost_ratios(f, raw)
                + [pair_ratio(f, raw, key) for key in ("open_us", "close_idle_us", "close_traffic_us")]
                + [ratio(f.get("idle_cpu_ms"), raw.get("idle_cpu_ms")), ratio(f.get("idle_csw"), raw.get("idle_csw")),
                   ratio(f.get("burst_mbps"), raw.get("burst_mbps"), invert=True),
                   ratio(f.get("rss_mb"), raw.get("rss_mb"))])

    out.extend(table(["contender", "round trip 9 B", "round trip 256 B"] + TRIP_COST_RATIO_HEADER
                     + ["open", "close, idle", "close, after traffic", "idle CPU", "idle ctx sw", "receive, unpaced",
                        "peak RSS"], [ratio_row(c) for c in cast]))
    out.append("")
    out.append("Absolute figures: times in µs, median (p99); idle: a read waiting %.0f s on a quiet port, "
               "CPU ms and context switches of the whole process; receive: %.1f MB at %.2f MB/s "
               "(paced like a serial line) and %.0f MB unpaced, counted reads of %d bytes: MB/s median; "
               "the worst round's lost bytes, the places they went missing and the reads that "
               "ended early without text; the longest time between two delivering reads (the "
               "scheduling stalls a reader must ride out). Peak RSS: VmHWM of the contender's "
               "process; errors: wrong or missing replies. %s" % (options.idle_ms / 1000, options.rx_bytes / 1e6,
                                                                  options.rx_rate / 1e6, options.burst_bytes / 1e6,
                                                                  options.chunk, TRIP_COST_TEXT))
    out.append("")

    def lost(f, kind):
        if kind + "_lost" not in f:
            return "—"
        return "%d (%d, %d)" % (f[kind + "_lost"], f[kind + "_gaps"], f[kind + "_empty"])

    def absolute_row(c):
        f = s[c.name]
        return ([c.name, pair(f, "rt_short_us"), pair(f, "rt_long_us")] + trip_costs(f)
                + [pair(f, key) for key in ("open_us", "close_idle_us", "close_traffic_us")]
                + [fmt(f.get("idle_cpu_ms"), 2), fmt(f.get("idle_csw")), fmt(f.get("rx_mbps"), 3), lost(f, "rx"),
                   fmt(f.get("rx_wait"), 1), fmt(f.get("burst_mbps"), 1), lost(f, "burst"), fmt(f.get("rss_mb"), 1),
                   "%d" % f["errors"]])

    out.extend(table(["contender", "round trip 9 B", "round trip 256 B"] + TRIP_COST_HEADER
                     + ["open", "close, idle", "close, after traffic", "idle CPU ms", "idle ctx sw",
                        "receive paced MB/s", "lost (gaps, empty reads)", "longest wait ms", "receive unpaced MB/s",
                        "lost (gaps, empty reads)", "peak RSS MB", "errors"], [absolute_row(c) for c in cast]))
    out.append("")
    out.extend(many_ports_report(cast, s, options))
    out.extend(footnotes(cast, s))
    return "\n".join(out)


def many_ports_report(cast, s, options):
    """The tables of the many-port rounds, open/close pairs and the random stream, for the contenders that ran
    any of them."""
    keys = ("rt_multi_us", "idlemany_csw", "cycle_us", "rxbin_mbps")
    shown = [c for c in cast if any(key in s[c.name] for key in keys)]
    if not shown:
        return []
    raw = s["raw"]
    out = []
    out.append("Many ports, open/close, random stream. Ratios to `raw` from the same run: median (p99); "
               "%d ports, each on its own thread and its own device end (the device serves each on a thread "
               "of its own), %d x 9-byte round trips per port and process after a warm-up, %d rounds; "
               "\"32 ports / 1 port\": a contender's median trip with all ports busy over its own median "
               "one-port 9-byte trip above; open + close: %d pairs back to back per process, %d rounds; random "
               "stream: %.1f MB unpaced, counted reads of %d bytes, every byte compared, %d rounds, its rate "
               "over raw's (higher is better)." % (
                   options.ports, options.multi_trips, options.multi_rounds, options.cycle_count,
                   options.cycle_rounds, options.bin_bytes / 1e6, options.chunk, options.bin_rounds))
    out.append("")

    def own(f):
        if "rt_multi_us" not in f or "rt_short_us" not in f:
            return "—"
        return ratio(f["rt_multi_us"][0], f["rt_short_us"][0])

    def ratio_row(c):
        f = s[c.name]
        return [c.name, pair_ratio(f, raw, "rt_multi_us"), ratio(f.get("cpu_multi_us"), raw.get("cpu_multi_us")),
                own(f), pair_ratio(f, raw, "cycle_us"),
                ratio(f.get("rxbin_mbps"), raw.get("rxbin_mbps"))]

    out.extend(table(["contender", "%d ports: round trip 9 B" % options.ports, "%d ports: CPU/trip" % options.ports,
                      "%d ports / 1 port" % options.ports, "open + close", "random stream rate"],
                     [ratio_row(c) for c in shown]))
    out.append("")
    out.append("Absolute figures: µs, median (p99); CPU/trip: user + system CPU of the whole process over the "
               "measured trips of all ports, per trip; ctx sw/trip: the process's context switches per trip; idle: "
               "%d ports open, nothing on the lines, %.0f s: context switches of the whole process (the main "
               "thread's sleep is one) and of its other threads, and its CPU ms; random stream: MB/s median "
               "(slowest round), the worst round's bytes lost or wrong." % (options.ports, options.idle_ms / 1000))
    out.append("")

    def absolute_row(c):
        f = s[c.name]
        idle = "—"
        if "idlemany_csw" in f:
            idle = "%s / %s (%d threads), %s ms" % (fmt(f["idlemany_csw"]), fmt(f["idlemany_thread_csw"]),
                                                    f["idlemany_threads"], fmt(f["idlemany_cpu_ms"], 2))
        rate = "—"
        if "rxbin_mbps" in f:
            rate = "%s (%s)" % (fmt(f["rxbin_mbps"], 1), fmt(f["rxbin_min_mbps"], 1))
        slowest = f.get("rt_multi_max_us")
        return [c.name, pair(f, "rt_multi_us"), pair(f, "rt_short_us"), fmt(f.get("cpu_multi_us"), 1),
                fmt(f.get("csw_multi"), 2), fmt(slowest / 1e3 if slowest is not None else None, 2),
                "%d" % f.get("multi_errors", 0), idle, pair(f, "cycle_us"), rate,
                "%d" % f["rxbin_bad"] if "rxbin_bad" in f else "—"]

    out.extend(table(["contender", "%d ports: trip 9 B" % options.ports, "1 port: trip 9 B",
                      "%d ports: CPU/trip µs" % options.ports, "ctx sw/trip", "slowest trip ms", "errors",
                      "idle: ctx sw process / other threads, CPU", "open + close", "random stream MB/s",
                      "lost or wrong"], [absolute_row(c) for c in shown]))
    out.append("")
    return out


if __name__ == "__main__":
    sys.exit(main())
