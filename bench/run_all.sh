#!/usr/bin/env bash
# bench/run_all.sh <build-dir>
# Runs every *_bench executable of a benchmark build with JSON output, then
# bench/summarize.py, which prints the table of the figures that matter and
# writes it, with the machine it ran on, into bench/RESULTS.md.
#
# BENCH_MIN_TIME (seconds per repetition, default 0.2) and BENCH_REPETITIONS
# (default 5; the table uses the medians) trade run time for steadiness; the
# defaults keep the whole run within a few minutes. BENCH_FILTER passes a
# --benchmark_filter regular expression to every executable.
# A benchmark executable that fails, an error or damaged output fails the
# run (status 1) and leaves RESULTS.md as it was. A filtered run only prints
# the figures it has.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_all.sh <build-dir>}" && pwd)
min_time=${BENCH_MIN_TIME:-0.2}
repetitions=${BENCH_REPETITIONS:-5}
output=${BENCH_RESULTS:-$here/RESULTS.md}

results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"

# The load when the run starts, to judge the thread figures by: other work
# on the machine takes cores away from the threaded benchmarks.
cut -d' ' -f1-3 /proc/loadavg >"$results/loadavg"

mapfile -t executables < <(find "$build" -type f -perm -u+x -name '*_bench' -not -path '*/CMakeFiles/*' | sort)
if [ ${#executables[@]} -eq 0 ]; then
  echo "no *_bench executables under $build (configure with -DHTTP_AUTH_BUILD_BENCH=ON and build)" >&2
fi

args=(--benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions"
      --benchmark_report_aggregates_only=true --benchmark_out_format=json)
if [ -n "${BENCH_FILTER:-}" ]; then
  args+=(--benchmark_filter="$BENCH_FILTER")
fi

failed=()
for executable in "${executables[@]}"; do
  name=$(basename "$executable")
  echo "== $name"
  # Each benchmark makes its own sandbox tree and private bus where it
  # needs them; its working folder is a scratch one so nothing lands in the
  # build tree.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_bench.XXXXXX")
  status=0
  (cd "$scratch" && "$executable" "${args[@]}" --benchmark_out="$results/$name.json") || status=$?
  rm -rf "$scratch"
  if [ "$status" -ne 0 ]; then
    echo "$name failed with status $status" >&2
    failed+=("$name")
  fi
done

# The same flood through the module in httpd (HTTP_AUTH_FLOOD_SECONDS long,
# as the in-process flood); the benchmark build makes the module.
if [ -z "${BENCH_FILTER:-}" ]; then
  echo "== httpd_flood.py"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_bench.XXXXXX")
  status=0
  (cd "$scratch" && python3 "$here/httpd_flood.py" "$build" --seconds "${HTTP_AUTH_FLOOD_SECONDS:-20}" \
    --result "$results/httpd_flood.json") || status=$?
  rm -rf "$scratch"
  if [ "$status" -ne 0 ]; then
    echo "httpd_flood.py failed with status $status" >&2
    failed+=("httpd_flood.py")
  fi
fi

summary=(--results "$results" --build "$build" --output "$output" --min-time "$min_time"
         --repetitions "$repetitions" --failed "${failed[*]:-}")
if [ -n "${BENCH_FILTER:-}" ]; then
  summary+=(--partial)
fi
# Fails on a failed executable, an error, damaged output or a missing figure.
python3 "$here/summarize.py" "${summary[@]}"
