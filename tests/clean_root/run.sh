#!/usr/bin/env bash
# The Debian packages on a clean Debian 12 root, as a new user meets them:
# a minimal bookworm root made by mmdebstrap (its tarball cached, so later
# runs reuse it), apache2 and the packages of tools/build-packages.sh
# installed there with apt, the steps of the documents (installed.sh), then
# a purge of the packages that must leave no file of theirs behind, after
# which httpd still starts.
# The root runs in namespaces of its own (mount, pid and, for httpd and the
# clients, network), entered with chroot: this machine's /etc, /run and
# ports are never touched.
# Usage: run.sh packages-dir cache-dir
# Exit status: 0 passed, 1 failed (with the reason), 77 skipped (not root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages_dir=$(cd "$1" && pwd)
cache=$2
start=$SECONDS

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  # apt, dpkg and httpd inside the root need several users of their own,
  # which an unprivileged user namespace maps only with subordinate ids.
  echo "SKIP: the clean root needs root (apt, dpkg and httpd switch between the root's own users)"
  exit 77
fi
for tool in mmdebstrap unshare chroot ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./run deps installs it)"
done
debs=()
for package in libhttp-auth1 libhttp-auth-dev libapache2-mod-http-auth http-auth-tools http-auth-platform-standins; do
  found=$(find "$packages_dir" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
  [ -n "$found" ] || fail "no $package package in $packages_dir (did the package build run?)"
  debs+=("$found")
done

# The packages that the installation fetches are in the tarball's apt
# cache, so that a later run installs without the network.
peers=(apache2 curl dbus-daemon adduser libglib2.0-0 libssl3 libstdc++6)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
tarball=$cache/bookworm-$(printf '%s\n' "${peers[@]}" | sha256sum | cut -c1-12).tar
if [ ! -s "$tarball" ]; then
  echo "== making a minimal bookworm root with mmdebstrap (cached in $tarball)"
  # mmdebstrap takes the format from the name's ending.
  partial=${tarball%.tar}.partial.tar
  if ! mmdebstrap --variant=minbase --mode=root --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
         --customize-hook='chroot "$1" apt-get install -y -q --download-only '"${peers[*]}" \
         bookworm "$partial" >"$cache/mmdebstrap.log" 2>&1; then
    tail -n 20 "$cache/mmdebstrap.log" >&2
    rm -rf "$partial"
    fail "mmdebstrap could not make the bookworm root: the Debian package registry may be out of reach" \
      "(the whole log is in $cache/mmdebstrap.log)"
  fi
  mv "$partial" "$tarball"
fi
echo "== root from $tarball ($((SECONDS - start)) s)"

work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_clean_root.XXXXXX")
in_root_pid=
cleanup() {
  # The first process of the root's pid namespace: its end ends every
  # process of the root (a timeout of ctest ends this script first).
  if [ -n "$in_root_pid" ]; then
    pkill -KILL -P "$in_root_pid" 2>/dev/null || true
    wait "$in_root_pid" 2>/dev/null || true
  fi
  # Every mount lived in the namespaces, which ended with their processes.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
root=$work/root
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
mkdir -p "$root/srv/packages" "$root/srv/tests"
cp "${debs[@]}" "$root/srv/packages/"
cp "$here/installed.sh" "$here/purged.sh" "$root/srv/tests/"
# Services of packages being installed are not started by their scripts in
# a root that is not booted; apachectl starts httpd when the steps say so.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# Runs a command in the root: its own mount and pid namespaces (and with
# --private-network its own network, in which only the loopback is up).
in_root() {
  local net=()
  if [ "$1" = --private-network ]; then
    net=(--net)
    shift
  fi
  unshare --mount --pid --fork --kill-child "${net[@]}" -- /bin/bash -c '
    set -e
    root=$1
    shift
    mount --make-rprivate /
    [ -z "$PRIVATE_NETWORK" ] || ip link set lo up
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    [ -e /etc/resolv.conf ] && cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' in-root "$root" "$@" &
  in_root_pid=$!
  local status=0
  wait "$in_root_pid" || status=$?
  in_root_pid=
  return "$status"
}
export PRIVATE_NETWORK=

echo "== apt install apache2 curl, then the five packages ($((SECONDS - start)) s)"
in_root apt-get install -y -q apache2 curl >"$work/apt-peers.log" 2>&1 \
  || { tail -n 30 "$work/apt-peers.log" >&2; fail "apt could not install apache2 and curl in the root"; }
# What a purge must come back to: every file but the changing ones.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./var/log \
     -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./srv -o -path ./root \) -prune \
     -o -print | sort)
}
snapshot >"$work/before.files"
in_root /bin/sh -c 'apt-get install -y -q /srv/packages/*.deb' >"$work/apt-packages.log" 2>&1 \
  || { tail -n 30 "$work/apt-packages.log" >&2; fail "apt could not install the packages in the root"; }
grep -E '^(Setting up|Unpacking) ' "$work/apt-packages.log" | sed -n 's/^Setting up /  set up /p'
echo "== the steps of README.Debian and the manual pages ($((SECONDS - start)) s)"
PRIVATE_NETWORK=1 in_root --private-network /bin/bash /srv/tests/installed.sh \
  || fail "the steps of the documents failed on the clean root (see above)"

echo "== apt purge, then httpd alone ($((SECONDS - start)) s)"
PRIVATE_NETWORK=1 in_root --private-network /bin/bash /srv/tests/purged.sh \
  || fail "the purge or the start of httpd after it failed (see above)"
snapshot >"$work/after.files"
if ! diff -u "$work/before.files" "$work/after.files" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "the purge left files behind, or took files away (above: - gone, + left)"
fi
echo "purge: no file of the packages left behind"
echo "clean root: passed in $((SECONDS - start)) s"
