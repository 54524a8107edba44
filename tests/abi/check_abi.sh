#!/usr/bin/env bash
# Compares the built library's exported interface (functions, their types)
# with the committed baseline. Any change or removal of an exported function
# fails. Added functions pass here: the export list check names every export
# exactly, and the baseline is regenerated with tools/update-abi-baseline.sh
# once an addition is final.
# Usage: check_abi.sh library baseline include-dir
set -euo pipefail
lib=$1
baseline=$2
headers=$3

command -v abidiff >/dev/null || { echo "abidiff not found (Debian package abigail-tools)"; exit 1; }
# Without DWARF abidiff sees only symbol names and would pass any change of
# a parameter type; a build without debug info cannot be checked.
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "$lib has no debug info (build type with -g needed); ABI check skipped"
  exit 77
fi

status=0
abidiff --no-default-suppression --fail-no-debug-info --hd2 "$headers" --drop-private-types \
  --exported-interfaces-only --no-added-syms "$baseline" "$lib" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the exported interface differs from $baseline (abidiff status $status)."
  echo "If the change is intended and keeps old callers working, run tools/update-abi-baseline.sh."
  exit 1
fi

exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {sub(/@.*/, "", $3); print $3}' | sort)
recorded=$(sed -n "s/.*<elf-symbol name='\([^']*\)'.*/\1/p" "$baseline" | sort)
missing=$(comm -23 <(echo "$exported") <(echo "$recorded"))
if [ -n "$missing" ]; then
  echo "note: exports not yet in the baseline (run tools/update-abi-baseline.sh when final):"
  echo "$missing" | sed 's/^/  /'
fi
echo "exported interface matches $baseline"
