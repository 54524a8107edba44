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
# shellcheck source=../../tools/clean-root.sh
source "$here/../../tools/clean-root.sh"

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
work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_clean_root.XXXXXX")
cleanup() {
  end_root
  # Every mount lived in the namespaces, which ended with their processes.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
key=$(printf '%s\n' "${peers[@]}" | sha256sum | cut -c1-12)
tarball=$(cached_root_tarball "$2" "$key" --variant=minbase --skip=cleanup/apt/cache \
  --customize-hook='chroot "$1" apt-get install -y -q --download-only '"${peers[*]}")
echo "== root from $tarball ($((SECONDS - start)) s)"

root=$work/root
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
mkdir -p "$root/srv/packages" "$root/srv/tests"
cp "${debs[@]}" "$root/srv/packages/"
cp "$here/installed.sh" "$here/purged.sh" "$root/srv/tests/"
no_service_starts "$root"

echo "== apt install apache2 curl, then the five packages ($((SECONDS - start)) s)"
in_root "$root" apt-get install -y -q apache2 curl >"$work/apt-peers.log" 2>&1 \
  || { tail -n 30 "$work/apt-peers.log" >&2; fail "apt could not install apache2 and curl in the root"; }
# What a purge must come back to: every file and link but those that change
# anyway, as piuparts ignores them too (logs, caches, apt's and dpkg's
# state, the backups that adding a user to a group leaves), and the marks
# that a2enconf and a2enmod keep of the administrator's own choices.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./var/log \
     -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./srv -o -path ./root \) -prune \
     -o ! -type d ! -path './etc/*-' ! -path './var/lib/apache2/*/*_by_admin/*' -print | sort)
}
snapshot >"$work/before.files"
in_root "$root" /bin/sh -c 'apt-get install -y -q /srv/packages/*.deb' >"$work/apt-packages.log" 2>&1 \
  || { tail -n 30 "$work/apt-packages.log" >&2; fail "apt could not install the packages in the root"; }
sed -n 's/^Setting up \(.*http-auth.*\) \.\.\.$/  set up \1/p' "$work/apt-packages.log"
echo "== the steps of README.Debian and the manual pages ($((SECONDS - start)) s)"
in_root --private-network "$root" /bin/bash /srv/tests/installed.sh \
  || fail "the steps of the documents failed on the clean root (see above)"

echo "== apt purge, then httpd alone ($((SECONDS - start)) s)"
in_root --private-network "$root" /bin/bash /srv/tests/purged.sh \
  || fail "the purge or the start of httpd after it failed (see above)"
snapshot >"$work/after.files"
if ! diff -u "$work/before.files" "$work/after.files" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "the purge left files behind, or took files away (above: - gone, + left)"
fi
for dir in etc/conf.d usr/libexec/http-auth usr/share/http-auth usr/share/doc/libapache2-mod-http-auth; do
  [ ! -e "$root/$dir" ] || fail "the purge left /$dir behind"
done
echo "purge: no file of the packages left behind"
echo "clean root: passed in $((SECONDS - start)) s"
