# SPDX-License-Identifier: MIT
"""The serial ports of this machine, as ``zorvane list`` shows them.

Linux only: every entry of /sys/class/tty with a ``device`` link is a port
on real (or emulated) hardware; virtual consoles, pseudo-terminals and the
console alias have none. Legacy ttyS slots without a UART are left out.
"""

from __future__ import annotations

import grp
import os
import pwd
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Tuple, Union


@dataclass(frozen=True)
class PortInfo:
    """One serial port. Iterating gives ``(device, description, hwid)``, as
    pyserial's port list entries do."""

    #: The name to open: ``/dev/ttyUSB0``.
    device: str
    #: The device's own name: ``ttyUSB0``.
    name: str
    #: ``"USB adapter"``, ``"PCI card"`` or ``"built-in port"``.
    kind: str
    #: The system's driver nearest to the port (``ftdi_sio``, ``serial``), or "".
    driver: str = ""
    #: USB vendor and product id, for USB adapters.
    vid: Optional[int] = None
    pid: Optional[int] = None
    manufacturer: Optional[str] = None
    product: Optional[str] = None
    serial_number: Optional[str] = None
    #: Names under /dev/serial/by-id that stay the same in another socket.
    stable_names: Tuple[str, ...] = ()
    #: Why this user cannot open it (and what to do), or that its node is
    #: missing; "" when there is nothing to say.
    note: str = ""
    #: The summary line ``zorvane list`` prints under the device.
    description: str = field(default="", compare=False)

    @property
    def hwid(self) -> str:
        """``USB VID:PID=0403:6001 SER=A50285BI`` for USB adapters, as
        pyserial writes it; ``n/a`` for other ports."""
        if self.vid is None or self.pid is None:
            return "n/a"
        text = f"USB VID:PID={self.vid:04X}:{self.pid:04X}"
        return text + (f" SER={self.serial_number}" if self.serial_number else "")

    def __iter__(self) -> Iterator[str]:
        return iter((self.device, self.description, self.hwid))

    def __str__(self) -> str:
        return f"{self.device} - {self.description}"


def _read_attribute(path: str) -> str:
    """The first line of a sysfs attribute, without trailing spaces; ""."""
    try:
        with open(path, "rb") as attribute:
            line = attribute.readline()
    except OSError:
        return ""
    text = line.decode("utf-8", "replace").rstrip("\n")
    return text.rstrip(" \r")


def _link_name(path: str) -> str:
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return ""


def _stable_names(root: str) -> Dict[str, List[str]]:
    """Device name (ttyUSB0) -> its /dev/serial/by-id links."""
    names: Dict[str, List[str]] = {}
    by_id = os.path.join(root, "dev/serial/by-id")
    dev_dir = os.path.normpath(os.path.join(root, "dev"))
    try:
        entries = os.listdir(by_id)
    except OSError:
        return names
    for entry in entries:
        link = os.path.join(by_id, entry)
        try:
            target = os.readlink(link)
        except OSError:
            continue
        if os.path.isabs(target):
            resolved = os.path.normpath(os.path.join(root, target.lstrip("/")))
        else:
            resolved = os.path.normpath(os.path.join(by_id, target))
        if os.path.dirname(resolved) != dev_dir:
            continue
        names.setdefault(os.path.basename(resolved), []).append("/dev/serial/by-id/" + entry)
    for links in names.values():
        links.sort()
    return names


def _describe_hardware(sys_root: str, device: str) -> dict:
    """From the port's device up through its parents: the driver nearest to
    the port (skipping the serial core's own "port" devices), the USB device
    above it, and whether it sits on a PCI card."""
    found: dict = {"driver": ""}
    on_pci = usb = False
    bound = sys_root + "/"
    directory = device
    while directory.startswith(bound):
        subsystem = _link_name(os.path.join(directory, "subsystem"))
        if not found["driver"] and subsystem != "serial-base":
            found["driver"] = _link_name(os.path.join(directory, "driver"))
        if subsystem == "pci":
            on_pci = True
        if not usb and os.path.exists(os.path.join(directory, "idVendor")):
            usb = True
            for key, attribute in (("vid", "idVendor"), ("pid", "idProduct"),
                                   ("manufacturer", "manufacturer"), ("product", "product"),
                                   ("serial_number", "serial")):
                found[key] = _read_attribute(os.path.join(directory, attribute))
        parent = os.path.dirname(directory)
        if parent == directory:
            break
        directory = parent
    found["kind"] = "USB adapter" if usb else "PCI card" if on_pci else "built-in port"
    return found


def _summary(kind: str, driver: str, usb: Optional[dict]) -> str:
    text = kind
    if usb is not None:
        text += f" {usb['vid']}:{usb['pid']}"
        for part in (usb["manufacturer"], usb["product"]):
            if part:
                text += " " + part
        if usb["serial_number"]:
            text += ", serial number " + usb["serial_number"]
    if driver:
        text += (", driver " if text else "driver ") + driver
    return text


def _mode_text(mode: int) -> str:
    text = "c" if stat.S_ISCHR(mode) else "d" if stat.S_ISDIR(mode) else "-"
    for bit in range(8, -1, -1):
        text += "rwx"[(8 - bit) % 3] if mode & (1 << bit) else "-"
    return text


def _group_name(gid: int) -> str:
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def _user_name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _user_listed_in_group(gid: int) -> bool:
    """Whether the user database lists this user in the group: it does right
    after ``usermod -aG``, before the user logs in again."""
    try:
        user = pwd.getpwuid(os.getuid())
    except KeyError:
        return False
    if user.pw_gid == gid:
        return True
    try:
        return user.pw_name in grp.getgrgid(gid).gr_mem
    except KeyError:
        return False


def _permission_advice(path: str, info: os.stat_result) -> str:
    group = _group_name(info.st_gid)
    where = (f"{path} is {_mode_text(info.st_mode)}, owner {_user_name(info.st_uid)}, "
             f"group {group}")
    mode = info.st_mode
    if mode & stat.S_IRGRP and mode & stat.S_IWGRP and info.st_gid != 0:
        has_group = os.getegid() == info.st_gid or info.st_gid in os.getgroups()
        if not has_group and _user_listed_in_group(info.st_gid):
            return (f"permission denied ({where}).\nYou are in group {group}, but this login "
                    "does not have it yet: log out and in again (or start a shell with it: "
                    f"newgrp {group}).")
        return (f"permission denied ({where}).\nJoin the group {group}: sudo usermod -aG "
                f"{group} $USER, then log out and in again.")
    return (f"permission denied ({where}).\nNo group may open it: run as root, or give the "
            'device a group with a udev rule (GROUP="dialout", MODE="0660").')


def _explain_no_access(path: str) -> str:
    if os.access(path, os.R_OK | os.W_OK):
        return ""
    try:
        info = os.stat(path)
    except OSError:
        return ""
    return _permission_advice(path, info)


def _sort_key(path: str) -> Tuple[str, int, str]:
    """ttyS10 after ttyS2: the name's letters, then its number."""
    match = re.search(r"[0-9]*$", path)
    assert match is not None
    digits = match.group()
    return path[:match.start()], int(digits[:9]) if digits else 0, path


def list_ports(root: Union[str, "os.PathLike[str]", None] = None) -> List[PortInfo]:
    """This machine's serial ports, in a natural order (ttyS2 before ttyS10).

    ``root`` stands for "/": the ports of the system image mounted there
    (its ``root/sys`` and ``root/dev``), as ``zorvane list --root``. Ports
    whose device node is missing are listed with a note saying so; on this
    system itself, a port this user may not open has a note on what to do.
    An empty list when there is no port (or no /sys/class/tty).
    """
    root_text = os.path.realpath(os.fspath(root) if root is not None else "/")
    sys_root = os.path.join(root_text, "sys")
    stable = _stable_names(root_text)
    tty_dir = os.path.join(sys_root, "class/tty")
    try:
        entries = os.listdir(tty_dir)
    except OSError:
        return []

    ports: List[PortInfo] = []
    for name in entries:
        entry = os.path.join(tty_dir, name)
        device_link = os.path.join(entry, "device")
        if not os.path.islink(device_link):
            continue
        # The 8250 driver keeps slots for legacy ports that have no UART:
        # their type is 0 ("unknown") and they cannot be opened.
        if name.startswith("ttyS") and _read_attribute(os.path.join(entry, "type")) == "0":
            continue
        path = "/dev/" + name
        device = os.path.realpath(device_link)
        hardware = (_describe_hardware(sys_root, device) if os.path.exists(device)
                    else {"driver": "", "kind": "built-in port"})
        usb = hardware if "vid" in hardware else None
        if not os.path.exists(os.path.join(root_text, "dev", name)):
            note = f"no device node {path} on this system"
        elif root_text == "/":
            note = _explain_no_access(path)
        else:
            note = ""

        def number(text: Optional[str]) -> Optional[int]:
            try:
                return int(text, 16) if text else None
            except ValueError:
                return None

        ports.append(PortInfo(
            device=path, name=name, kind=hardware["kind"], driver=hardware["driver"],
            vid=number(usb["vid"]) if usb else None, pid=number(usb["pid"]) if usb else None,
            manufacturer=(usb["manufacturer"] or None) if usb else None,
            product=(usb["product"] or None) if usb else None,
            serial_number=(usb["serial_number"] or None) if usb else None,
            stable_names=tuple(stable.get(name, ())), note=note,
            description=_summary(hardware["kind"], hardware["driver"], usb)))
    ports.sort(key=lambda port: _sort_key(port.device))
    return ports
