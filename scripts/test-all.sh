#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite three times: g++ plain, clang++ with
# ThreadSanitizer, clang++ with AddressSanitizer and UBSan, each with warnings
# as errors; then runs the example host program once as a smoke test, the
# receive-path fuzzer for 60 s, the Windows DLL's tests under Wine, and the
# drivers suite (real tty drivers in a QEMU guest).
# Exits non-zero if any of them failed.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

bash "$repo/scripts/install-deps.sh"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

clangxx=clang++-14
command -v "$clangxx" >/dev/null 2>&1 || clangxx=clang++

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# ThreadSanitizer of clang 14 cannot map its shadow memory under the address
# randomisation of newer kernels; running the tests without it avoids that.
no_aslr=()
setarch "$(uname -m)" -R true >/dev/null 2>&1 && no_aslr=(setarch "$(uname -m)" -R)

# build_and_test NAME DIR COMPILER [CMAKE ARGS...]
# Every step ends the function on failure by itself: set -e does not apply to
# a function called as an if condition.
build_and_test() {
  local name="$1" dir="$repo/$2" cxx="$3"
  shift 3
  echo "=== $name: configure, build, test in ${dir#"$repo"/}"
  local configure=(cmake -S "$repo" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx"
                   -DCMAKE_BUILD_TYPE=Debug -DZORVANE_WERROR=ON -DZORVANE_BUILD_TESTS=ON "$@")
  [[ -f "$dir/CMakeCache.txt" ]] || configure+=("${generator[@]}")
  "${configure[@]}" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  local run=()
  [[ "$name" == tsan ]] && run=("${no_aslr[@]}")
  # The drivers suite has a line of its own (drivers_suite).
  (cd "$dir" && "${run[@]}" ctest --output-on-failure --no-tests=error -j "$jobs" -E '^drivers\.') \
    || return 1
}

# The plain build's test program on real tty drivers (16550A UARTs, an FTDI
# adapter) in a Debian kernel under QEMU, and the Windows DLL under Wine in
# that guest; it fails, not skips, when QEMU, the kernel or the DLL cannot be
# had.
drivers_suite() {
  echo "=== drivers: real tty drivers in a QEMU guest (build/test)"
  (cd "$repo/build/test" && ctest --output-on-failure --no-tests=error -R '^drivers\.')
}

smoke_test() {
  echo "=== demo: typical exchange with the virtual instrument"
  timeout 60 "$repo/build/test/examples/typical_exchange" </dev/null
}

declare -A result
for build in plain tsan asan demo fuzz windows drivers; do result[$build]=skipped; done

if build_and_test plain build/test g++; then
  result[plain]=ok
  if smoke_test; then result[demo]=ok; else result[demo]=FAILED; fi
else
  result[plain]=FAILED
fi
if build_and_test tsan build/tsan "$clangxx" -DZORVANE_SANITIZE=thread; then
  result[tsan]=ok
else
  result[tsan]=FAILED
fi
if build_and_test asan build/asan "$clangxx" -DZORVANE_SANITIZE=address; then
  result[asan]=ok
else
  result[asan]=FAILED
fi
# The receive path under libFuzzer for a bounded time (clang, ASan/UBSan).
if bash "$repo/scripts/fuzz.sh" 60; then
  result[fuzz]=ok
else
  result[fuzz]=FAILED
fi

# The Windows DLL, cross-built with MinGW and tested under Wine.
if bash "$repo/scripts/test-windows.sh"; then
  result[windows]=ok
else
  result[windows]=FAILED
fi

# After the Windows build, whose DLL the drivers suite also runs under Wine.
if drivers_suite; then result[drivers]=ok; else result[drivers]=FAILED; fi

echo
status=0
passed=0
failed=0
for build in plain tsan asan demo fuzz windows drivers; do
  echo "$build: ${result[$build]}"
  if [[ "${result[$build]}" == ok ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
done
echo "suites: $passed passed, $failed failed"
exit "$status"
