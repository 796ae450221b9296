# SPDX-License-Identifier: MIT
"""The package as users install it: pip into a fresh venv, cmake --install.

Each install runs a small exchange on a pseudo-terminal from the installed
copy, in a process that sees neither the source tree nor (unless the case
sets it) ZORVANE_LIBRARY.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

import zorvane
from zorvane import LIBRARY_VARIABLE

SOURCE = Path(__file__).resolve().parents[1]
PROCESS_TIMEOUT = 300

# Run by the installed package: one exchange, then where things came from.
EXCHANGE = r"""
import os, select, sys, tty
import zorvane
master, slave = os.openpty()
tty.setraw(slave)
with zorvane.Port(os.ttyname(slave), baudrate=9600) as port:
    port.write(b"ping\n")
    sent = b""
    while len(sent) < 5 and select.select([master], [], [], 30)[0]:
        sent += os.read(master, 5 - len(sent))
    assert sent == b"ping\n", sent
    os.write(master, b"pong\n")
    port.timeout = 30
    reply = port.readline()
    assert reply == b"pong\n", reply
import zorvane.tools.list_ports, zorvane.tools.miniterm  # installed with the package
print(zorvane.__file__)
print(zorvane.library_path())
"""


BUILD_TOOLS_PROBE = """
import venv, ensurepip, setuptools
if tuple(int(p) for p in setuptools.__version__.split(".")[:2]) < (70, 1):
    import wheel
"""


def interpreters() -> List[str]:
    """This test's python3, Debian's and the one first on PATH, once each."""
    found: Dict[str, str] = {}
    for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            found.setdefault(os.path.realpath(candidate), candidate)
    return list(found.values())


def clean_environment(**extra: str) -> Dict[str, str]:
    environ = {k: v for k, v in os.environ.items()
               if k not in (LIBRARY_VARIABLE, "PYTHONPATH", "ZORVANE_PREFIX",
                            "ZORVANE_LIBDIR", "PYTHONHOME", "PIP_REQUIRE_VIRTUALENV",
                            "LD_LIBRARY_PATH")}
    environ.update(extra)
    return environ


def run(command: List[str], environ: Dict[str, str], cwd: Path) -> subprocess.CompletedProcess:
    result = subprocess.run(command, env=environ, cwd=cwd, capture_output=True, text=True,
                            timeout=PROCESS_TIMEOUT)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result


def exchange(python: str, environ: Dict[str, str], cwd: Path) -> List[str]:
    """Run EXCHANGE; return [the package's __init__.py, the library loaded]."""
    return run([python, "-c", EXCHANGE], environ, cwd).stdout.split("\n")[-3:-1]


@pytest.fixture(params=interpreters())
def venv(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Path]:
    """A fresh venv of one interpreter, with a copy of the package source
    (a build in place would write into the checkout)."""
    python = request.param
    # An offline build without isolation takes setuptools (and, before
    # setuptools 70.1, wheel) from the interpreter's own packages.
    probe = subprocess.run([python, "-c", BUILD_TOOLS_PROBE],
                           capture_output=True, timeout=PROCESS_TIMEOUT)
    if probe.returncode != 0 and python != sys.executable:
        pytest.skip(f"{python} lacks venv, ensurepip, setuptools or wheel")
    shutil.copytree(SOURCE, tmp_path / "source",
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build",
                                                  "*.egg-info", "_installed.py",
                                                  "libzorvane.so*"))
    run([python, "-m", "venv", "--system-site-packages", str(tmp_path / "venv")],
        clean_environment(), tmp_path)
    yield tmp_path / "venv"


def pip_install(venv: Path, **build_environment: str) -> None:
    run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
         "--no-index", "--no-cache-dir", "--disable-pip-version-check", "--force-reinstall",
         str(venv.parent / "source")],
        clean_environment(**build_environment), venv.parent)


def installed_in(venv: Path, package_file: str) -> bool:
    return Path(package_file).resolve().is_relative_to(venv.resolve())


class TestPipInstall:
    def test_library_from_the_environment(self, venv: Path) -> None:
        pip_install(venv)
        library = zorvane.library_path()
        package, loaded = exchange(str(venv / "bin" / "python"),
                                   clean_environment(**{LIBRARY_VARIABLE: library}), venv.parent)
        assert installed_in(venv, package)
        assert loaded == os.path.abspath(library)

    @pytest.mark.parametrize("variable, libdir", [
        ("ZORVANE_PREFIX", "lib"),
        ("ZORVANE_LIBDIR", "lib/elsewhere"),
    ])
    def test_library_from_the_recorded_prefix(self, venv: Path, variable: str,
                                              libdir: str) -> None:
        prefix = venv.parent / "prefix"
        (prefix / libdir).mkdir(parents=True)
        shutil.copy(zorvane.library_path(), prefix / libdir / "libzorvane.so.0")
        value = str(prefix if variable == "ZORVANE_PREFIX" else prefix / libdir)
        pip_install(venv, **{variable: value})
        package, loaded = exchange(str(venv / "bin" / "python"), clean_environment(),
                                   venv.parent)
        assert installed_in(venv, package)
        assert loaded == str(prefix / libdir / "libzorvane.so.0")

    def test_a_build_without_a_prefix_records_none(self, venv: Path) -> None:
        pip_install(venv, ZORVANE_PREFIX=str(venv.parent / "first"))
        pip_install(venv)
        script = "import zorvane._library as l; print(l._recorded_directories())"
        result = run([str(venv / "bin" / "python"), "-c", script], clean_environment(),
                     venv.parent)
        assert result.stdout.strip() == "()"


BUILD_DIR = os.environ.get("ZORVANE_BUILD_DIR")
CMAKE = os.environ.get("ZORVANE_CMAKE", "cmake")


def cmake_install(build: str, prefix: str, destdir: Optional[Path] = None) -> None:
    environ = clean_environment()
    if destdir is not None:
        environ["DESTDIR"] = str(destdir)
    else:
        environ.pop("DESTDIR", None)
    run([CMAKE, "--install", build, "--prefix", prefix], environ, Path(build))


def package_dir(root: Path) -> Path:
    found = sorted(root.rglob("zorvane/__init__.py"))
    assert len(found) == 1, found
    return found[0].parent.parent


def debian_python_path() -> List[str]:
    script = "import sys; print('\\n'.join(sys.path))"
    return run(["/usr/bin/python3", "-c", script], clean_environment(), Path("/")).stdout.split()


@pytest.mark.skipif(not BUILD_DIR, reason="ZORVANE_BUILD_DIR (set by ctest) names no build")
class TestCmakeInstall:
    def test_exchange_from_a_prefix_without_library_path(self, tmp_path: Path) -> None:
        prefix = tmp_path / "prefix"
        cmake_install(BUILD_DIR, str(prefix))
        site = package_dir(prefix)
        for python in interpreters():
            package, loaded = exchange(python, clean_environment(PYTHONPATH=str(site)), tmp_path)
            assert Path(package).parent.parent == site
            assert Path(loaded).is_relative_to(prefix) and Path(loaded).is_file()

    @pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no /usr/bin/python3")
    @pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
    def test_where_debian_python_looks(self, tmp_path: Path, prefix: str) -> None:
        cmake_install(BUILD_DIR, prefix, destdir=tmp_path)
        site = "/" + package_dir(tmp_path).relative_to(tmp_path).as_posix()
        assert site in debian_python_path()
        record = {}
        exec((tmp_path / site.lstrip("/") / "zorvane" / "_installed.py").read_text(), record)
        assert record["PREFIX"] == prefix  # without DESTDIR
        (libdir,) = record["LIBRARY_DIRS"]
        assert (tmp_path / libdir.lstrip("/") / "libzorvane.so.0").is_file()
