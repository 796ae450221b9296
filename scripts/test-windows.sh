#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows DLL with MinGW-w64, checks its export and import
# tables, and runs the Windows host tests under Wine: in a throw-away 32-bit
# prefix whose COM ports are pseudo-terminal pairs made by socat, with
# tests/windows/device.py playing the device, and network ports served by
# ser2net on loopback, which device.py starts. Installs what is missing first
# (Debian/Ubuntu). Exits non-zero if anything failed.
#
# Environment: ZORVANE_WINDOWS_BUILD_DIR (default build/windows),
# ZORVANE_WINDOWS_JOBS (build jobs; default: one per processor).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORVANE_WINDOWS_BUILD_DIR:-$repo/build/windows}"
triplet=i686-w64-mingw32

# --- tools -----------------------------------------------------------------

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

install_tools() {
  # llvm and lld: llvm-dlltool for the archive's MSVC import library, and
  # lld-link, which links an MSVC-style host against it.
  local packages=(g++-mingw-w64-i686 wine wine32:i386 socat ser2net cmake python3 llvm lld clang)
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "test-windows: no apt here; needs ${packages[*]}" >&2
    return 0
  fi
  local missing=()
  for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local as_root=()
  if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "test-windows: missing ${missing[*]}, and not root and no sudo" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  # wine32 is the i386 build of Wine, which runs 32-bit programs.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  local apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q)
  echo "test-windows: installing ${missing[*]}"
  "${apt[@]}" update </dev/null
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
}

install_tools

# --- build -------------------------------------------------------------------

echo "=== windows: configure and build in ${build#"$repo"/}"
configure=(cmake -S "$repo" -B "$build"
           -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw32.cmake"
           -DCMAKE_BUILD_TYPE=Release -DZORVANE_WERROR=ON
           -DZORVANE_BUILD_TESTS=ON -DZORVANE_BUILD_EXAMPLES=OFF -DZORVANE_BUILD_TOOLS=ON)
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  configure+=(-G Ninja)
fi
"${configure[@]}" >/dev/null
jobs="${ZORVANE_WINDOWS_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"

# The archive for Windows users, made twice: the same bytes both times.
cmake --build "$build" -j "$jobs" --target win32_zip
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
archive="$build/zorvane-$version-win32.zip"
first="$(sha256sum <"$archive")"
cmake --build "$build" -j "$jobs" --target win32_zip >/dev/null
if [[ "$(sha256sum <"$archive")" != "$first" ]]; then
  echo "test-windows: $(basename "$archive") differs from one build to the next" >&2
  exit 1
fi
echo "archive: $(basename "$archive"), the same bytes when made again"

# --- export and import tables ------------------------------------------------

dll="$build/zorvane.dll"
table="$("$triplet-objdump" -p "$dll")"
exports="$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                on && NF == 0 {exit}
                on {print $NF}' <<<"$table" | sort)"
# Exactly the names of src/zorvane.def: the twelve calls, the C-callable
# companion of WriteRS232 and the zorvane_* calls of the port objects.
expected="$(awk '{sub(/;.*/, "")} NF == 0 {next}
                 on {print $1} $1 == "EXPORTS" {on = 1}' "$repo/src/zorvane.def" | sort)"
if ! grep -qx OpenRS232 <<<"$expected" || ! grep -qx zorvane_open <<<"$expected"; then
  echo "test-windows: src/zorvane.def lists no exports this script can read" >&2
  exit 1
fi
if [[ "$exports" != "$expected" ]]; then
  echo "test-windows: zorvane.dll exports other names than the library's calls:" >&2
  diff <(echo "$expected") <(echo "$exports") >&2 || true
  exit 1
fi
echo "exports: $(wc -l <<<"$exports") plain names, those of src/zorvane.def and nothing else"

# Only the system's own DLLs: the MinGW runtimes are linked in. ws2_32 is
# Winsock, for the network ports.
imports="$(awk '/DLL Name:/ {print tolower($3)}' <<<"$table" | sort -u)"
foreign="$(grep -Evx 'kernel32\.dll|user32\.dll|ws2_32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-.*\.dll' \
           <<<"$imports" || true)"
if [[ -n "$foreign" ]]; then
  echo "test-windows: zorvane.dll needs DLLs that Windows does not ship: $foreign" >&2
  exit 1
fi
echo "imports: $(tr '\n' ' ' <<<"$imports")"

# --- Wine --------------------------------------------------------------------

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zorvane-wine.XXXXXX")"
export WINEPREFIX="$scratch/prefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer prompts, no display: a message box returns at once.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" "$scratch/work"

server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    wineserver -k >/dev/null 2>&1 || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The server takes a COM port's terminal as its controlling terminal and
# writes a stream of errors when that terminal goes away: it runs here, kept
# alive across the cases, with its output going to a file and not to a pipe
# someone must read.
wineserver -f -p >"$scratch/wineserver.log" 2>&1 &
server_pid=$!
echo "=== windows: new 32-bit Wine prefix"
wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1

echo "=== windows: host tests under $(wine --version)"
status=0
timeout 900 python3 "$repo/tests/windows/device.py" --build "$build" \
  --dosdevices "$WINEPREFIX/dosdevices" --work "$scratch/work" "$@" </dev/null || status=$?
# The command-line tool, built for Windows too: it finds the copy of the DLL
# that the build puts beside it, and
# tells a port that does not exist (exit 3).
tool_status=0
timeout 120 wine "$build/tools/zorvane.exe" send COM99 'x' \
  >"$scratch/work/tool.out" 2>&1 </dev/null || tool_status=$?
if [[ $tool_status -eq 3 ]] && grep -q "COM99" "$scratch/work/tool.out"; then
  echo "PASS tool (zorvane.exe: no such port, exit 3)"
else
  echo "FAIL tool: zorvane.exe send COM99 exited $tool_status:"
  cat "$scratch/work/tool.out"
  status=1
fi

# The archive as a user unpacks it; COM99 is still no port.
mkdir -p "$scratch/work/archive"
timeout 600 bash "$repo/tests/windows/archive_test.sh" "$archive" "$version" \
  "$scratch/work/archive" COM99 </dev/null || status=1

if [[ $status -ne 0 ]]; then
  # Keep what shows why: the cases' Wine output.
  kept="$build/wine-logs"
  rm -rf "$kept"
  cp -r "$scratch/work" "$kept" 2>/dev/null || true
  echo "test-windows: failed; Wine's output kept in $kept" >&2
fi
exit "$status"
