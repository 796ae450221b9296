# SPDX-License-Identifier: MIT
"""Where the binding finds the shared library."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import zorvane
from zorvane import LIBRARY_VARIABLE, locate_library


@pytest.mark.parametrize("bundled, setting, recorded, expected", [
    # ZORVANE_LIBRARY first, then beside the package, the recorded
    # directories, the system.
    (["libzorvane.so.0", "libzorvane.so"], "set.so", ["rec"], "set.so"),
    (["libzorvane.so.0", "libzorvane.so"], None, ["rec"], "pkg/libzorvane.so"),
    (["libzorvane.so.0.1.0", "libzorvane.so.0"], None, [], "pkg/libzorvane.so.0"),
    ([], None, ["empty", "rec"], "rec/libzorvane.so.0"),
    ([], None, ["empty", "missing-dir"], zorvane._library.SYSTEM_NAME),
    ([], "set.so", [], "set.so"),
    ([], None, [], zorvane._library.SYSTEM_NAME),
    ([], "missing.so", ["rec"], zorvane.LibraryNotFoundError),
    (["libzorvane.so"], "missing.so", [], zorvane.LibraryNotFoundError),
])
def test_lookup_order(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                      bundled: list, setting, recorded: list, expected) -> None:
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    package = tmp_path / "pkg"
    package.mkdir()
    for name in bundled:
        (package / name).touch()
    (tmp_path / "set.so").touch()
    (tmp_path / "empty").mkdir()
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "libzorvane.so").touch()
    (tmp_path / "rec" / "libzorvane.so.0").touch()
    environ = {LIBRARY_VARIABLE: str(tmp_path / setting)} if setting else {}
    directories = [str(tmp_path / d) for d in recorded]
    if isinstance(expected, type):
        with pytest.raises(expected):
            locate_library(package, environ, directories)
    else:
        system = expected == zorvane._library.SYSTEM_NAME
        assert locate_library(package, environ, directories) == (
            expected if system else str(tmp_path / expected))


def test_the_system_library_is_asked_for_last(tmp_path: Path,
                                              monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: f"lib{name}.so.7")
    assert locate_library(tmp_path, {}, []) == "libzorvane.so.7"


def test_library_next_to_the_package_is_loaded_first(tmp_path: Path) -> None:
    package = tmp_path / "zorvane"
    shutil.copytree(Path(zorvane.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(zorvane.library_path(), package / "libzorvane.so")
    environ = dict(os.environ, PYTHONPATH=str(tmp_path))
    environ.pop(LIBRARY_VARIABLE, None)
    script = ("import zorvane\n"
              "print(zorvane.library_path())\n"
              "try:\n"
              "    zorvane.Port('/dev/zorvane-no-such-port')\n"
              "except zorvane.OpenError:\n"
              "    pass\n")
    result = subprocess.run([sys.executable, "-c", script], env=environ, cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / "libzorvane.so")
