#!/usr/bin/env bash
# A private D-Bus bus with the substitute device/account service, for the
# demo and the benchmarks (the tests use tests/support/dbus_harness.h).
#
#   private-bus.sh start <dir> [service args...]
#       starts dbus-daemon with its own configuration and a socket in <dir>,
#       then tools/device-service on it, waits until the service owns its
#       names, and prints the line DBUS_SYSTEM_BUS_ADDRESS=<address>
#       (the same address is in <dir>/address).
#   private-bus.sh stop <dir>
#       stops the service and the daemon started in <dir>.
#
# DEVICE_SERVICE names the service executable; by default the newest
# build/*/tools/device-service of this checkout.
set -euo pipefail

usage() {
  echo "usage: $0 start <dir> [service args...] | stop <dir>" >&2
  exit 2
}

find_service() {
  if [ -n "${DEVICE_SERVICE:-}" ]; then
    echo "$DEVICE_SERVICE"
    return
  fi
  local top candidate
  top=$(cd "$(dirname "$0")/.." && pwd)
  candidate=$(ls -t "$top"/build/*/tools/device-service 2>/dev/null | head -n 1 || true)
  if [ -z "$candidate" ]; then
    echo "$0: no built device-service; build first or set DEVICE_SERVICE" >&2
    exit 1
  fi
  echo "$candidate"
}

stop_pid() {  # pid-file
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_stop() {
  local dir=$1
  stop_pid "$dir/device-service.pid"
  stop_pid "$dir/dbus-daemon.pid"
  rm -f "$dir/bus" "$dir/address" "$dir/ready"
}

wait_for() {  # file, what[, pid that must stay alive]
  local i
  for i in $(seq 200); do
    [ -s "$1" ] && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  echo "$0: $2 did not start; see $dir/*.log" >&2
  cmd_stop "$dir"
  exit 1
}

cmd_start() {
  dir=$1
  shift
  local service
  service=$(find_service)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Socket paths are limited to 107 bytes.
  if [ ${#dir} -gt 100 ]; then
    echo "$0: $dir is too long a path for a socket" >&2
    exit 1
  fi
  cmd_stop "$dir"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --nosyslog --nopidfile \
    --print-address=3 --print-pid=4 3>"$dir/address" 4>"$dir/dbus-daemon.pid" 2>>"$dir/dbus-daemon.log"
  wait_for "$dir/address" dbus-daemon
  wait_for "$dir/dbus-daemon.pid" dbus-daemon
  local address
  address=$(head -n 1 "$dir/address")
  : >"$dir/ready"
  "$service" --address "$address" --ready-fd 3 "$@" 3>"$dir/ready" </dev/null \
    >>"$dir/device-service.log" 2>&1 &
  echo $! >"$dir/device-service.pid"
  wait_for "$dir/ready" device-service $!
  echo "DBUS_SYSTEM_BUS_ADDRESS=$address"
}

[ $# -ge 2 ] || usage
case "$1" in
  start) shift; cmd_start "$@" ;;
  stop) cmd_stop "$2" ;;
  *) usage ;;
esac
