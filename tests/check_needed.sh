#!/usr/bin/env bash
# The library names each given soname among its NEEDED entries.
set -euo pipefail
lib=$1
shift
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for soname in "$@"; do
  if ! grep -qx "$soname" <<<"$needed"; then
    echo "$lib does not name $soname as NEEDED; it has:" $needed
    status=1
  fi
done
[ $status -eq 0 ] && echo "NEEDED:" $needed
exit $status
