#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The full soak: 100,000 command/reply exchanges against an echo device on a
# pseudo-terminal, every reply checked byte for byte; prints the exchanges
# per second. `scripts/soak.sh [EXCHANGES]`. Builds the plain (g++) build in
# build/soak, or $ZORVANE_SOAK_BUILD_DIR.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exchanges="${1:-100000}"
dir="${ZORVANE_SOAK_BUILD_DIR:-$repo/build/soak}"

bash "$repo/scripts/install-deps.sh"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
configure=(cmake -S "$repo" -B "$dir" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
           -DZORVANE_BUILD_TESTS=ON -DZORVANE_BUILD_EXAMPLES=OFF -DZORVANE_BUILD_TOOLS=OFF)
[[ -f "$dir/CMakeCache.txt" ]] || configure+=("${generator[@]}")

echo "=== soak: build in ${dir#"$repo"/}"
"${configure[@]}" >/dev/null
cmake --build "$dir" --target soak_test -j "$(nproc)"

echo "=== soak: $exchanges exchanges"
ZORVANE_SOAK_EXCHANGES="$exchanges" "$dir/tests/reliability/soak_test" </dev/null
