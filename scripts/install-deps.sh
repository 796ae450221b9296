#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build and test tools on Debian/Ubuntu. Packages already present
# are not touched, so a run with everything installed only checks and returns.
set -euo pipefail

# clang-14 without its recommended runtime has no sanitizers: list it too.
# qemu-system-x86, busybox-static and kmod boot the drivers suite's guest.
# lintian checks the Debian packages; mono-devel builds and runs the C# example.
packages=(cmake g++ clang-14 clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 pkg-config
          python3-pytest socat tmux dpkg-dev file valgrind qemu-system-x86 busybox-static kmod
          lintian mono-devel)
# The Python package's install tests build it with pip in a venv, offline.
packages+=(python3-venv python3-pip python3-setuptools)
# ser2net and pyserial are the servers of the network port tests.
packages+=(ser2net python3-serial)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: no apt here; install these yourself: ${packages[*]} ninja-build" >&2
  exit 0
fi

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

missing=()
for p in "${packages[@]}" ninja-build; do
  installed "$p" || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all present"
  exit 0
fi

as_root=()
if [[ "$(id -u)" -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}, and not root and no sudo to install them" >&2
    exit 1
  fi
  as_root=(sudo)
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q)

"${apt[@]}" update </dev/null

# Ninja builds faster; make is the fallback where ninja-build cannot be had.
if ! installed ninja-build && ! apt-cache policy ninja-build | grep -q 'Candidate: [0-9]'; then
  echo "install-deps: no ninja-build package here; using make"
  kept=()
  for p in "${missing[@]}"; do
    [[ "$p" == ninja-build ]] || kept+=("$p")
  done
  installed make || kept+=(make)
  missing=("${kept[@]}")
  [[ ${#missing[@]} -eq 0 ]] && exit 0
fi

echo "install-deps: installing ${missing[*]}"
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
