# Shared by the package checks: the built packages, a private scratch
# folder and unpacking into it. Sourced; $1 of the caller is the folder that
# tools/build-packages.sh filled.
set -euo pipefail

packages_dir=$(cd "$1" && pwd)
# PACKAGE_ARCH: the architecture of the packages (a cross build's), else this machine's.
multiarch=$(dpkg-architecture -a "${PACKAGE_ARCH:-$(dpkg --print-architecture)}" -qDEB_HOST_MULTIARCH 2>/dev/null)
work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The .deb of one binary package (not its debug symbols).
deb_of() {
  local found
  found=$(find "$packages_dir" -maxdepth 1 -name "$1_*.deb" | head -n 1)
  [ -n "$found" ] || fail "no $1 package in $packages_dir (did the package build run?)"
  echo "$found"
}

# Unpacks the named packages into one root folder, as dpkg would lay them
# out, without installing anything on this machine.
unpack_into() {
  local root=$1 package
  shift
  mkdir -p "$root"
  for package in "$@"; do
    dpkg-deb -x "$(deb_of "$package")" "$root"
  done
}

# The platform stand-ins of the package build: a device has the real
# libraries of these sonames, this machine only the stand-ins.
standins_dir() {
  local found
  found=$(find "$packages_dir/tree" -name libkorvo_entry.so.0 -print -quit 2>/dev/null || true)
  [ -n "$found" ] || fail "the package build's platform stand-ins are missing"
  dirname "$found"
}
