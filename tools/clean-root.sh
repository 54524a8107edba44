# Clean Debian 12 roots for the install test and the cross package builds.
# Sourced; the caller defines fail() and sets work (a scratch folder that
# the caller removes).
#
#   cached_root_tarball cache-dir key mmdebstrap-args...
#       prints the path of a tarball made by mmdebstrap with those arguments
#       (made once per key, then reused; apt's lists are kept in it, and with
#       --skip=cleanup/apt/cache the packages downloaded into it, so that
#       installing them later needs no network).
#       Fails with mmdebstrap's reason when it cannot make one.
#   in_root [--private-network] root command...
#       runs command chrooted in root, in mount and pid namespaces of its
#       own (and a network of its own with only the loopback up), with
#       /proc, /dev, a fresh /run and /tmp; the machine's own /etc, /run and
#       ports are never touched. Ends every process of the root with it.

cached_root_tarball() {
  local cache=$1 key=$2
  shift 2
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)
  local tarball=$cache/bookworm-$key.tar
  if [ ! -s "$tarball" ]; then
    echo "== making a bookworm root with mmdebstrap (cached in $tarball)" >&2
    # mmdebstrap takes the format from the name's ending.
    local partial=${tarball%.tar}.partial.tar
    if ! mmdebstrap --mode=root --skip=cleanup/apt/lists "$@" bookworm "$partial" \
           >"$cache/mmdebstrap-$key.log" 2>&1; then
      tail -n 20 "$cache/mmdebstrap-$key.log" >&2
      rm -rf "$partial"
      if grep -qE 'Could not resolve|Failed to fetch|Temporary failure|Could not connect|Connection (refused|timed out)' \
           "$cache/mmdebstrap-$key.log"; then
        fail "mmdebstrap could not reach the Debian package registry, so no clean root could be made" \
          "(the whole log is in $cache/mmdebstrap-$key.log)"
      fi
      fail "mmdebstrap could not make the bookworm root (the whole log is in $cache/mmdebstrap-$key.log)"
    fi
    mv "$partial" "$tarball"
  fi
  echo "$tarball"
}

in_root_pid=
end_root() {
  # The first process of the root's pid namespace: its end ends every
  # process of the root (a timeout of ctest ends the caller first).
  if [ -n "$in_root_pid" ]; then
    pkill -KILL -P "$in_root_pid" 2>/dev/null || true
    wait "$in_root_pid" 2>/dev/null || true
  fi
  in_root_pid=
}

in_root() {
  local net=() private=
  if [ "$1" = --private-network ]; then
    net=(--net)
    private=1
    shift
  fi
  local root=$1
  shift
  PRIVATE_NETWORK=$private unshare --mount --pid --fork --kill-child "${net[@]}" -- /bin/bash -c '
    set -e
    root=$1
    shift
    mount --make-rprivate /
    [ -z "$PRIVATE_NETWORK" ] || ip link set lo up
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    # As a booted system has it (/var/lock points there).
    mkdir -m 1777 "$root/run/lock"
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

# Services of packages being installed are not started by their scripts in
# a root that is not booted.
no_service_starts() {  # root
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
  chmod 755 "$1/usr/sbin/policy-rc.d"
}
