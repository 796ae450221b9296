#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the Windows archive as a user gets it: unpacked into a fresh folder,
# its files are all there (the examples as the source has them now), its MSVC
# import library names every export of the DLL, its tool runs under Wine, and
# a C host built against its headers and MinGW import library alone runs
# under Wine beside its DLL.
#
#   archive_test.sh ZIP VERSION WORK PORT
# ZIP: the archive; VERSION: the project's version; WORK: an empty scratch
# folder; PORT: a COM name that no device has. Needs WINEPREFIX set to a
# booted prefix. Exits non-zero if anything failed.
set -euo pipefail

zip="$1" version="$2" work="$3" port="$4"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
triplet=i686-w64-mingw32
status=0
pass() { echo "PASS archive: $1"; }
fail() { echo "FAIL archive: $1"; status=1; }

top_name="zorvane-$version-win32"
[[ "$(basename "$zip")" == "$top_name.zip" ]] || fail "named $(basename "$zip"), not $top_name.zip"

python3 -m zipfile -e "$zip" "$work"
top="$work/$top_name"
if [[ ! -d "$top" ]]; then
  fail "no top folder $top_name"
  exit 1
fi

# --- contents ------------------------------------------------------------------

expected=(README.txt LICENSE.txt zorvane.dll zorvane.exe include/zorvane.h include/zorvane_port.h
          lib/zorvane.def lib/libzorvane.dll.a lib/zorvane.lib)
for f in "$repo"/examples/*.c; do expected+=("examples/c/$(basename "$f")"); done
for f in "$repo"/examples/csharp/*.cs "$repo"/examples/csharp/*.config; do
  [[ -f "$f" ]] && expected+=("examples/csharp/$(basename "$f")")
done
missing=()
for f in "${expected[@]}"; do [[ -f "$top/$f" ]] || missing+=("$f"); done
if [[ ${#missing[@]} -eq 0 ]]; then
  pass "holds ${expected[*]}"
else
  fail "lacks ${missing[*]}"
fi
for f in include/zorvane.h include/zorvane_port.h lib/zorvane.def; do
  cmp -s "$top/$f" "$repo/${f/lib\//src/}" || fail "$f differs from the source's"
done

# --- the import libraries ---------------------------------------------------

exports="$(awk '{sub(/;.*/, "")} NF == 0 {next} on {print $1} $1 == "EXPORTS" {on = 1}' \
           "$top/lib/zorvane.def")"
for lib in zorvane.lib libzorvane.dll.a; do
  symbols="$("$triplet-nm" "$top/lib/$lib" 2>/dev/null || true)"
  absent=()
  for name in $exports; do
    grep -qE "^[0-9a-f]* [A-Z] __imp__$name\$" <<<"$symbols" || absent+=("$name")
  done
  if [[ ${#absent[@]} -eq 0 ]]; then
    pass "lib/$lib imports every export of the DLL"
  else
    fail "lib/$lib does not import ${absent[*]}"
  fi
done

# As MSVC's linker takes it (x86 defaults: safe exception handlers), where
# clang and lld-link are there: no C runtime, so only linked, not run.
if command -v lld-link >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  cat >"$work/msvc_host.c" <<'C'
#include <zorvane_port.h>
int __cdecl host_entry(void) {
  return OpenRS232("COM1", 9600, 0, 8, 0) + (zorvane_result_name(0) != 0);
}
C
  if clang --target=i686-pc-windows-msvc -I"$top/include" -c "$work/msvc_host.c" -o "$work/msvc_host.obj" \
     && lld-link -nologo -nodefaultlib -entry:host_entry -subsystem:console \
          "$work/msvc_host.obj" "$top/lib/zorvane.lib" -out:"$work/msvc_host.exe"; then
    table="$("$triplet-objdump" -p "$work/msvc_host.exe")"
    if grep -q "DLL Name: zorvane.dll" <<<"$table" && grep -qw OpenRS232 <<<"$table" \
       && grep -qw zorvane_result_name <<<"$table"; then
      pass "lib/zorvane.lib links an MSVC-style host (lld-link) that imports from zorvane.dll"
    else
      fail "the host linked with lib/zorvane.lib does not import from zorvane.dll"
    fi
  else
    fail "lib/zorvane.lib does not link an MSVC-style host (lld-link)"
  fi
fi

# --- the tool under Wine ---------------------------------------------------

run_status=0
out="$(cd "$top" && timeout 120 wine ./zorvane.exe --version 2>&1 </dev/null)" || run_status=$?
if [[ $run_status -eq 0 && "$out" == *"zorvane $version"* ]]; then
  pass "zorvane.exe --version: $out"
else
  fail "zorvane.exe --version exited $run_status: $out"
fi

run_status=0
out="$(cd "$top" && timeout 120 wine ./zorvane.exe list 2>&1 </dev/null)" || run_status=$?
out="${out//$'\r'/}"
# Each port is a line of its COM name, its details indented below it.
others="$(grep -Ev '^(COM[0-9]+|[[:space:]].*)?$' <<<"$out" || true)"
if [[ $run_status -eq 0 && -z "$others" ]]; then
  pass "zorvane.exe list: $(grep -E '^COM' <<<"$out" | tr '\n' ' ')"
else
  fail "zorvane.exe list exited $run_status: $out"
fi

# --- a C host against the archive alone ---------------------------------------

# Only the archive's folders: no include path into the source tree.
if "$triplet-gcc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$top/include" \
     "$repo/tests/windows/archive_host.c" "$top/lib/libzorvane.dll.a" -o "$top/archive_host.exe"; then
  run_status=0
  out="$(cd "$top" && timeout 120 wine ./archive_host.exe "$port" 2>&1 </dev/null)" || run_status=$?
  if [[ $run_status -eq 0 ]]; then
    pass "a C host built against the archive runs under Wine"
  else
    fail "the C host built against the archive exited $run_status"
  fi
  sed 's/^/  /' <<<"$out"
else
  fail "a C host does not build against the archive's headers and lib/libzorvane.dll.a"
fi

exit "$status"
