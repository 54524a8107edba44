#!/usr/bin/env python3
"""Two benchmark builds side by side in one run: a before and an after.

    bench/side_by_side.py BEFORE_BUILD AFTER_BUILD [--rounds N] [--filter RE]
                          [--bench NAME ...] [--cpus LIST]

Runs each benchmark executable of both builds in alternating rounds (before,
after, after, before, ...), each pinned to the same cores, so that a change
of the machine's load falls on both alike. A figure is the median over the
rounds of each round's median; the table gives both, their ratio as a cost
(for a rate the run counts itself, before over after) and the spread of the
after build's rounds (the largest round over the smallest).
Rows whose after figure is more than --limit worse are marked, and the exit
status is 1 when there is one, so that a script can tell.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

DEFAULT_BENCHES = (
    "nonce_check_bench",
    "digest_verify_bench",
    "digest_algorithm_bench",
    "passwd_update_bench",
)


def find_executable(build, name):
    for root, _dirs, files in os.walk(build):
        if "CMakeFiles" in root:
            continue
        if name in files:
            path = os.path.join(root, name)
            if os.access(path, os.X_OK):
                return path
    sys.exit(f"{name}: not found under {build} (configure with -DHTTP_AUTH_BUILD_BENCH=ON and build)")


def run_once(executable, args, cpus):
    command = [executable, "--benchmark_format=json", "--benchmark_report_aggregates_only=true"] + args
    if cpus:
        command = ["taskset", "-c", cpus] + command
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    figures = {}
    runs = json.loads(done.stdout)["benchmarks"]
    # A single repetition reports no aggregates: its one run is the median.
    wanted = [r for r in runs if r.get("aggregate_name") == "median"] or runs
    for run in wanted:
        if "error_occurred" in run:
            sys.exit(f"{executable}: {run['run_name']}: {run.get('error_message', 'error')}")
        figures[run["run_name"]] = (run["real_time"], run["time_unit"], False)
        # Rates a run counts itself (a manual-time run's time is fixed).
        for key, value in run.items():
            if key.endswith("_per_s") and isinstance(value, (int, float)):
                figures[f"{run['run_name']} {key}"] = (value, "/s", True)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--min-time", default="0.2")
    parser.add_argument("--filter", default="")
    parser.add_argument("--bench", action="append", help="an executable's name (default: the store, check, update)")
    parser.add_argument("--cpus", default="", help="taskset list both builds run on, e.g. 2-5")
    parser.add_argument("--limit", type=float, default=1.05, help="after/before beyond which a row is marked")
    options = parser.parse_args()

    args = [f"--benchmark_repetitions={options.repetitions}", f"--benchmark_min_time={options.min_time}"]
    if options.filter:
        args.append(f"--benchmark_filter={options.filter}")
    with open("/proc/loadavg") as loadavg:
        load_at_start = " ".join(loadavg.read().split()[:3])

    worse = 0
    print(f"load at start: {load_at_start}; {options.rounds} rounds, alternating; cpus {options.cpus or 'any'}\n")
    print("| Benchmark | before | after | cost after / before | after spread |")
    print("|---|---:|---:|---:|---:|")
    for name in options.bench or DEFAULT_BENCHES:
        builds = {"before": find_executable(options.before, name), "after": find_executable(options.after, name)}
        rounds = {"before": [], "after": []}
        for round_index in range(options.rounds):
            order = ("before", "after") if round_index % 2 == 0 else ("after", "before")
            for which in order:
                rounds[which].append(run_once(builds[which], args, options.cpus))
        for run_name in rounds["after"][0]:
            if not all(run_name in r for r in rounds["before"]):
                continue
            unit = rounds["after"][0][run_name][1]
            before = statistics.median(r[run_name][0] for r in rounds["before"])
            after_rounds = [r[run_name][0] for r in rounds["after"]]
            after = statistics.median(after_rounds)
            if before == 0 and after == 0:
                continue
            higher_is_better = rounds["after"][0][run_name][2]
            # As a cost: a rate that fell is worse, as a time that rose is.
            if higher_is_better:
                ratio = before / after if after > 0 else float("inf")
            else:
                ratio = after / before if before > 0 else float("inf")
            spread = max(after_rounds) / min(after_rounds) if min(after_rounds) > 0 else float("inf")
            mark = " **worse**" if ratio > options.limit else ""
            worse += bool(mark)
            print(f"| {run_name} | {before:.1f} {unit} | {after:.1f} {unit} | {ratio:.2f}{mark} | {spread:.2f} |")
        sys.stdout.flush()
    return 1 if worse else 0


if __name__ == "__main__":
    sys.exit(main())
