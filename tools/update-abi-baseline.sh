#!/usr/bin/env bash
# Writes tests/abi/libhttp_auth.abi, the baseline of the exported interface
# that the abi_matches_baseline test compares the library with. Run it when
# exports are added (or deliberately changed) and commit the result.
# The library is built afresh without sanitizers and with debug info, since
# the baseline records the functions' types from DWARF.
# Usage: tools/update-abi-baseline.sh [build-dir]   (default build/abi)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/abi}
command -v abidw >/dev/null || { echo "abidw not found (Debian package abigail-tools)" >&2; exit 1; }

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTP_AUTH_SANITIZE= \
  -DHTTP_AUTH_BUILD_TESTS=OFF -DHTTP_AUTH_BUILD_BENCH=OFF -DHTTP_AUTH_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --target http_auth -j 6 >/dev/null
lib=$(find "$build" -maxdepth 1 -name 'libhttp_auth.so.1' | head -n 1)
[ -n "$lib" ] || { echo "libhttp_auth.so.1 not found in $build" >&2; exit 1; }

# Only what callers see: exported functions and the types reachable from
# the public header, without source locations, paths or DT_NEEDED entries,
# so that the file changes only when the interface does.
out=$top/tests/abi/libhttp_auth.abi
abidw --headers-dir "$top/include" --drop-private-types --exported-interfaces-only \
  --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs --no-elf-needed \
  --type-id-style hash --out-file "$out" "$lib"
count=$(grep -c '<elf-symbol ' "$out" || true)
echo "wrote $out ($count exported functions)"
