#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's manual pages (packaging/man): every call the library exports
# (src/zorvane.def) has a page of its name, a full page or a link page, that
# lists the call in its NAME section; every link and every reference to a
# zorvane page leads to a page that exists; and every page formats without a
# warning from groff or man, which lintian would report.
#
# usage: check-man-pages.sh SOURCE_DIR
set -euo pipefail

source_dir="$1"
man_root="$source_dir/packaging/man"
for tool in groff man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: bash scripts/install-deps.sh"; exit 1; }
done

# Close has no page of its own and stands in no NAME section: man matches
# names regardless of case, also the names the NAME sections give it through
# its index, and section 3 comes before 2: "man close" would show this
# library's page instead of close(2).
no_page_of_its_own=(Close)

failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

# link_target PAGE: the page a link page names ("man3/x.3"), or nothing.
link_target() {
  sed -n '1s/^\.so \(man[0-9]\/[^ ]*\)$/\1/p' "$1"
}

# names_of PAGE: the names of a full page's NAME section, one a line.
names_of() {
  awk '/^\.SH / { in_name = ($0 ~ /^\.SH "?NAME"?$/); next }
       in_name { last = sub(/ ?\\-( .*)?$/, ""); gsub(/,/, " "); print; if (last) in_name = 0 }' "$1" | tr -s ' ' '\n' | sed '/^$/d'
}

exports="$(sed -n '/^EXPORTS/,$p' "$source_dir/src/zorvane.def" | tail -n +2 | sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\) *$/\1/p')"
[[ -n "$exports" ]] || { echo "no exports found in src/zorvane.def"; exit 1; }

for name in $exports; do
  [[ " ${no_page_of_its_own[*]} " == *" $name "* ]] && continue
  page="$man_root/man3/$name.3"
  if [[ ! -f "$page" ]]; then
    fail "$name: no page packaging/man/man3/$name.3 (a full page, or a link: .so man3/PAGE.3)"
    continue
  fi
  target="$(link_target "$page")"
  [[ -n "$target" ]] && page="$man_root/$target"
  [[ -f "$page" ]] || { fail "$name: its link names ${target}, which does not exist"; continue; }
  names_of "$page" | grep -qx "$name" || fail "$name: not in the NAME section of ${page#"$man_root"/}"
done

cd "$man_root"
for page in man[0-9]/*; do
  target="$(link_target "$page")"
  if [[ -n "$target" ]]; then
    [[ -f "$target" ]] || fail "$page: links to $target, which does not exist"
    continue
  fi
  for name in "${no_page_of_its_own[@]}"; do
    names_of "$page" | grep -qxi "$name" && fail "$page: names $name, which would answer \"man ${name,,}\""
  done
  # References to the library's own pages (a zorvane page or a call's name):
  # zorvane(1) is the tool's, in packaging/; every other one must be here.
  for ref in $(sed -n 's/^\.BR \([A-Za-z_][A-Za-z0-9_]*\) "\{0,1\}(\([0-9]\)).*/\1.\2/p' "$page"); do
    [[ "$ref" == zorvane.1 ]] && continue
    [[ "$ref" == zorvane* ]] || grep -qx "${ref%.*}" <<<"$exports" || continue
    [[ -f "man${ref##*.}/$ref" ]] || fail "$page: refers to ${ref%.*}(${ref##*.}), which has no page"
  done
  warnings="$( { groff -man -ww -z "$page"; man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null; } 2>&1)"
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done

if ((failures > 0)); then
  echo "$failures problem(s) with the manual pages"
  exit 1
fi
echo "manual pages: every exported call has one; links, references and formatting are sound"
