#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the command-line tool and the example host program,
# then runs the typical exchange: `zorvane demo` against the built-in virtual
# instrument, or the example host program against PORT.
#   bash scripts/demo.sh [PORT]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/demo"

if [[ $# -gt 1 ]]; then
  echo "usage: bash scripts/demo.sh [PORT]" >&2
  exit 2
fi

bash "$repo/scripts/install-deps.sh"

# The generator is chosen once; a configured tree keeps its own.
configure=(cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
           -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_EXAMPLES=ON -DZORVANE_BUILD_TOOLS=ON)
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  configure+=(-G Ninja)
fi
"${configure[@]}"
cmake --build "$build" --target zorvane_cli typical_exchange -j "$(nproc)"

if [[ $# -eq 0 ]]; then
  exec "$build/tools/zorvane" demo
fi
exec "$build/examples/typical_exchange" "$1"
