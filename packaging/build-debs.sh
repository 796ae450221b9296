#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of Zorvane, split as Debian splits a library:
#
#   libzorvane0       the shared library, in /usr/lib/<multiarch>
#   libzorvane-dev    headers, libzorvane.so link, CMake package, zorvane.pc,
#                     the manual pages of sections 3 and 7
#   zorvane-tools     the command-line tool and its manual page
#   python3-zorvane   the Python binding, in /usr/lib/python3/dist-packages
#
# usage: build-debs.sh [OUT_DIR]     (default: build/debs in the checkout)
#
# It configures a build of its own in OUT_DIR/build (installed to /usr, the
# library in the multiarch folder, Debian's hardening flags, no RPATH),
# installs it into a staging folder, sorts every installed file into one of
# the packages (a file no package takes is an error), strips the binaries,
# and makes each package with dpkg-deb. Prints the paths of the four .deb
# files. Needs cmake, a C++ compiler, dpkg-dev (dpkg-architecture,
# dpkg-buildflags, dpkg-shlibdeps, dpkg-gensymbols) and binutils.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
out="${1:-$source_dir/build/debs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
build="$out/build"
stage="$out/stage"
roots="$out/root"
control="$out/control"
rm -rf "$stage" "$roots" "$control"
rm -f "$out"/libzorvane0_*.deb "$out"/libzorvane-dev_*.deb "$out"/zorvane-tools_*.deb "$out"/python3-zorvane_*.deb

# Files made here are read by everyone, whatever the caller's umask.
umask 022

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
libdir="usr/lib/$multiarch"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$source_dir" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DBUILD_SHARED_LIBS=ON \
  -DZORVANE_BUILD_TESTS=OFF \
  -DZORVANE_BUILD_EXAMPLES=OFF \
  -DZORVANE_BUILD_TOOLS=ON \
  -DZORVANE_SANITIZE= >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
# From the build folder: nothing the install writes lands where the caller is.
(cd "$build" && DESTDIR="$stage" cmake --install . >/dev/null)

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || { echo "build-debs: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The Debian version comes from the changelog, whose upstream part must be the
# project's version: a release without its changelog entry stops here.
deb_version="$(sed -n '1s/^zorvane (\([^)]*\)).*/\1/p' "$here/changelog")"
if [[ "${deb_version%-*}" != "$version" ]]; then
  echo "build-debs: packaging/changelog starts with $deb_version, the project is $version;" \
       "add a changelog entry for $version" >&2
  exit 1
fi
maintainer="$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$here/changelog" | head -n1)"
# The files in the packages carry the changelog entry's time, not the
# build's (unless SOURCE_DATE_EPOCH says otherwise).
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(date -d "$(sed -n 's/^ -- .*>  //p' "$here/changelog" | head -n1)" +%s)"
  export SOURCE_DATE_EPOCH
fi
soversion="${version%%.*}"

# move PACKAGE PATH...: moves staged paths (relative to the staging root)
# into the package's tree; each must exist.
move() {
  local pkg="$1"
  shift
  local path
  for path in "$@"; do
    if [[ ! -e "$stage/$path" && ! -L "$stage/$path" ]]; then
      echo "build-debs: the install did not make /$path (for $pkg)" >&2
      exit 1
    fi
    mkdir -p "$roots/$pkg/$(dirname "$path")"
    mv "$stage/$path" "$roots/$pkg/$path"
  done
}

move libzorvane0 "$libdir/libzorvane.so.$soversion" "$libdir/libzorvane.so.$version"
move libzorvane-dev usr/include/zorvane.h usr/include/zorvane_port.h "$libdir/libzorvane.so" \
  "$libdir/cmake/zorvane" "$libdir/pkgconfig/zorvane.pc" usr/share/man/man3 usr/share/man/man7
move zorvane-tools usr/bin/zorvane

# The Python package, wherever the build's install rule put it.
init="$(find "$stage" -path '*/zorvane/__init__.py' -not -path '*/tests/*' | head -n1)"
[[ -n "$init" ]] || { echo "build-debs: the install did not make the Python package" >&2; exit 1; }
python_dir="$(dirname "$init")"
mkdir -p "$roots/python3-zorvane/usr/lib/python3/dist-packages"
mv "$python_dir" "$roots/python3-zorvane/usr/lib/python3/dist-packages/zorvane"
find "$roots/python3-zorvane" \( -name __pycache__ -o -name '*.pyc' \) -prune -exec rm -rf {} +

leftover="$(find "$stage" -not -type d)"
if [[ -n "$leftover" ]]; then
  echo "build-debs: installed but in no package:" >&2
  echo "$leftover" >&2
  exit 1
fi

# The manual page.
mkdir -p "$roots/zorvane-tools/usr/share/man/man1"
sed "s/@VERSION@/$version/" "$here/zorvane.1" | gzip -9n >"$roots/zorvane-tools/usr/share/man/man1/zorvane.1.gz"

# The library's manual pages, compressed; a link page (".so man3/PAGE.3")
# becomes a symbolic link to the compressed page, as Debian prefers.
for page in "$roots/libzorvane-dev"/usr/share/man/man[37]/*; do
  target="$(sed -n '1s|^\.so man[37]/\(.*\)$|\1|p' "$page")"
  if [[ -n "$target" ]]; then
    rm "$page"
    ln -s "$target.gz" "$page.gz"
  else
    gzip -9n "$page"
  fi
done

# Binaries without debugging information and notes, as dh_strip leaves them.
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$roots/libzorvane0/$libdir/libzorvane.so.$version"
strip --remove-section=.comment --remove-section=.note "$roots/zorvane-tools/usr/bin/zorvane"

packages=(libzorvane0 libzorvane-dev zorvane-tools python3-zorvane)
for pkg in "${packages[@]}"; do
  doc="$roots/$pkg/usr/share/doc/$pkg"
  mkdir -p "$doc"
  cp "$here/copyright" "$doc/copyright"
  gzip -9n <"$here/changelog" >"$doc/changelog.Debian.gz"
  mkdir -p "$roots/$pkg/DEBIAN"
done

# Shared-library information for packages built against libzorvane0: the
# symbols file (checked against the library: a symbol added or gone without
# an entry stops here), shlibs, and the ldconfig trigger.
mkdir -p "$control/debian"
printf 'Source: zorvane\n\nPackage: libzorvane0\nArchitecture: any\n\nPackage: zorvane-tools\nArchitecture: any\n' \
  >"$control/debian/control"
cp "$here/changelog" "$control/debian/changelog"
(cd "$control" && dpkg-gensymbols -q -c4 -plibzorvane0 -P"$roots/libzorvane0" \
  -v"${version}" -I"$here/libzorvane0.symbols" -O"$roots/libzorvane0/DEBIAN/symbols")
echo "libzorvane $soversion libzorvane0 (>= $version)" >"$roots/libzorvane0/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$roots/libzorvane0/DEBIAN/triggers"

# depends FILE...: the run-time dependencies of ELF files, as dpkg-shlibdeps
# finds them (libzorvane0 from its own symbols file).
depends() {
  (cd "$control" && dpkg-shlibdeps -O -S"$roots/libzorvane0" "$@" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}
lib_depends="$(depends "$roots/libzorvane0/$libdir/libzorvane.so.$version")"
tool_depends="$(depends "$roots/zorvane-tools/usr/bin/zorvane")"
[[ "$lib_depends" == *libc6* ]] || { echo "build-debs: no libc6 in the library's dependencies: $lib_depends" >&2; exit 1; }
[[ "$tool_depends" == *libzorvane0* ]] || { echo "build-debs: no libzorvane0 in the tool's dependencies: $tool_depends" >&2; exit 1; }

description_common=" Zorvane gives a host program an interface to RS-232 serial ports, local or
 through a network port server: it opens a port with a line format, sends
 commands, waits for replies by byte count or by terminator characters,
 drives the modem lines and closes the port again. Its port objects open
 several ports at once and carry every byte value, with flow control and
 break; every call may be made from any thread and never blocks longer than
 its documented time limit."

# installed_size PACKAGE: the size of the package's files in KiB.
installed_size() {
  du -sk --exclude=DEBIAN "$roots/$1" | cut -f1
}

write_control() {
  local pkg="$1"
  shift
  {
    echo "Package: $pkg"
    echo "Source: zorvane"
    echo "Version: $deb_version"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(installed_size "$pkg")"
    printf '%s\n' "$@"
  } >"$roots/$pkg/DEBIAN/control"
}

write_control libzorvane0 \
  "Architecture: $arch" \
  "Multi-Arch: same" \
  "Depends: $lib_depends" \
  "Section: libs" \
  "Priority: optional" \
  "Description: RS-232 serial port interface - shared library" \
  "$description_common" \
  " ." \
  " This package holds the shared library libzorvane.so.$soversion."

write_control libzorvane-dev \
  "Architecture: $arch" \
  "Multi-Arch: same" \
  "Depends: libzorvane0 (= $deb_version)" \
  "Section: libdevel" \
  "Priority: optional" \
  "Description: RS-232 serial port interface - development files" \
  "$description_common" \
  " ." \
  " This package holds what a host program is built with: the headers" \
  " zorvane.h and zorvane_port.h, the link libzorvane.so, a CMake package" \
  " (find_package(zorvane), target zorvane::zorvane), the pkg-config file" \
  " zorvane.pc and the manual pages: zorvane(7), zorvane(3) and one per call."

write_control zorvane-tools \
  "Architecture: $arch" \
  "Multi-Arch: foreign" \
  "Depends: $tool_depends" \
  "Section: comm" \
  "Priority: optional" \
  "Description: RS-232 serial port interface - command-line tool" \
  "$description_common" \
  " ." \
  " This package holds the tool zorvane, which tries a device from the shell" \
  " through the library's own calls: list the machine's serial ports with" \
  " their drivers and stable names, send one command and print the reply," \
  " a line terminal with DTR and RTS keys, and a virtual instrument on a" \
  " pseudo-terminal to try host programs without hardware. When a port does" \
  " not open it says why (no such device, permission, busy)."

write_control python3-zorvane \
  "Architecture: all" \
  "Depends: python3, libzorvane0 (>= $version)" \
  "Section: python" \
  "Priority: optional" \
  "Description: RS-232 serial port interface - Python 3 binding" \
  "$description_common" \
  " ." \
  " This package holds the Python 3 module zorvane, which drives the library" \
  " through ctypes: a Port object with reads by terminator, by count or by" \
  " polling, the DTR and RTS lines as properties and exceptions for a port" \
  " that does not open or a read that times out."

for pkg in "${packages[@]}"; do
  root="$roots/$pkg"
  # md5sums of every file the package installs.
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
     xargs -0 -r md5sum) >"$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root/DEBIAN"
  [[ -d "$root/usr/bin" ]] && find "$root/usr/bin" -type f -exec chmod 0755 {} +
  [[ -s "$root/DEBIAN/md5sums" ]] || rm -f "$root/DEBIAN/md5sums"
  deb_arch="$arch"
  [[ "$pkg" == python3-zorvane ]] && deb_arch=all
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${deb_version}_${deb_arch}.deb" >/dev/null
  echo "$out/${pkg}_${deb_version}_${deb_arch}.deb"
done
