#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the benchmark (Release), runs every contender
# against one pseudo-terminal device and prints the Markdown table.
#
#   bench/run.sh                      the default run (a few minutes)
#   ZBENCH_ROUNDS=40 bench/run.sh     more latency rounds
#   bench/run.sh --only raw,zorvane   any option of bench/bench.py
#   bench/run.sh --network            the network table: the same device behind
#                                     ser2net, rfc2217:// and socket:// against
#                                     raw TCP (latency rounds only)
#   bench/run.sh --cpus 2             the device, the contenders and ser2net on
#                                     the first 2 CPUs this shell may use
#
# BUILD_DIR (default build/bench) is the build directory. The peers come
# from Debian: python3-serial, libboost-dev (Asio), libserialport-dev, and
# ser2net for --network; the libserialport contender needs root (a private
# mount namespace).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build/bench}"

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

packages=(cmake g++ python3 python3-serial libboost-dev libserialport-dev ser2net)
if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=()
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  if [[ ${#missing[@]} -gt 0 ]]; then
    if [[ "$(id -u)" -eq 0 ]]; then
      echo "run.sh: installing ${missing[*]}" >&2
      export DEBIAN_FRONTEND=noninteractive
      apt-get -q update </dev/null >&2
      apt-get -q install -y --no-install-recommends "${missing[@]}" </dev/null >&2
    else
      echo "run.sh: not root, so not installing ${missing[*]}; those contenders are left out" >&2
    fi
  fi
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_BENCHMARKS=ON \
  -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_EXAMPLES=OFF -DZORVANE_BUILD_TOOLS=OFF >&2
cmake --build "$build" -j "$(nproc)" >&2

exec /usr/bin/python3 "$repo/bench/bench.py" --build "$build/bench" "$@"
