#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library from a build tree into a temporary prefix, then builds
# and runs a tiny host program against it through find_package and through
# pkg-config; then does the same with a static build of the library; last,
# builds the Debian packages (packaging/build-debs.sh), checks them with
# lintian and dpkg-deb, unpacks them into a temporary root and uses each from
# there: the host program through the -dev package, the tool, the Python
# binding. Only on a CI machine (CI=true) as root are they also installed with
# dpkg, used from the system's paths and purged again; elsewhere nothing is
# installed on the system.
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

# The Debian packages.
debs_made="$(bash "$source_dir/packaging/build-debs.sh" "$work/debs")"
mapfile -t debs <<<"$debs_made"
[[ ${#debs[@]} -eq 4 ]] || { echo "expected four Debian packages, got: ${debs[*]}"; exit 1; }
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
deb_of() {
  local d
  for d in "${debs[@]}"; do
    [[ "$(basename "$d")" == "$1"_* ]] && { echo "$d"; return; }
  done
  echo "no package $1 among ${debs[*]}" >&2
  exit 1
}

# lintian: no error and no warning but the one a first upload without a bug
# to close gets (these packages are not uploaded to Debian).
command -v lintian >/dev/null 2>&1 || { echo "lintian is missing: bash scripts/install-deps.sh"; exit 1; }
lintian_out="$(lintian --fail-on none "${debs[@]}" 2>/dev/null)"
unexpected="$(grep -E '^[EW]: ' <<<"$lintian_out" | grep -v ': initial-upload-closes-no-bugs ' || true)"
if [[ -n "$unexpected" ]]; then
  echo "lintian:"
  echo "$lintian_out"
  exit 1
fi

# check_contents PACKAGE PATH...: the package holds each path, owned by
# root, directories and executables 0755, other files 0644.
check_contents() {
  local pkg="$1" listing
  shift
  listing="$(dpkg-deb -c "$(deb_of "$pkg")")"
  local path
  for path in "$@"; do
    grep -q " \./$path\( ->.*\)\?$" <<<"$listing" || { echo "$pkg lacks /$path:"; echo "$listing"; exit 1; }
  done
  local bad
  bad="$(awk '$2 != "root/root" ||
              ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
              ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
              ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<<"$listing")"
  [[ -z "$bad" ]] || { echo "$pkg: wrong owner or mode:"; echo "$bad"; exit 1; }
  # Nothing straight in /usr/lib: libraries go to the multiarch folder.
  bad="$(awk '$6 ~ /^\.\/usr\/lib\/[^/]+$/ && $6 !~ /^\.\/usr\/lib\/(python3|'"$multiarch"')$/' <<<"$listing")"
  [[ -z "$bad" ]] || { echo "$pkg: files outside the multiarch folder:"; echo "$bad"; exit 1; }
}
ma="usr/lib/$multiarch"
check_contents libzorvane0 "$ma/libzorvane.so.0" usr/share/doc/libzorvane0/copyright \
  usr/share/doc/libzorvane0/changelog.Debian.gz
check_contents libzorvane-dev usr/include/zorvane.h "$ma/libzorvane.so" "$ma/pkgconfig/zorvane.pc" \
  "$ma/cmake/zorvane/zorvaneConfig.cmake" usr/share/doc/libzorvane-dev/copyright \
  usr/share/man/man7/zorvane.7.gz usr/share/man/man3/zorvane.3.gz usr/share/man/man3/zorvane_read.3.gz \
  usr/share/man/man3/zorvane_read_until.3.gz
check_contents zorvane-tools usr/bin/zorvane usr/share/man/man1/zorvane.1.gz \
  usr/share/doc/zorvane-tools/copyright
check_contents python3-zorvane usr/lib/python3/dist-packages/zorvane/__init__.py \
  usr/share/doc/python3-zorvane/copyright

dpkg-deb -e "$(deb_of libzorvane0)" "$work/debs/lib-control"
grep -qx 'activate-noawait ldconfig' "$work/debs/lib-control/triggers" || { echo "libzorvane0: no ldconfig trigger"; exit 1; }
grep -q '^libzorvane 0 libzorvane0 ' "$work/debs/lib-control/shlibs" || { echo "libzorvane0: no shlibs entry"; exit 1; }
grep -q '^ WriteRS232Buffer@Base ' "$work/debs/lib-control/symbols" || { echo "libzorvane0: no symbols file"; exit 1; }
version="$(dpkg-deb -f "$(deb_of libzorvane0)" Version)"
[[ "$(dpkg-deb -f "$(deb_of libzorvane-dev)" Depends)" == *"libzorvane0 (= $version)"* ]] \
  || { echo "libzorvane-dev does not depend on libzorvane0 (= $version)"; exit 1; }
python_depends="$(dpkg-deb -f "$(deb_of python3-zorvane)" Depends)"
[[ "$python_depends" == *python3* && "$python_depends" == *libzorvane0* ]] \
  || { echo "python3-zorvane depends on: $python_depends"; exit 1; }
[[ "$(dpkg-deb -f "$(deb_of zorvane-tools)" Depends)" == *libzorvane0* ]] \
  || { echo "zorvane-tools does not depend on libzorvane0"; exit 1; }

# Unpacked into a temporary root: the binaries are stripped and carry no
# search path of their own; the host program, the tool and the binding work
# from there.
root="$work/debs/unpacked"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
for elf in "$root/$ma/libzorvane.so.0" "$root/usr/bin/zorvane"; do
  if readelf -S --wide "$elf" | grep -qE ' \.(symtab|debug_[a-z]+|comment) '; then
    echo "not stripped: ${elf#"$root"}"; exit 1
  fi
  if readelf -d "$elf" | grep -qE '\((RPATH|RUNPATH)\)'; then
    echo "has a library search path: ${elf#"$root"}"; exit 1
  fi
done
consume "$root/usr" deb
LD_LIBRARY_PATH="$root/$ma" "$root/usr/bin/zorvane" demo >/dev/null
gzip -dc "$root/usr/share/man/man1/zorvane.1.gz" | grep -q '^\.SH EXIT STATUS' || { echo "no manual page"; exit 1; }
# A call's name leads to its group's page.
gzip -dc "$root/usr/share/man/man3/zorvane_read_until.3.gz" | grep -q '^zorvane_read, zorvane_read_until,' \
  || { echo "man3/zorvane_read_until.3.gz does not lead to zorvane_read(3)"; exit 1; }
# The binding from the unpacked root drives the unpacked library, in the
# python3 the package is for (Debian's, which PATH may hide). Where the
# package records the library's folder, that is the one libzorvane0 fills.
PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  ZORVANE_LIBRARY="$root/$ma/libzorvane.so.0" /usr/bin/python3 - "$root" <<'PY'
import os, sys
root = sys.argv[1]
import zorvane
assert zorvane.__file__.startswith(root + "/usr/lib/python3/dist-packages/zorvane/"), zorvane.__file__
try:
    zorvane.Port("/nonexistent/zorvane-consumer", 9600)
except zorvane.OpenError:
    pass
else:
    raise SystemExit("python3-zorvane: a port that does not exist opened")
assert os.path.realpath(zorvane.library_path()).startswith(root + "/"), zorvane.library_path()
PY
record="$root/usr/lib/python3/dist-packages/zorvane/_installed.py"
if [[ -f "$record" ]] && ! grep -q "'/$ma'" "$record"; then
  echo "python3-zorvane records another library folder than /$ma:"; cat "$record"; exit 1
fi

# Installed for real only on a CI machine, as root, where none of them is
# installed yet; purged again however the test ends.
if [[ "${CI:-}" == true && "$(id -u)" -eq 0 ]]; then
  names=(libzorvane0 libzorvane-dev zorvane-tools python3-zorvane)
  if dpkg-query -W -f='${Status}\n' "${names[@]}" 2>/dev/null | grep -q 'install ok installed'; then
    echo "consumer test: a Zorvane package is installed already; not installing over it"
  else
    trap 'dpkg --purge "${names[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    dpkg -i "${debs[@]}" >/dev/null
    dpkg-query -W -f='${Status}\n' "${names[@]}" | grep -vqx 'install ok installed' \
      && { echo "dpkg -i left a package not installed"; exit 1; }
    ldconfig -p | grep -q "libzorvane.so.0 .*=> \(/usr\)\?/lib/$multiarch/libzorvane.so.0$" || { echo "ldconfig does not know libzorvane.so.0"; exit 1; }
    /usr/bin/zorvane demo >/dev/null
    c++ -std=c++20 "$source_dir/tests/consumer/consumer.cpp" -o "$work/installed-consumer" \
      $(pkg-config --cflags --libs zorvane)
    "$work/installed-consumer"
    env -u ZORVANE_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import zorvane
try:
    zorvane.Port("/nonexistent/zorvane-consumer", 9600)
except zorvane.OpenError:
    pass
else:
    raise SystemExit("python3-zorvane: a port that does not exist opened")
print(zorvane.library_path())' >/dev/null
    dpkg --purge "${names[@]}" >/dev/null
    echo "consumer test: installed with dpkg -i, used and purged"
  fi
fi
echo "consumer test: shared and static, find_package and pkg-config, Debian packages: ok"
