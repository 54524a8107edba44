#!/usr/bin/env bash
# The shared library exports exactly the functions listed in exports.txt,
# each under the version node given beside it, and nothing else.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^VERS_1\.[0-9]*$' | sort)
wanted=$(grep -v '^#' "$expected" | sed '/^$/d' | awk '{print $1 "@@" $2}' | sort)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols differ from $expected:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libhttp_auth.so.1" ]; then
  echo "soname is '$soname', not libhttp_auth.so.1"
  exit 1
fi
echo "$(echo "$actual" | wc -l) exports as listed; soname $soname"
