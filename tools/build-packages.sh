#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, so that the
# work tree stays as it is, and puts the .deb files, the .changes and the
# .buildinfo file in the output folder.
# Usage: tools/build-packages.sh [output-dir] [jobs]   (default build/package)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/package}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() {
  echo "build-packages: $*" >&2
  exit 1
}

# The Debian version follows the project's: a library that gained exports
# must say so in the version that dependent packages ask for.
debian_version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream_version=${debian_version%-*}
project_version=$(sed -n 's/^project(http_auth VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$project_version" ] || fail "no project version in CMakeLists.txt"
[ "$upstream_version" = "$project_version" ] \
  || fail "debian/changelog is at $upstream_version, the project at $project_version: add a changelog entry"

# The copy holds what git knows of (tracked files and new ones not ignored),
# without build folders; outside a git checkout, the tree less build/ and
# the caches of the test tools.
rm -rf "$out/tree"
source_copy=$out/tree/http-auth-$upstream_version
mkdir -p "$source_copy"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
     | tar --null -T - -cf -) | tar -xf - -C "$source_copy"
else
  (cd "$top" && tar --exclude=./build --exclude=./.git --exclude=node_modules --exclude=__pycache__ -cf - .) \
    | tar -xf - -C "$source_copy"
fi

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
log=$out/build.log
if ! (cd "$source_copy" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
        dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  fail "dpkg-buildpackage failed; the whole log is in $log"
fi
mv "$out"/tree/*.deb "$out"/tree/*.changes "$out"/tree/*.buildinfo "$out"/
echo "packages in $out:"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
