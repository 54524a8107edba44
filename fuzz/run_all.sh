#!/usr/bin/env bash
# fuzz/run_all.sh <build-dir> <seconds>
# Runs every fuzz target of the build for the given time, one after the
# other, each on a scratch copy of its committed seed corpus (the repository
# is never written). A target is fuzz/<name>_fuzz.cpp with its seeds in
# fuzz/corpus/<name>/ and, optionally, a dictionary fuzz/<name>.dict.
# Crashing inputs are kept in <build-dir>/fuzz-artifacts/. Fails when any
# target finds a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_all.sh <build-dir> <seconds>}" && pwd)
seconds=${2:?usage: run_all.sh <build-dir> <seconds>}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
shopt -s nullglob
for source in "$here"/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  binary=$build/fuzz/$target
  if [ ! -x "$binary" ]; then
    echo "missing $binary (build the fuzz configuration first)" >&2
    failed+=("$name")
    continue
  fi
  corpus=$scratch/$name
  mkdir -p "$corpus"
  if [ -d "$here/corpus/$name" ]; then
    cp -R "$here/corpus/$name/." "$corpus/"
  fi
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/$name-")
  if [ -f "$here/$name.dict" ]; then
    args+=(-dict="$here/$name.dict")
  fi
  log=$scratch/$name.log
  echo "== $name: ${seconds}s"
  status=0
  "$binary" "${args[@]}" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus_size=$(find "$corpus" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    failed+=("$name")
    summary+=("$name: FAULT (exit $status) after ${execs:-?} executions; see $artifacts")
  else
    summary+=("$name: ${execs:-?} executions, corpus $corpus_size inputs, no fault")
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with faults: ${failed[*]}" >&2
  exit 1
fi
