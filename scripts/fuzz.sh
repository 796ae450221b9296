#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the receive-path fuzzer with clang (libFuzzer, ASan and UBSan) and
# runs it for a bounded time: `scripts/fuzz.sh [SECONDS]`, 60 by default.
# It starts from tests/fuzz/corpus and keeps what it learns in the build
# directory. An input that fails is saved there too; add it to
# tests/fuzz/corpus with the fix, so that every build replays it.
# The build directory is build/fuzz, or $ZORVANE_FUZZ_BUILD_DIR.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
dir="${ZORVANE_FUZZ_BUILD_DIR:-$repo/build/fuzz}"

bash "$repo/scripts/install-deps.sh"

clangxx=clang++-14
command -v "$clangxx" >/dev/null 2>&1 || clangxx=clang++

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
configure=(cmake -S "$repo" -B "$dir" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=Debug
           -DZORVANE_WERROR=ON -DZORVANE_BUILD_TESTS=ON -DZORVANE_BUILD_FUZZER=ON
           -DZORVANE_BUILD_EXAMPLES=OFF -DZORVANE_BUILD_TOOLS=OFF
           -DZORVANE_SANITIZE=address -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link)
[[ -f "$dir/CMakeCache.txt" ]] || configure+=("${generator[@]}")

echo "=== fuzz: build the receive fuzzer in ${dir#"$repo"/}"
"${configure[@]}" >/dev/null
cmake --build "$dir" --target receive_fuzzer -j "$(nproc)"

mkdir -p "$dir/corpus" "$dir/artifacts"
echo "=== fuzz: run for $seconds s"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
# The fuzzer reports every new input; its full log stays in the build
# directory and only its end is shown.
log="$dir/fuzz.log"
"$dir/tests/fuzz/receive_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
  "$dir/corpus" "$repo/tests/fuzz/corpus" </dev/null >"$log" 2>&1 || status=$?
tail -n 40 "$log"
if [[ $status -ne 0 ]]; then
  echo "fuzz: an input failed (saved in ${dir#"$repo"/}/artifacts); add it to tests/fuzz/corpus" >&2
fi
exit "$status"
