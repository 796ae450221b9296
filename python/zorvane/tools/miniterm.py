# SPDX-License-Identifier: MIT
"""A small terminal on a serial port, typed as pyserial users type theirs.

``python -m zorvane.tools.miniterm [--parity N|E|O|M|S] [--rtscts] [--xonxoff]
[--eol CR|LF|CRLF] [-q] [--exit-char N] PORT [BAUDRATE]``

What comes from the port goes to standard output as it came; what is typed
goes to the port, the line ending as --eol says. On a terminal the keys go
out one by one and Ctrl+] ends it; from a pipe, lines go out as they come and
the end of the input ends it (after what came within a second).
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from typing import List, Optional

from .. import Port, SerialException, serial_for_url

EOL = {"CR": b"\r", "LF": b"\n", "CRLF": b"\r\n"}


def _reader(port: Port, out, stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            data = port.read(max(1, port.in_waiting))
        except SerialException as exc:
            if not stop.is_set():
                sys.stderr.write(f"\n--- {exc} ---\n")
                stop.set()
            return
        if data:
            out.write(data)
            out.flush()


def _translate(data: bytes, eol: bytes) -> bytes:
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", eol)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zorvane.tools.miniterm",
                                     description="Miniterm - a simple terminal program "
                                                 "for the serial port.")
    parser.add_argument("port", help="serial port name (or rfc2217:// / socket:// URL)")
    parser.add_argument("baudrate", nargs="?", type=int, default=9600,
                        help="set baud rate, default: %(default)s")
    parser.add_argument("--parity", choices=["N", "E", "O", "S", "M"], type=str.upper,
                        default="N", help="set parity, one of {N E O S M}, default: N")
    parser.add_argument("--rtscts", action="store_true", help="enable RTS/CTS flow control")
    parser.add_argument("--xonxoff", action="store_true", help="enable software flow control")
    parser.add_argument("--eol", choices=sorted(EOL), type=str.upper, default="CRLF",
                        help="end of line mode, default: %(default)s")
    parser.add_argument("--exit-char", type=int, default=0x1D,
                        help="Unicode code of the special character that is used to exit "
                             "the application, default: %(default)s")
    parser.add_argument("-q", "--quiet", action="store_true", help="suppress non-error messages")
    args = parser.parse_args(argv)

    try:
        port = serial_for_url(args.port, args.baudrate, parity=args.parity,
                              rtscts=args.rtscts, xonxoff=args.xonxoff, timeout=0.2)
    except SerialException as exc:
        sys.stderr.write(f"could not open port {args.port!r}: {exc}\n")
        return 1
    if not args.quiet:
        sys.stderr.write(f"--- Miniterm on {port.port}  {port.baudrate},{port.bytesize},"
                         f"{port.parity.letter},{port.stopbits} ---\n"
                         f"--- Quit: Ctrl+] ---\n")
    stop = threading.Event()
    out = sys.stdout.buffer
    reader = threading.Thread(target=_reader, args=(port, out, stop), daemon=True)
    reader.start()
    eol = EOL[args.eol]
    stdin = sys.stdin.fileno()
    saved = None
    if os.isatty(stdin):
        import termios
        import tty
        saved = termios.tcgetattr(stdin)
        tty.setraw(stdin)
        # Keys raw, output processed as before: a device's bare LF then
        # starts a new line at the left, as on pyserial's terminal.
        mode = termios.tcgetattr(stdin)
        mode[1] = saved[1]
        termios.tcsetattr(stdin, termios.TCSANOW, mode)
    try:
        while not stop.is_set():
            data = os.read(stdin, 1 if saved is not None else 4096)
            if not data:
                stop.wait(1.0)  # what the device answers to the last line
                break
            if saved is not None and data[0] == args.exit_char:
                break
            port.write(_translate(data, eol))
    except KeyboardInterrupt:
        pass
    finally:
        if saved is not None:
            import termios
            termios.tcsetattr(stdin, termios.TCSADRAIN, saved)
        stop.set()
        reader.join(2.0)
        port.close()
    if not args.quiet:
        sys.stderr.write("\n--- exit ---\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
