# SPDX-License-Identifier: MIT
"""The serial ports of this machine, as pyserial's list_ports prints them.

``python -m zorvane.tools.list_ports [-v] [-q] [-n N] [regexp]``
"""

from __future__ import annotations

import argparse
import dataclasses
import re
import sys
from typing import Iterator, List, Optional

from .._list_ports import PortInfo, list_ports


def comports(include_links: bool = False) -> List[PortInfo]:
    """The ports ``zorvane list`` shows (pyserial's ``comports``). With
    ``include_links`` the /dev/serial/by-id names come too, each as an entry
    of its own whose device is that name."""
    ports = list_ports()
    if not include_links:
        return ports
    linked: List[PortInfo] = []
    for port in ports:
        linked.append(port)
        for stable in port.stable_names:
            linked.append(dataclasses.replace(port, device=stable))
    return linked


def grep(regexp: str, include_links: bool = False) -> Iterator[PortInfo]:
    """The ports whose device, description or hardware id matches."""
    pattern = re.compile(regexp, re.IGNORECASE)
    for port in comports(include_links):
        if any(pattern.search(text) for text in port):
            yield port


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvane.tools.list_ports",
                                     description="Serial port enumeration")
    parser.add_argument("regexp", nargs="?", help="only show ports that match this regex")
    parser.add_argument("-v", "--verbose", action="store_true", help="show more messages")
    parser.add_argument("-q", "--quiet", action="store_true", help="suppress all messages")
    parser.add_argument("-n", type=int, help="only output the N-th entry")
    parser.add_argument("-s", "--include-links", action="store_true",
                        help="include entries that are symlinks to real devices")
    args = parser.parse_args(argv)

    found = sorted(grep(args.regexp, args.include_links) if args.regexp
                   else comports(args.include_links), key=lambda p: p.device)
    hits = 0
    for n, port in enumerate(found, 1):
        if args.n is None or args.n == n:
            sys.stdout.write(f"{port.device:20}\n")
            if args.verbose:
                sys.stdout.write(f"    desc: {port.description}\n")
                sys.stdout.write(f"    hwid: {port.hwid}\n")
        hits += 1
    if not args.quiet:
        sys.stderr.write(f"{hits} ports found\n" if hits else "no ports found\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
