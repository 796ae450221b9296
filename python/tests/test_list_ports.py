# SPDX-License-Identifier: MIT
"""zorvane.list_ports() against made-up sysfs trees and against the tool."""

from __future__ import annotations

import os
import stat
import subprocess
from pathlib import Path
from typing import List, Sequence, Tuple

import pytest

import zorvane
from zorvane import _list_ports

TOOL = os.environ.get("ZORVANE_TOOL")

USB = "sys/devices/pci0000:00/0000:00:14.0/usb1"
FTDI = f"{USB}/1-2"
ACM = f"{USB}/1-3"
PNP = "sys/devices/pnp0/00:01"
PCI_CARD = "sys/devices/pci0000:00/0000:00:1c.0/0000:05:00.0"


def make_tree(root: Path, files: Sequence[Tuple[str, str]],
              links: Sequence[Tuple[str, str]]) -> None:
    """Files with their content, and links; a link target is given from the
    root and made relative, as the kernel and udev make them, unless it
    starts with "/"."""
    for path, content in files:
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(content)
    for path, target in links:
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        if not target.startswith("/"):
            target = os.path.relpath(root / target, full.parent)
        os.symlink(target, full)


@pytest.fixture
def system(tmp_path: Path) -> Path:
    """USB adapters (FTDI with a serial number, CDC ACM without), 8250 ports
    on PNP (ttyS1 without a UART, ttyS10 without a node), a PCI card port
    whose device link leads nowhere known, and a virtual console."""
    files = [
        (f"{FTDI}/idVendor", "0403\n"), (f"{FTDI}/idProduct", "6001\n"),
        (f"{FTDI}/manufacturer", "FTDI\n"), (f"{FTDI}/product", "FT232R USB UART  \r\n"),
        (f"{FTDI}/serial", "A50285BI\n"),
        (f"{FTDI}/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev", "188:0\n"),
        (f"{ACM}/idVendor", "2341\n"), (f"{ACM}/idProduct", "0043\n"),
        (f"{ACM}/manufacturer", "Arduino (www.arduino.cc)\n"),
        (f"{ACM}/1-3:1.0/tty/ttyACM0/dev", "166:0\n"),
        (f"{PCI_CARD}/tty/ttyS4/type", "4\n"),
        ("sys/bus/usb-serial/drivers/ftdi_sio/.keep", ""),
        ("sys/bus/usb/drivers/cdc_acm/.keep", ""),
        ("sys/bus/pnp/drivers/serial/.keep", ""),
        ("sys/bus/pci/drivers/exar_serial/.keep", ""),
        ("sys/bus/serial-base/drivers/port/.keep", ""),
        ("sys/devices/virtual/tty/tty1/dev", "4:1\n"),
        ("dev/ttyUSB0", ""), ("dev/ttyACM0", ""), ("dev/ttyS0", ""), ("dev/ttyS2", ""),
        ("dev/ttyS4", ""), ("dev/tty1", ""),
    ]
    for n in (0, 1, 2, 10):
        files += [(f"{PNP}/00:01:0/00:01:0.{n}/tty/ttyS{n}/type", "0\n" if n == 1 else "4\n")]
    links = [
        ("sys/class/tty/ttyUSB0", f"{FTDI}/1-2:1.0/ttyUSB0/tty/ttyUSB0"),
        (f"{FTDI}/1-2:1.0/ttyUSB0/tty/ttyUSB0/device", f"{FTDI}/1-2:1.0/ttyUSB0"),
        (f"{FTDI}/1-2:1.0/ttyUSB0/driver", "sys/bus/usb-serial/drivers/ftdi_sio"),
        (f"{FTDI}/1-2:1.0/ttyUSB0/subsystem", "sys/bus/usb-serial"),
        ("sys/class/tty/ttyACM0", f"{ACM}/1-3:1.0/tty/ttyACM0"),
        (f"{ACM}/1-3:1.0/tty/ttyACM0/device", f"{ACM}/1-3:1.0"),
        (f"{ACM}/1-3:1.0/driver", "sys/bus/usb/drivers/cdc_acm"),
        (f"{ACM}/1-3:1.0/subsystem", "sys/bus/usb"),
        (f"{PNP}/driver", "sys/bus/pnp/drivers/serial"),
        (f"{PNP}/subsystem", "sys/bus/pnp"),
        ("sys/class/tty/ttyS4", f"{PCI_CARD}/tty/ttyS4"),
        (f"{PCI_CARD}/tty/ttyS4/device", PCI_CARD),
        (f"{PCI_CARD}/driver", "sys/bus/pci/drivers/exar_serial"),
        (f"{PCI_CARD}/subsystem", "sys/bus/pci"),
        ("sys/class/tty/tty1", "sys/devices/virtual/tty/tty1"),
        ("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "dev/ttyUSB0"),
        ("dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00", "/dev/ttyACM0"),
        ("dev/serial/by-id/usb-elsewhere", "/tmp/ttyUSB0"),
    ]
    for n in (0, 1, 2, 10):
        port = f"{PNP}/00:01:0/00:01:0.{n}"
        links += [
            (f"sys/class/tty/ttyS{n}", f"{port}/tty/ttyS{n}"),
            (f"{port}/tty/ttyS{n}/device", port),
            (f"{port}/driver", "sys/bus/serial-base/drivers/port"),
            (f"{port}/subsystem", "sys/bus/serial-base"),
        ]
    make_tree(tmp_path, files, links)
    return tmp_path


EXPECTED = {
    "/dev/ttyACM0": dict(
        name="ttyACM0", kind="USB adapter", driver="cdc_acm", vid=0x2341, pid=0x0043,
        manufacturer="Arduino (www.arduino.cc)", product=None, serial_number=None,
        stable_names=("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043-if00",), note="",
        description="USB adapter 2341:0043 Arduino (www.arduino.cc), driver cdc_acm",
        hwid="USB VID:PID=2341:0043"),
    "/dev/ttyS0": dict(kind="built-in port", driver="serial", vid=None, stable_names=(),
                       description="built-in port, driver serial", hwid="n/a", note=""),
    "/dev/ttyS2": dict(kind="built-in port", driver="serial", note=""),
    "/dev/ttyS4": dict(kind="PCI card", driver="exar_serial",
                       description="PCI card, driver exar_serial", hwid="n/a"),
    "/dev/ttyS10": dict(kind="built-in port", note="no device node /dev/ttyS10 on this system"),
    "/dev/ttyUSB0": dict(
        name="ttyUSB0", kind="USB adapter", driver="ftdi_sio", vid=0x0403, pid=0x6001,
        manufacturer="FTDI", product="FT232R USB UART", serial_number="A50285BI",
        stable_names=("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",),
        description="USB adapter 0403:6001 FTDI FT232R USB UART, serial number A50285BI, "
                    "driver ftdi_sio",
        hwid="USB VID:PID=0403:6001 SER=A50285BI"),
}


def tool_text(ports: List[zorvane.PortInfo]) -> str:
    """The ports as `zorvane list` prints them."""
    if not ports:
        return ("No serial ports found.\n"
                "To try the tool without hardware: zorvane demo, or zorvane sim.\n")
    lines = []
    for port in ports:
        lines.append(port.device)
        lines += ["    " + line for line in port.description.split("\n")]
        lines += ["    stable name: " + name for name in port.stable_names]
        if port.note:
            lines += ["    " + line for line in port.note.split("\n")]
    return "".join(line + "\n" for line in lines)


class TestMadeUpSystem:
    def test_ports_in_natural_order(self, system: Path) -> None:
        # ttyS1 has no UART (type 0) and tty1 is a virtual console.
        assert [p.device for p in zorvane.list_ports(system)] == list(EXPECTED)

    @pytest.mark.parametrize("device", list(EXPECTED))
    def test_fields(self, system: Path, device: str) -> None:
        (port,) = [p for p in zorvane.list_ports(system) if p.device == device]
        for field, value in EXPECTED[device].items():
            assert getattr(port, field) == value, field

    def test_entries_unpack_as_pyserial_port_entries(self, system: Path) -> None:
        port = zorvane.list_ports(system)[-1]
        device, description, hwid = port
        assert (device, description, hwid) == (port.device, port.description, port.hwid)
        assert str(port) == f"{port.device} - {port.description}"

    @pytest.mark.parametrize("tree", ["empty", "no-class-tty", "missing"])
    def test_no_ports(self, tmp_path: Path, tree: str) -> None:
        if tree == "empty":
            (tmp_path / "sys/class/tty").mkdir(parents=True)
        elif tree == "no-class-tty":
            (tmp_path / "sys").mkdir()
        root = tmp_path if tree != "missing" else tmp_path / "nothing-here"
        assert zorvane.list_ports(root) == []

    @pytest.mark.skipif(not TOOL, reason="ZORVANE_TOOL (set by ctest) names no tool")
    def test_as_the_tool_lists_them(self, system: Path) -> None:
        result = subprocess.run([TOOL, "list", "--root", str(system)], capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert tool_text(zorvane.list_ports(system)) == result.stdout


@pytest.mark.skipif(not TOOL, reason="ZORVANE_TOOL (set by ctest) names no tool")
def test_this_machine_as_the_tool_lists_it() -> None:
    result = subprocess.run([TOOL, "list"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert tool_text(zorvane.list_ports()) == result.stdout


@pytest.mark.parametrize("mode, gid_is_root, has_group, listed, advice", [
    (0o660, False, False, False, "Join the group dialout: sudo usermod -aG dialout $USER"),
    (0o660, False, False, True, "You are in group dialout, but this login does not have it"),
    (0o660, False, True, False, "Join the group dialout"),
    (0o600, False, False, False, "No group may open it"),
    (0o660, True, False, False, "No group may open it"),
])
def test_permission_advice(monkeypatch: pytest.MonkeyPatch, mode: int, gid_is_root: bool,
                           has_group: bool, listed: bool, advice: str) -> None:
    gid = 0 if gid_is_root else 4242
    monkeypatch.setattr(_list_ports, "_group_name",
                        lambda g: "root" if g == 0 else "dialout")
    monkeypatch.setattr(_list_ports, "_user_name", lambda u: "root")
    monkeypatch.setattr(os, "getegid", lambda: gid if has_group else 4343)
    monkeypatch.setattr(os, "getgroups", lambda: [])
    monkeypatch.setattr(_list_ports, "_user_listed_in_group", lambda g: listed)
    info = os.stat_result((stat.S_IFCHR | mode, 0, 0, 1, 0, gid, 0, 0, 0, 0))
    text = _list_ports._permission_advice("/dev/ttyUSB9", info)
    group = "root" if gid_is_root else "dialout"
    bits = "rw-rw----" if mode == 0o660 else "rw-------"
    assert text.startswith(f"permission denied (/dev/ttyUSB9 is c{bits}, owner root, "
                           f"group {group}).\n")
    assert advice in text
