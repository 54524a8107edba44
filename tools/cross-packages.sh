#!/usr/bin/env bash
# Builds the Debian packages for another architecture as Debian cross-builds
# them, "dpkg-buildpackage -a ARCH -Pcross,nocheck", from debian/ as it
# stands: in a clean bookworm root (cached tarball under the output folder)
# with the cross compiler and the build dependencies of ARCH installed by
# apt-get build-dep, since the build dependencies of another architecture
# (apache2-dev:ARCH among them) cannot sit beside this machine's own.
# Usage: tools/cross-packages.sh arch output-dir [jobs]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=$1
out=$2
jobs=${3:-$(nproc 2>/dev/null || echo 2)}
# shellcheck source=clean-root.sh
source "$top/tools/clean-root.sh"

fail() {
  echo "cross-packages: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (apt and dpkg in the clean root)"
native=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_cross_packages.XXXXXX")
cleanup() {
  end_root
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The root holds the build dependencies of debian/control: a changed
# control file makes a new one.
key=$arch-$(cat "$top/debian/control" | sha256sum | cut -c1-12)
mkdir -p "$work/control/debian"
cp "$top/debian/control" "$work/control/debian/"
tarball=$(cached_root_tarball "$top/build/cross-root" "$key" --variant=buildd \
  --architectures="$native,$arch" --include="crossbuild-essential-$arch" \
  --customize-hook='mkdir -p "$1/tmp/control"' --customize-hook="copy-in $work/control/debian /tmp/control" \
  --customize-hook='chroot "$1" apt-get build-dep -y -q -a '"$arch"' -Pcross,nocheck /tmp/control' \
  --customize-hook='rm -rf "$1/tmp/control"')

root=$work/root
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
no_service_starts "$root"
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
source_dir=$root/srv/http-auth-${version%-*}
mkdir -p "$source_dir"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
     | tar --null -T - -cf -) | tar -xf - -C "$source_dir"
else
  (cd "$top" && tar --exclude=./build --exclude=./.git --exclude=node_modules -cf - .) | tar -xf - -C "$source_dir"
fi
log=$out/build.log
echo "== dpkg-buildpackage -a $arch -Pcross,nocheck"
if ! in_root "$root" /bin/sh -c "cd /srv/http-auth-${version%-*} && DEB_BUILD_OPTIONS='nocheck parallel=$jobs' \
       dpkg-buildpackage -a $arch -Pcross,nocheck -us -uc -b" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  fail "dpkg-buildpackage -a $arch failed; the whole log is in $log"
fi
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$root"/srv/*.deb "$root"/srv/*.changes "$root"/srv/*.buildinfo "$out"/
echo "packages for $arch in $out:"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
