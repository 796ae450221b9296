#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Windows archive, reproducibly: the same files give the same bytes.

Every entry lies under one top folder, in sorted order, with a fixed time
stamp and mode, so the archive depends on the files' contents alone, never on
when or where it was built.

  make_zip.py OUTPUT TOP [--file SOURCE DEST]... [--glob DIR PATTERN DEST]...

--file puts SOURCE in the archive as TOP/DEST. --glob puts every file of DIR
matching PATTERN (no subfolders; several patterns joined by "|") under
TOP/DEST: taken when the archive is made, so files added to DIR later need no
new configure.
"""

import argparse
import fnmatch
import os
import sys
import zipfile

# The earliest time a zip entry can carry; SOURCE_DATE_EPOCH overrides it.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
FILE_MODE = 0o644
DIR_MODE = 0o755


def entry_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return FIXED_TIME
    import time
    stamp = time.gmtime(int(epoch))[:6]
    return max(stamp, FIXED_TIME)


def collect(args):
    """Returns {archive name: source path} for every file asked for."""
    entries = {}

    def add(source, dest):
        name = f"{args.top}/{dest}"
        if name in entries:
            sys.exit(f"make_zip: {name} given twice ({entries[name]}, {source})")
        if not os.path.isfile(source):
            sys.exit(f"make_zip: no file {source}")
        entries[name] = source

    for source, dest in args.file or []:
        add(source, dest)
    for directory, pattern, dest in args.glob or []:
        matched = sorted(n for n in os.listdir(directory)
                         if any(fnmatch.fnmatch(n, p) for p in pattern.split("|"))
                         and os.path.isfile(os.path.join(directory, n)))
        if not matched:
            sys.exit(f"make_zip: nothing matches {pattern} in {directory}")
        for n in matched:
            add(os.path.join(directory, n), f"{dest}/{n}")
    return entries


def folders(names):
    """Every folder the entries lie in, each once, parents first."""
    seen = set()
    for name in names:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            seen.add("/".join(parts[:i]) + "/")
    return sorted(seen)


def info(name, mode, when):
    zi = zipfile.ZipInfo(name, date_time=when)
    zi.create_system = 3  # Unix, so that the modes below are what unzip sets
    zi.external_attr = mode << 16
    if name.endswith("/"):
        zi.external_attr |= 0x10  # the DOS folder flag
    else:
        zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("top")
    parser.add_argument("--file", nargs=2, action="append", metavar=("SOURCE", "DEST"))
    parser.add_argument("--glob", nargs=3, action="append", metavar=("DIR", "PATTERN", "DEST"))
    args = parser.parse_args()

    entries = collect(args)
    when = entry_time()
    partial = args.output + ".partial"
    with zipfile.ZipFile(partial, "w", compresslevel=9) as archive:
        for folder in folders(entries):
            archive.writestr(info(folder, 0o040000 | DIR_MODE, when), b"")
        for name in sorted(entries):
            with open(entries[name], "rb") as f:
                data = f.read()
            archive.writestr(info(name, 0o100000 | FILE_MODE, when), data)
    os.replace(partial, args.output)
    print(f"{os.path.basename(args.output)}: {len(entries)} files")


if __name__ == "__main__":
    main()
