#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the drivers test program inside a Debian kernel booted under QEMU.

The guest has two 16550A UARTs wired to each other as a null modem
(/dev/ttyS1 <-> /dev/ttyS2) and an emulated FTDI USB adapter (/dev/ttyUSB0,
driver ftdi_sio) whose far end is a PCI 16550 in the same guest. It sees the
host's root read-only over 9p and a writable run folder at /tmp/zrun, which
holds the copied test program and library, QEMU's register trace, and the
results. This script reads the trace as it grows and, when the guest asks,
answers with what last reached the UART registers and the adapter.

What is needed and not there is installed (qemu-system-x86, busybox-static,
kmod, with apt-get); the kernel package is downloaded, never installed, and
unpacked into the cache folder with the initramfs built from it. Anything
missing makes the run fail: it never skips.

The guest asks by writing a line to I/O port 0xE9 (isa-debugcon to a file
that this script watches): 'trace N' for the registers, 'unplug' and 'plug'
for the adapter, which the script carries out with QMP commands.

Exit status: 0 when the guest program ran to its end and every case passed;
1 otherwise (a failed case, a guest that did not finish in time, a missing
tool or kernel).
"""

import argparse
import ctypes
import fcntl
import gzip
import hashlib
import json
import lzma
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

# What the initramfs loads, in this order after their dependencies.
GUEST_MODULES = ["9p", "9pnet_virtio", "virtio_pci", "xhci-pci", "ftdi_sio"]
PACKAGES = ["qemu-system-x86", "busybox-static", "kmod"]
BUSYBOX = "/bin/busybox"

INIT_SCRIPT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /newroot
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do
  insmod "/lib/modules/$m" || echo "init: insmod $m failed"
done
opts=trans=virtio,version=9p2000.L,msize=262144
if ! mount -t 9p -o "$opts,ro" hostroot /newroot; then
  echo "init: no host root"; poweroff -f
fi
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mkdir -p /newroot/tmp/zrun
if mount -t 9p -o "$opts" zrun /newroot/tmp/zrun; then
  chroot /newroot /bin/sh /tmp/zrun/guest.sh >/newroot/tmp/zrun/guest.log 2>&1
  sync
else
  echo "init: no run folder"
fi
poweroff -f
"""

# Runs in the guest, chrooted into the host root, as root.
GUEST_SCRIPT = r"""#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LD_LIBRARY_PATH=/tmp/zrun/bin
export ZORVANE_DRIVERS_TRACE_ANSWER=/tmp/zrun/trace-answer
export HOME=/tmp
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s"
# The adapter and the UARTs are there once their drivers have probed.
for i in $(seq 200); do
  [ -e /dev/ttyUSB0 ] && [ -e /dev/ttyS2 ] && break
  sleep 0.1
done
ls -l /dev/ttyS1 /dev/ttyS2 /dev/ttyUSB0
{wine_setup}
/tmp/zrun/bin/{program} {arguments} --gtest_output=xml:/tmp/zrun/results.xml
echo $? >/tmp/zrun/status
{wine_end}
echo "guest: done after $(cut -d' ' -f1 /proc/uptime) s"
dmesg >/tmp/zrun/dmesg.txt
"""


# Wine in the guest: its environment, and its server started first, with
# its output to a file (it writes a stream of errors when a COM port's
# terminal goes away). The program and the DLL run from the guest's own
# tmpfs: Wine loaded the pages of a DLL on the 9p run folder past its
# transfer size (msize, 256 KB) as zeros.
WINE_SETUP = r"""export WINEPREFIX=/tmp/zrun/wine-prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p /tmp/zwine
cp /tmp/zrun/bin/wine_port_server.exe /tmp/zrun/bin/zorvane.dll /tmp/zwine/
export ZORVANE_DRIVERS_WINE_PROGRAM=/tmp/zwine/wine_port_server.exe
wineserver -f -p >/tmp/zrun/wineserver.log 2>&1 &
"""


def die_with_parent():
    """In the child before exec: killed when this script ends, however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def log(message):
    print(f"drivers: {message}", flush=True)


def fail(message):
    print(f"drivers: FAILED: {message}", flush=True)
    sys.exit(1)


# --- tools -------------------------------------------------------------------

def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True)
    return result.stdout == "install ok installed"


def apt_command():
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    return prefix + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q"]


def ensure_tools():
    if shutil.which("dpkg-query") and shutil.which("apt-get"):
        missing = [p for p in PACKAGES if not installed(p)]
        if missing:
            log(f"installing {' '.join(missing)}")
            subprocess.run(apt_command() + ["update"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            result = subprocess.run(apt_command() + ["install", "-y", "--no-install-recommends"]
                                    + missing, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                fail(f"could not install {' '.join(missing)}")
    for tool in ["qemu-system-x86_64", "depmod", "dpkg-deb"]:
        if not shutil.which(tool):
            fail(f"{tool} is missing (packages: {' '.join(PACKAGES)})")
    if not os.path.exists(BUSYBOX):
        fail(f"{BUSYBOX} is missing (package busybox-static)")


# --- the kernel ----------------------------------------------------------------

def kernel_package():
    """The versioned image package that linux-image-amd64 stands for."""
    def ask():
        result = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                                capture_output=True, text=True)
        for line in result.stdout.splitlines():
            words = line.split()
            if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-") \
                    and words[1][len("linux-image-"):][:1].isdigit():
                return words[1]
        return None
    name = ask()
    if name is None:
        subprocess.run(apt_command() + ["update"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        name = ask()
    return name


def module_load_order(root, version):
    """The guest modules and their dependencies, each after what it needs."""
    base = os.path.join(root, "lib", "modules", version)
    deps = {}
    with open(os.path.join(base, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        name = os.path.basename(path).split(".ko")[0]
        by_name[name.replace("-", "_")] = path
    order = []

    # Each module after everything it needs (each need has its own line).
    def add(path):
        if path in order:
            return
        for dep in reversed(deps.get(path, [])):
            add(dep)
        order.append(path)

    for name in GUEST_MODULES:
        path = by_name.get(name.replace("-", "_"))
        if path is None:
            fail(f"module {name} is not in kernel {version}")
        add(path)
    return [(p, os.path.join(base, p)) for p in order]


def prepare_kernel(cache):
    """Returns (vmlinuz, directory of the needed modules, version)."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package()
    if package is None:
        ready = sorted(d for d in os.listdir(cache)
                       if os.path.exists(os.path.join(cache, d, "ready")))
        if not ready:
            fail("no kernel package found for linux-image-amd64 and none cached")
        package = ready[-1]
        log(f"package index not reachable; using the cached {package}")
    folder = os.path.join(cache, package)
    if not os.path.exists(os.path.join(folder, "ready")):
        log(f"downloading {package} (not installed: unpacked into {folder})")
        shutil.rmtree(folder, ignore_errors=True)
        scratch = tempfile.mkdtemp(prefix="zorvane-kernel.", dir=cache)
        os.chmod(scratch, 0o777)  # apt's download user writes here too
        try:
            result = subprocess.run(["apt-get", "-q", "download", package], cwd=scratch,
                                    stdin=subprocess.DEVNULL)
            debs = [d for d in os.listdir(scratch) if d.endswith(".deb")]
            if result.returncode != 0 or not debs:
                fail(f"could not download {package}")
            unpacked = os.path.join(scratch, "root")
            subprocess.run(["dpkg-deb", "-x", os.path.join(scratch, debs[0]), unpacked], check=True)
            versions = os.listdir(os.path.join(unpacked, "lib", "modules"))
            version = versions[0]
            subprocess.run(["depmod", "-b", unpacked, version], check=True)
            os.makedirs(os.path.join(folder, "modules"))
            vmlinuz = os.path.join(unpacked, "boot", f"vmlinuz-{version}")
            shutil.copy(vmlinuz, os.path.join(folder, "vmlinuz"))
            order = []
            for relative, path in module_load_order(unpacked, version):
                name = os.path.basename(relative)
                data = open(path, "rb").read()
                if name.endswith(".xz"):
                    data, name = lzma.decompress(data), name[:-3]
                with open(os.path.join(folder, "modules", name), "wb") as out:
                    out.write(data)
                order.append(name)
            with open(os.path.join(folder, "modules.order"), "w") as f:
                f.write("\n".join(order) + "\n")
            with open(os.path.join(folder, "version"), "w") as f:
                f.write(version + "\n")
            open(os.path.join(folder, "ready"), "w").close()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    version = open(os.path.join(folder, "version")).read().strip()
    return os.path.join(folder, "vmlinuz"), folder, version


# --- the initramfs ---------------------------------------------------------------

class Cpio:
    """A newc archive, enough for an initramfs."""

    def __init__(self):
        self.parts = []
        self.inode = 1

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in [
            self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
            len(name_bytes), 0])
        self.inode += 1
        blob = header.encode() + name_bytes
        blob += b"\0" * (-len(blob) % 4)
        blob += data
        blob += b"\0" * (-len(blob) % 4)
        self.parts.append(blob)

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def char_device(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def prepare_initramfs(kernel_folder):
    order = open(os.path.join(kernel_folder, "modules.order")).read()
    busybox = open(BUSYBOX, "rb").read()
    key = hashlib.sha256(INIT_SCRIPT.encode() + order.encode() + busybox).hexdigest()[:16]
    path = os.path.join(kernel_folder, f"initramfs-{key}.cpio.gz")
    if os.path.exists(path):
        return path
    archive = Cpio()
    for d in ["bin", "dev", "proc", "sys", "newroot", "lib", "lib/modules"]:
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    archive.file("init", INIT_SCRIPT.encode(), 0o755)
    archive.file("bin/busybox", busybox, 0o755)
    archive.file("modules.order", order.encode())
    for name in order.split():
        archive.file(f"lib/modules/{name}",
                     open(os.path.join(kernel_folder, "modules", name), "rb").read())
    for old in os.listdir(kernel_folder):
        if old.startswith("initramfs-"):
            os.remove(os.path.join(kernel_folder, old))
    with open(path + ".tmp", "wb") as f:
        f.write(gzip.compress(archive.finish(), 6))
    os.replace(path + ".tmp", path)
    return path


# --- Wine ---------------------------------------------------------------------------

def prepare_wine(build, run):
    """The DLL, its command server built against it, and a fresh 32-bit prefix
    whose COM7 is the guest's /dev/ttyS1, all in the run folder."""
    dll = os.path.join(build, "zorvane.dll")
    implib = os.path.join(build, "libzorvane.dll.a")
    for path in (dll, implib):
        if not os.path.exists(path):
            fail(f"{path} is missing: build the DLL first (bash scripts/test-windows.sh)")
    for tool in ["i686-w64-mingw32-g++", "wine", "wineboot", "wineserver"]:
        if not shutil.which(tool):
            fail(f"{tool} is missing (packages g++-mingw-w64-i686, wine, wine32:i386)")
    here = os.path.dirname(os.path.abspath(__file__))
    include = os.path.join(os.path.dirname(os.path.dirname(here)), "include")
    bin_dir = os.path.join(run, "bin")
    shutil.copy(dll, bin_dir)
    subprocess.run(["i686-w64-mingw32-g++", "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror",
                    "-I", include, os.path.join(here, "wine_port_server.cpp"), implib,
                    "-static-libgcc", "-static-libstdc++", "-static",
                    "-o", os.path.join(bin_dir, "wine_port_server.exe")], check=True)
    prefix = os.path.join(run, "wine-prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    os.makedirs(prefix)
    started = time.monotonic()
    server_log = open(os.path.join(run, "wineserver-host.log"), "wb")
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdin=subprocess.DEVNULL,
                              stdout=server_log, stderr=server_log)
    try:
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL, "env": env}
        subprocess.run(["wineboot", "-i"], check=True, timeout=300, **quiet)
        subprocess.run(["wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM7",
                        "/t", "REG_SZ", "/d", "/dev/ttyS1", "/f"], check=True, timeout=120, **quiet)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    log(f"Wine prefix made in {time.monotonic() - started:.1f} s")


# --- QMP and the guest's requests -------------------------------------------------

class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self._read_reply()  # greeting
        self.command("qmp_capabilities")

    def _read_reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise OSError("QMP closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.file.write(json.dumps(request).encode() + b"\n")
        self.file.flush()
        return self._read_reply()


class RegisterTrace:
    """What QEMU's trace says the guest last wrote to the UARTs and asked of the
    adapter, read on from where it was left each time."""

    UART_BASES = (0x2F8, 0x3E8)

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.uarts = {base: {"raw_lcr": -1, "lcr": -1, "dll": -1, "dlm": -1, "divisor": -1,
                             "mcr": -1, "lcr_writes": 0, "divisor_writes": 0, "mcr_writes": 0,
                             "break_writes": 0}
                      for base in self.UART_BASES}
        self.adapter = {"baud": -1, "parity": "?", "data": -1, "stop": -1, "modem": -1,
                        "baud_requests": 0, "data_requests": 0, "modem_requests": 0,
                        "unsupported": 0, "flow": -1, "flow_requests": 0, "xon": -1, "xoff": -1,
                        "break_requests": 0, "break_on": 0}

    @staticmethod
    def number_after(line, key):
        at = line.find(key)
        if at < 0:
            return -1
        word = line[at + len(key):].split(None, 1)[0].rstrip(",")
        try:
            return int(word, 0)
        except ValueError:
            return -1

    def apply(self, line):
        if "memory_region_ops_write " in line:
            if "name 'serial'" not in line:
                return
            address = self.number_after(line, " addr ")
            value = self.number_after(line, " value ")
            for base, uart in self.uarts.items():
                if base <= address < base + 8:
                    break
            else:
                return
            register = address - base
            latch_open = uart["raw_lcr"] >= 0 and uart["raw_lcr"] & 0x80
            if register in (0, 1) and latch_open:
                uart["dll" if register == 0 else "dlm"] = value
                if uart["dll"] >= 0 and uart["dlm"] >= 0:
                    uart["divisor"] = uart["dll"] | uart["dlm"] << 8
                    uart["divisor_writes"] += 1
            elif register == 3:
                uart["raw_lcr"] = value
                if value & 0x80:
                    uart["dll"] = uart["dlm"] = -1  # a new divisor follows
                else:
                    uart["lcr"] = value
                    uart["lcr_writes"] += 1
                    if value & 0x40:  # set break
                        uart["break_writes"] += 1
            elif register == 4:
                uart["mcr"] = value
                uart["mcr_writes"] += 1
        elif "usb_serial_set_baud " in line:
            self.adapter["baud"] = self.number_after(line, " baud rate ")
            self.adapter["baud_requests"] += 1
        elif "usb_serial_set_data " in line:
            at = line.find(" parity ")
            if at >= 0:
                self.adapter["parity"] = line[at + 8:at + 9]
            self.adapter["data"] = self.number_after(line, " data bits ")
            self.adapter["stop"] = self.number_after(line, " stop bits ")
            self.adapter["data_requests"] += 1
        elif "usb_serial_handle_control " in line:
            # Vendor request 1: modem control, the mask in the high byte.
            # Request 4: the data format, with the break in bit 14.
            control = self.number_after(line, " got control ")
            value = self.number_after(line, " value ")
            if control == 0x4001:
                self.adapter["modem"] = value
                self.adapter["modem_requests"] += 1
            elif control == 0x4004 and value >= 0:
                self.adapter["break_on"] = 1 if value & 0x4000 else 0
                if value & 0x4000:
                    self.adapter["break_requests"] += 1
        elif "usb_serial_set_flow_control " in line:
            # ftdi_sio's handshake: 0 none, 1 RTS/CTS, 2 DTR/DSR, 4 XON/XOFF.
            self.adapter["flow"] = self.number_after(line, " flow control ")
            self.adapter["flow_requests"] += 1
        elif "usb_serial_set_xonxoff " in line:
            self.adapter["xon"] = self.number_after(line, " xon ")
            self.adapter["xoff"] = self.number_after(line, " xoff ")
        elif "usb_serial_unsupported_" in line:
            self.adapter["unsupported"] += 1

    def catch_up(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            if b"serial" in line:
                self.apply(line.decode(errors="replace"))

    def answer(self, sequence, path):
        self.catch_up()
        text = [f"seq {sequence}"]
        for base, u in self.uarts.items():
            text.append(f"uart {base:x} {u['lcr']} {u['divisor']} {u['mcr']} "
                        f"{u['lcr_writes']} {u['divisor_writes']} {u['mcr_writes']} "
                        f"{u['break_writes']}")
        a = self.adapter
        text.append(f"adapter {a['baud']} {a['parity']} {a['data']} {a['stop']} {a['modem']} "
                    f"{a['baud_requests']} {a['data_requests']} {a['modem_requests']} "
                    f"{a['unsupported']} {a['flow']} {a['flow_requests']} {a['xon']} {a['xoff']} "
                    f"{a['break_on']} {a['break_requests']}")
        with open(path + ".tmp", "w") as f:
            f.write("\n".join(text) + "\n")
        os.chmod(path + ".tmp", 0o644)
        os.replace(path + ".tmp", path)


class Relay:
    """Joins the adapter's line to its far end's. QEMU's adapter writes what
    the guest sends with a blocking write that stops the whole machine when the
    other side is full, and a 16550 takes bytes far slower than the adapter
    sends them: so this side takes everything at once and passes on what the
    far end takes, keeping at most LIMIT bytes and dropping the rest, as an
    overrun far UART would. LIMIT is what the far end takes in a few seconds
    at 115200 baud, so that what a write cut by an unplug left queued has
    drained before the replugged adapter's first exchange."""

    LIMIT = 64 << 10

    def __init__(self, adapter_path, peer_path, deadline):
        self.ends = [self._connect(adapter_path, deadline), self._connect(peer_path, deadline)]
        self.queued = [bytearray(), bytearray()]  # towards ends[0], ends[1]
        self.carried = [0, 0]  # bytes from ends[0], from ends[1]
        self.dropped = 0

    @staticmethod
    def _connect(path, deadline):
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                sock.setblocking(False)
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def run(self, stop):
        import select
        while not stop.is_set():
            writers = [self.ends[i] for i in (0, 1) if self.queued[i]]
            readable, writable, _ = select.select(self.ends, writers, [], 0.1)
            for i, end in enumerate(self.ends):
                if end in readable:
                    try:
                        data = end.recv(65536)
                    except BlockingIOError:
                        data = b""
                    except OSError:
                        return
                    if not data:
                        return  # QEMU closed the line
                    self.carried[i] += len(data)
                    other = self.queued[1 - i]
                    room = self.LIMIT - len(other)
                    other += data[:max(room, 0)]
                    self.dropped += max(len(data) - max(room, 0), 0)
                if end in writable and self.queued[i]:
                    try:
                        sent = end.send(self.queued[i])
                        del self.queued[i][:sent]
                    except BlockingIOError:
                        pass
                    except OSError:
                        return


def plug_adapter(qmp, device_id, patience=20):
    """device_add of a new adapter on the adapter's line. QEMU lets go of the
    line a while after the last adapter's device_del, later on a loaded host;
    until then device_add says it is in use, and is asked again."""
    deadline = time.monotonic() + patience
    while True:
        reply = qmp.command("device_add", driver="usb-serial", bus="xhci.0",
                            chardev="ftdichr", id=device_id)
        error = reply.get("error", {}).get("desc", "")
        if "in use" not in error or time.monotonic() > deadline:
            return reply
        time.sleep(0.1)


def serve_guest_requests(debugcon, qmp, trace, answer_path, stop, requests):
    """Acts on the lines the guest writes to port 0xE9: 'unplug', 'plug',
    'trace N' (answered in the run folder)."""
    adapter = 0
    pending = b""
    offset = 0
    while not stop.is_set():
        try:
            with open(debugcon, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        offset += len(chunk)
        pending += chunk
        if not chunk:
            # Keeps up with the trace between requests, so an answer is quick.
            trace.catch_up()
            time.sleep(0.005)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            request = line.decode(errors="replace").strip()
            if request.startswith("trace "):
                trace.answer(request.split()[1], answer_path)
                continue
            if request == "unplug":
                reply = qmp.command("device_del", id=f"ftdi{adapter}")
            elif request == "plug":
                adapter += 1
                reply = plug_adapter(qmp, f"ftdi{adapter}")
            else:
                reply = {"ignored": request}
            requests.append((request, reply))


# --- the run ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the in-guest test program")
    parser.add_argument("--library", required=True, help="libzorvane.so (its real file)")
    parser.add_argument("--work", required=True, help="folder for the run folder")
    parser.add_argument("--cache", help="folder for the kernel and initramfs (default WORK/cache)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds the guest may run")
    parser.add_argument("--wine-build", help="a Windows build (zorvane.dll): run its cases under Wine")
    parser.add_argument("program_arguments", nargs="*",
                        help="passed to the program (after --), e.g. --gtest_filter=...")
    options = parser.parse_args()

    started = time.monotonic()
    ensure_tools()
    work = os.path.abspath(options.work)
    cache = os.path.abspath(options.cache or os.path.join(work, "cache"))
    os.makedirs(cache, exist_ok=True)
    # Runs sharing the cache take turns preparing it.
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        vmlinuz, kernel_folder, version = prepare_kernel(cache)
        initramfs = prepare_initramfs(kernel_folder)
    log(f"kernel {version}, cache ready after {time.monotonic() - started:.1f} s")

    # The run folder: what the guest runs, and what it leaves. Reachable by
    # any guest user, wherever the checkout is.
    run = os.path.join(work, "run")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "bin"))
    program = os.path.basename(options.program)
    shutil.copy(options.program, os.path.join(run, "bin", program))
    library = os.path.realpath(options.library)
    shutil.copy(library, os.path.join(run, "bin", os.path.basename(library)))
    soname = subprocess.run(["objdump", "-p", library], capture_output=True, text=True).stdout
    for line in soname.splitlines():
        if line.split()[:1] == ["SONAME"]:
            link = os.path.join(run, "bin", line.split()[1])
            if not os.path.exists(link):
                os.symlink(os.path.basename(library), link)
    for root, dirs, files in os.walk(run):
        os.chmod(root, 0o755)
    os.chmod(os.path.join(run, "bin", program), 0o755)
    # The Linux cases, or with --wine-build the Windows DLL's under Wine.
    selection = ["--gtest_filter=*Wine*" if options.wine_build else "--gtest_filter=-*Wine*"]
    chosen = [a for a in options.program_arguments if a.startswith("--gtest_filter=")]
    if chosen and not options.wine_build and "-" not in chosen[-1]:
        # A filter of the caller's still leaves the Wine cases out.
        selection = [chosen[-1] + "-*Wine*"]
        options.program_arguments.remove(chosen[-1])
    wine_setup = wine_end = ""
    if options.wine_build:
        prepare_wine(os.path.abspath(options.wine_build), run)
        wine_setup = WINE_SETUP
        wine_end = "wineserver -k"
    arguments = " ".join("'" + a.replace("'", "'\\''") + "'"
                         for a in selection + options.program_arguments)
    with open(os.path.join(run, "guest.sh"), "w") as f:
        f.write(GUEST_SCRIPT.replace("{program}", program).replace("{arguments}", arguments)
                .replace("{wine_setup}", wine_setup).replace("{wine_end}", wine_end))

    # Sockets live in a short private folder: a socket path has a length limit.
    sockets = tempfile.mkdtemp(prefix="zorvane-qemu.")
    null_modem = os.path.join(sockets, "null-modem")
    adapter_line = os.path.join(sockets, "adapter")
    peer_line = os.path.join(sockets, "adapter-peer")
    qmp_path = os.path.join(sockets, "qmp")
    console = os.path.join(run, "console.log")
    debugcon = os.path.join(run, "requests.log")
    qemu = [
        "qemu-system-x86_64",
        "-machine", "pc,accel=tcg", "-cpu", "max,-smap", "-smp", "2", "-m", "1536",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", vmlinuz, "-initrd", initramfs,
        "-append", "console=ttyS0 quiet panic=-1 8250.nr_uarts=8",
        "-chardev", f"file,id=con,path={console}", "-serial", "chardev:con",
        # ttyS1 <-> ttyS2, like a null-modem cable.
        "-chardev", f"socket,id=nmA,path={null_modem},server=on,wait=off", "-serial", "chardev:nmA",
        "-chardev", f"socket,id=nmB,path={null_modem}", "-serial", "chardev:nmB",
        # The adapter, its far end a PCI 16550 in the same guest, the two
        # joined through this script (Relay).
        "-chardev", f"socket,id=fpeer,path={peer_line},server=on,wait=off",
        "-device", "pci-serial,chardev=fpeer",
        "-chardev", f"socket,id=ftdichr,path={adapter_line},server=on,wait=off",
        "-device", "qemu-xhci,id=xhci",
        "-device", "usb-serial,id=ftdi0,bus=xhci.0,chardev=ftdichr",
        "-chardev", f"file,id=dbg,path={debugcon}", "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
        "-virtfs", f"local,path={run},mount_tag=zrun,security_model=none",
        "-D", os.path.join(run, "trace.log"),
        "-trace", "enable=memory_region_ops_write", "-trace", "enable=usb_serial_*",
    ]
    log("booting the guest (QEMU, TCG)")
    boot = time.monotonic()
    qemu_log = open(os.path.join(run, "qemu.log"), "wb")
    process = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=qemu_log,
                               preexec_fn=die_with_parent)
    # A run that is stopped (ctest's time limit) takes the guest with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    stop = threading.Event()
    requests = []
    watcher = None
    relay = None
    finished = False
    try:
        try:
            qmp = Qmp(qmp_path, time.monotonic() + 30)
        except OSError as error:
            process.kill()
            fail(f"QEMU did not start ({error}); see {run}/qemu.log")
        relay = Relay(adapter_line, peer_line, time.monotonic() + 30)
        relay_thread = threading.Thread(target=relay.run, args=(stop,), daemon=True)
        relay_thread.start()
        trace = RegisterTrace(os.path.join(run, "trace.log"))
        watcher = threading.Thread(target=serve_guest_requests,
                                   args=(debugcon, qmp, trace, os.path.join(run, "trace-answer"),
                                         stop, requests), daemon=True)
        watcher.start()
        try:
            process.wait(timeout=options.timeout)
            finished = True
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        stop.set()
        if watcher:
            watcher.join(timeout=5)
        shutil.rmtree(sockets, ignore_errors=True)
    elapsed = time.monotonic() - boot

    output = ""
    if os.path.exists(os.path.join(run, "guest.log")):
        output = open(os.path.join(run, "guest.log"), errors="replace").read()
    sys.stdout.write(output)
    if relay is not None:
        log(f"adapter line: {relay.carried[0]} bytes from the adapter, {relay.carried[1]} to it, "
            f"{relay.dropped} dropped as the far end was full")
    for request, reply in requests:
        if "error" in reply:
            print(f"drivers: QMP {request}: {reply['error']}")
    status_path = os.path.join(run, "status")
    status = open(status_path).read().strip() if os.path.exists(status_path) else None
    if not finished:
        tail = open(console, errors="replace").read()[-3000:] if os.path.exists(console) else ""
        print(tail)
        fail(f"the guest did not finish within {options.timeout:.0f} s (killed); files in {run}")
    if status is None:
        tail = open(console, errors="replace").read()[-3000:] if os.path.exists(console) else ""
        print(tail)
        fail(f"the guest program did not run to its end; files in {run}")
    log(f"guest ran {elapsed:.1f} s, program exit status {status}")
    if status != "0":
        fail(f"cases failed in the guest; files in {run}")
    # The prefix is large and made afresh for every run.
    shutil.rmtree(os.path.join(run, "wine-prefix"), ignore_errors=True)
    print("drivers: ok")


if __name__ == "__main__":
    main()
