#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, then builds
# and runs a tiny host program against it through find_package and through
# pkg-config; then does the same with a static build of the library; last,
# makes the Debian package and runs the tool from its unpacked contents.
set -euo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

consume() {
  local prefix="$1" kind="$2"
  cmake -S "$source_dir/tests/consumer" -B "$work/consumer-$kind" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/consumer-$kind" >/dev/null
  "$work/consumer-$kind/consumer"

  local pc_dir
  pc_dir="$(dirname "$(find "$prefix" -name zorvane.pc | head -n1)")"
  local flags
  flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs --static zorvane)"
  local libdir
  libdir="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir zorvane)"
  # shellcheck disable=SC2086
  c++ -std=c++20 "$source_dir/tests/consumer/consumer.cpp" -o "$work/pc-$kind" $flags -Wl,-rpath,"$libdir"
  "$work/pc-$kind"
}

cmake --install "$build_dir" --prefix "$work/shared" >/dev/null
test -n "$(find "$work/shared" -name 'libzorvane.so.0')" || { echo "no SONAME link installed"; exit 1; }
consume "$work/shared" shared

cmake -S "$source_dir" -B "$work/static-build" -DBUILD_SHARED_LIBS=OFF -DZORVANE_BUILD_TESTS=OFF \
  -DZORVANE_BUILD_TOOLS=OFF -DZORVANE_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/static-build" -j "$(nproc)" >/dev/null
cmake --install "$work/static-build" --prefix "$work/static" >/dev/null
test -n "$(find "$work/static" -name 'libzorvane.a')" || { echo "no static library installed"; exit 1; }
consume "$work/static" static
(cd "$build_dir" && cpack -G DEB -B "$work/deb" >/dev/null)
deb="$(find "$work/deb" -maxdepth 1 -name 'zorvane_*.deb' | head -n1)"
test -n "$deb" || { echo "no Debian package made"; exit 1; }
dpkg-deb -x "$deb" "$work/deb/root"
tool="$(find "$work/deb/root" -path '*/bin/zorvane' | head -n1)"
libdir="$(dirname "$(find "$work/deb/root" -name 'libzorvane.so.0' | head -n1)")"
LD_LIBRARY_PATH="$libdir" "$tool" demo >/dev/null
echo "consumer test: shared and static, find_package and pkg-config, Debian package: ok"
