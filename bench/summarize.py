#!/usr/bin/env python3
"""The table of the figures that matter, from one run of every benchmark.

Reads the Google Benchmark JSON files that bench/run_all.sh wrote, prints one
Markdown table (each figure beside the figure it is judged against, both
measured in the same run) and writes it, with the machine it ran on, into
bench/RESULTS.md.

The figures are the table FIGURES below, each naming its runs exactly as
Google Benchmark names them. The summary fails (exit status 1, RESULTS.md
left as it was) on an unreadable result file, a benchmark that reported an
error, an executable that failed, and a figure whose run is missing (unless
--partial says that the run was filtered; nothing is written then).
"""

import argparse
import datetime
import glob
import json
import math
import os
import platform
import subprocess
import sys

KIB = 1 << 10
SEARCH_KINDS = ((0, "near-miss"), (1, "quoted"), (2, "overlapping"))
SEARCH_SIZES = ((KIB, "1 KiB"), (16 * KIB, "16 KiB"), (256 * KIB, "256 KiB"))
THREADS = (1, 2, 4, 8)


def threaded(name, threads):
    return "%s/real_time/threads:%d" % (name, threads)


# One row: the group it stands in, its text, how it is measured ("time" per
# call, "rate" per second over all threads, or "per_byte" of the run's
# argument size), its run, the run it is judged against (or a tuple of runs
# whose figures add up) with that run's text, and a target for the ratio
# run / against ("<= x" or ">= x").
def row(group, figure, unit, run, against=None, against_text="", target=None, size=None):
    return dict(group=group, figure=figure, unit=unit, run=run, against=against, against_text=against_text,
                target=target, size=size)


# A figure that a benchmark reports as a counter of its run (unit
# "counter:NAME", shown with suffix). With a run to be judged against, the
# target is for the ratio as above; without one it is for the figure itself.
def counter_row(group, figure, run, counter, suffix, target=None, against=None, against_text=""):
    f = row(group, figure, "counter:" + counter, run, against, against_text, target)
    f["suffix"] = suffix
    return f


FIGURES = []
for size, text in ((16, "16 B"), (64, "64 B"), (200, "200 B"), (1 << 20, "1 MiB")):
    FIGURES.append(row("MD5 (time per digest)", "our MD5, " + text, "time", "BM_library_md5/%d" % size,
                       "BM_openssl_md5/%d" % size, "OpenSSL MD5"))
FIGURES += [
    row("Digest server side (time per call)", "Digest verification, 1 thread", "time",
        threaded("BM_digest_verification", 1),
        (threaded("BM_floor_digest_computations", 1), threaded("BM_floor_parameters_read", 1)),
        "4 MD5 + parameters file read"),
    row("Digest server side (time per call)", "Challenge, 1 thread", "time", threaded("BM_challenge", 1),
        "BM_library_md5/16", "nonce MD5 (one block)"),
]
# Each RFC 7616 hash against MD5 in the same run: the whole verification by a
# server offering all three, the request digest with rspauth alone, and one
# client answer under a nonce in use.
for index, name in ((1, "SHA-256"), (2, "SHA-512-256")):
    # The server's two run in real time (UseRealTime), the client's does not.
    for run, what, target, option in (("BM_digest_verification_by_algorithm", "verification", "<= 1.3", "/real_time"),
                                      ("BM_digest_computations_by_algorithm", "response + rspauth", None, "/real_time"),
                                      ("BM_digest_same_nonce_by_algorithm", "client answer", "<= 1.3", "")):
        FIGURES.append(row("Digest algorithms (time per call)", "%s %s" % (name, what), "time",
                           "%s/%d%s" % (run, index, option), "%s/0%s" % (run, option), "MD5 " + what,
                           target if index == 1 else None))
for population in (100, 1000, 10000):
    FIGURES.append(row("Nonce check (time per check)", "check_nonce, %s nonces" % format(population, ","), "time",
                       "BM_check_nonce/%d" % population, None if population == 100 else "BM_check_nonce/100",
                       "100 nonces", "<= 1.5" if population == 10000 else None))
SHARED = "Nonces shared by processes"
PROCESSES_RUN = "BM_check_nonce_processes/%d/%d/iterations:3/manual_time"
FIGURES += [
    row(SHARED, "check_nonce with a count, 1,000 nonces, shared store", "time",
        "BM_check_nonce_with_count_shared/1000", "BM_check_nonce_with_count/1000", "store of one process", "<= 1.3"),
    row(SHARED, "check_nonce with a count, 10,000 nonces, shared store", "time",
        "BM_check_nonce_with_count_shared/10000", "BM_check_nonce_with_count/10000", "store of one process"),
    counter_row(SHARED, "8 processes checking at once, one shared store: checks/s per process", PROCESSES_RUN % (8, 1),
                "per_process_checks_per_s", " /s", ">= 0.7", PROCESSES_RUN % (1, 1), "1 process"),
    counter_row(SHARED, "8 processes checking at once, a store each: checks/s per process", PROCESSES_RUN % (8, 0),
                "per_process_checks_per_s", " /s", None, PROCESSES_RUN % (1, 0), "1 process"),
    # What sharing costs against the most 8 processes reach on this machine
    # with no state in common.
    counter_row(SHARED, "8 processes checking at once, one shared store against a store each", PROCESSES_RUN % (8, 1),
                "per_process_checks_per_s", " /s", None, PROCESSES_RUN % (8, 0), "8 processes, a store each"),
]
FLOOD = "Flood of unauthenticated requests"
FLOOD_RUN = "BM_ChallengeFlood/4/iterations:1/repeats:1/manual_time"
STORE_RUN = "BM_StoreAtTheLimit/iterations:1/repeats:1/manual_time"
UPDATING_RUN = "BM_VerificationsWhileUpdating/updaters:%d/iterations:1/repeats:1/manual_time"
FIGURES += [
    counter_row(FLOOD, "Challenge flood, 4 threads, 20 s: peak RSS growth", FLOOD_RUN, "peak_rss_growth_MB", " MB",
                "< 8"),
    counter_row(FLOOD, "Challenge flood: challenges per second", FLOOD_RUN, "challenges_per_s", " /s"),
    counter_row(FLOOD, "Challenge flood: nonces remembered at the end", FLOOD_RUN, "remembered_nonces", ""),
    counter_row(FLOOD, "Challenge flood: longest lock hold, on CPU", FLOOD_RUN, "longest_cpu_hold_ms", " ms",
                "<= 1"),
    counter_row(FLOOD, "Challenge flood: longest lock hold, wall clock (counts descheduled time)", FLOOD_RUN,
                "longest_hold_ms", " ms"),
    counter_row(FLOOD, "Challenge flood: signed-in client, median wait", FLOOD_RUN, "signin_median_ms", " ms"),
    counter_row(FLOOD, "Challenge flood: signed-in client, worst wait", FLOOD_RUN, "signin_worst_ms", " ms",
                "<= 50"),
    counter_row(FLOOD, "Challenge flood: signed-in requests refused", FLOOD_RUN, "signin_refused", "",
                "<= 0"),
    counter_row(FLOOD, "Challenge flood: signed-in requests told stale", FLOOD_RUN, "signin_stale", "", "<= 0"),
    counter_row(FLOOD, "Store at its limit (16,384): memory per remembered nonce", STORE_RUN, "bytes_per_nonce",
                " B", "<= 160"),
    counter_row(FLOOD, "Store at its limit: longest lock hold, on CPU", STORE_RUN, "longest_cpu_hold_at_limit_ms",
                " ms", "<= 1"),
    counter_row(FLOOD, "Store at its limit: emptying it when all expire, lock hold", STORE_RUN, "expiry_hold_ms",
                " ms", "<= 1"),
    counter_row(FLOOD, "Store at its limit: memory left after expiry", STORE_RUN, "rss_left_after_expiry_kB",
                " kB"),
    counter_row(FLOOD, "Verifications while 2 threads update the password file", UPDATING_RUN % 2,
                "verifications_per_s", " /s", ">= 0.5", UPDATING_RUN % 0, "no updates"),
    counter_row(FLOOD, "Flood through the module in httpd, 4 connections: child RSS growth", "httpd_flood",
                "child_rss_growth_MB", " MB", "< 16"),
    counter_row(FLOOD, "Flood through the module in httpd: 401s per second", "httpd_flood", "answered_per_s", " /s"),
]
for index, kind in SEARCH_KINDS:
    for size, text in SEARCH_SIZES:
        FIGURES.append(row("Token search on adversarial texts (time per byte)",
                           "find_token, %s text, %s" % (kind, text), "per_byte",
                           "BM_find_token/%d/%d" % (index, size), "BM_floor_one_strcasestr/%d/%d" % (index, size),
                           "one strcasestr pass", size=size))
    FIGURES.append(row("Token search on adversarial texts (time per byte)",
                       "find_token, %s text, 256 KiB against 1 KiB (flat)" % kind, "per_byte",
                       "BM_find_token/%d/%d" % (index, 256 * KIB), "BM_find_token/%d/%d" % (index, KIB),
                       "1 KiB", "<= 1.5", size=(256 * KIB, KIB)))
for scheme in ("sha256crypt", "yescrypt"):
    for threads in THREADS:
        FIGURES.append(row("Basic checks (per second, all threads)", "Basic checks, %s, %d thread%s" % (scheme, threads, "s" * (threads > 1)),
                           "rate", threaded("BM_basic_check_" + scheme, threads),
                           None if threads == 1 else threaded("BM_basic_check_" + scheme, 1), "1 thread",
                           None if threads == 1 else ">= %.1f" % (0.7 * threads)))
for threads in THREADS:
    FIGURES.append(row("Digest verifications (per second, all threads)", "Digest verifications, %d thread%s" % (threads, "s" * (threads > 1)),
                       "rate", threaded("BM_digest_verification", threads),
                       None if threads == 1 else threaded("BM_digest_verification", 1), "1 thread"))
# The shared steps of every request, 8 threads against 1: a lock that the
# requests wait on keeps the rate of 8 threads near (or below) that of one.
for run, text in (("BM_request_file_look", "look at the watched files"),
                  ("BM_request_throttle_client/0", "throttle, one client on 8 connections"),
                  ("BM_request_throttle_account", "throttle, one account on 8 connections"),
                  ("BM_request_nonce_in_use", "check of a nonce in use, one per connection"),
                  ("BM_request_challenge", "challenge")):
    FIGURES.append(row("Request path (per second, all threads)", text + ", 8 threads", "rate", threaded(run, 8),
                       threaded(run, 1), "1 thread"))
# Refusals: an unknown user against a known user with a wrong secret, which
# must cost the same within 10% either way; and 50 connections resending a
# wrong Digest answer through httpd, with the throttle on and off.
for where, prefix, suffix in (("in-process", "BM_refusal_", "/real_time"), ("through httpd", "BM_httpd_refusal_", "")):
    for scheme, unknown, known, known_text in (("Basic", "basic_unknown_user", "basic_wrong_password",
                                                "known user, wrong password"),
                                               ("Digest", "digest_unknown_user", "digest_wrong_response",
                                                "known user, wrong response")):
        FIGURES.append(row("Refusals (time per refused request, 1 client)",
                           "%s, unknown user, %s" % (scheme, where), "time", prefix + unknown + suffix,
                           prefix + known + suffix, known_text, "within 0.1"))
for mode, suffix in (("throttle on", "throttle"), ("throttle off", "no_throttle")):
    group = "Wrong Digest answers resent by 50 connections, through httpd"
    FIGURES += [
        row(group, "legitimate client's median latency, %s" % mode, "time",
            "BM_httpd_legit_latency_attack_" + suffix, "BM_httpd_legit_latency_idle", "no attacker",
            "<= 2.0" if suffix == "throttle" else None),
        row(group, "answers to 4 other connections, %s" % mode, "rate", "BM_httpd_others_attack_" + suffix,
            "BM_httpd_others_idle", "no attacker", ">= 0.8" if suffix == "throttle" else None),
        row(group, "answers to the 50 attacker connections, %s" % mode, "rate",
            "BM_httpd_attacker_answers_" + suffix),
    ]


def load(folder, problems):
    """Run name -> median entry (the single entry when not repeated)."""
    runs, context = {}, {}
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            entries = data["benchmarks"]
        except (OSError, ValueError, KeyError, TypeError) as fault:
            problems.append("%s: not a whole result file (%s)" % (os.path.basename(path), fault))
            continue
        context = context or data.get("context", {})
        for entry in entries:
            name = entry.get("run_name", entry.get("name"))
            if entry.get("error_occurred"):
                problems.append("%s: %s" % (name, entry.get("error_message", "error")))
            elif entry.get("run_type") != "aggregate" or entry.get("aggregate_name") == "median":
                runs[name] = entry
            if entry.get("aggregate_name") == "cv" and name in runs:
                runs[name]["cv"] = entry["real_time"]
    return runs, context


SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def value(entry, unit, size):
    """The figure of one run: ns per call, calls per second, ns per byte, or
    a counter the run reports."""
    if unit.startswith("counter:"):
        result = float(entry[unit.split(":", 1)[1]])
        if not math.isfinite(result) or result < 0:
            raise ValueError("%s: no usable %s" % (entry.get("run_name"), unit))
        return result
    ns = float(entry["real_time"]) * SCALE[entry.get("time_unit", "ns")]
    if unit == "rate":
        result = float(entry.get("items_per_second") or 1e9 / ns)
    elif unit == "per_byte":
        result = ns / size
    else:
        result = ns
    if not math.isfinite(result) or result <= 0:
        raise ValueError("%s: no usable time" % entry.get("run_name"))
    return result


def shown(number, unit, suffix=""):
    if unit.startswith("counter:"):
        if suffix == " /s":
            return shown(number, "rate")
        return "%.3g%s" % (number, suffix)
    if unit == "per_byte":
        return "%.3g ns/byte" % number
    if unit == "rate":
        for scale, suffix in ((1e6, " M/s"), (1e3, " k/s"), (1, " /s")):
            if number >= scale or scale == 1:
                return "%.3g%s" % (number / scale, suffix)
    for scale, suffix in ((1e9, " s"), (1e6, " ms"), (1e3, " µs"), (1, " ns")):
        if number >= scale or scale == 1:
            return "%.3g%s" % (number / scale, suffix)


def noise(entry):
    cv = entry.get("cv")
    return " (±%.0f%%)" % (cv * 100) if cv is not None and cv >= 0.05 else ""


def table(runs, problems, partial):
    lines = ["| Figure | Measured | Against (same run) | Ratio | Target | Met |", "|---|---|---|---:|---|---|"]
    group = None
    for f in FIGURES:
        if f["group"] != group:
            group = f["group"]
            lines.append("| **%s** | | | | | |" % group)
        sizes = f["size"] if isinstance(f["size"], tuple) else (f["size"], f["size"])
        against_runs = f["against"] if isinstance(f["against"], tuple) else (f["against"],) if f["against"] else ()
        missing = [name for name in (f["run"],) + against_runs if name not in runs]
        if missing:
            if not partial:
                problems.append("%s: no run %s" % (f["figure"], ", ".join(missing)))
            lines.append("| %s | not measured | — | — | — | — |" % f["figure"])
            continue
        try:
            measured = value(runs[f["run"]], f["unit"], sizes[0])
            against = sum(value(runs[name], f["unit"], sizes[1]) for name in against_runs) or None
        except (KeyError, TypeError, ValueError) as fault:
            problems.append("%s: %s" % (f["figure"], fault))
            continue
        ratio = measured / against if against else None
        met = "—"
        judged = ratio if against_runs else measured
        if f["target"] and judged is not None:
            op, limit = f["target"].split()
            if op == "within":
                passed = abs(judged - 1) <= float(limit)
            else:
                passed = {"<=": judged <= float(limit), ">=": judged >= float(limit), "<": judged < float(limit)}[op]
            met = "yes" if passed else "**no**"
        suffix = f.get("suffix", "")
        lines.append("| %s | %s%s | %s | %s | %s | %s |" % (
            f["figure"], shown(measured, f["unit"], suffix), noise(runs[f["run"]]),
            "%s: %s" % (f["against_text"], shown(against, f["unit"], suffix)) if against else "—",
            "%.2f" % ratio if ratio is not None else "—",
            f["target"].replace("<=", "≤").replace(">=", "≥").replace("within 0.1", "1 ± 0.1")
            if f["target"] else "—", met))
    return "\n".join(lines)


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=10, check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    return out.splitlines()[0].strip() if out else ""


def machine(args, context):
    cache = {}
    try:
        with open(os.path.join(args.build, "CMakeCache.txt"), encoding="utf-8") as f:
            cache = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line and not line.startswith(("#", "//")))
    except OSError:
        pass
    compiler = cache.get("CMAKE_CXX_COMPILER:FILEPATH", cache.get("CMAKE_CXX_COMPILER:STRING", ""))
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo", encoding="utf-8")
                  if line.startswith("model name")), "unknown")
    try:
        with open(os.path.join(args.results, "loadavg"), encoding="utf-8") as f:
            load = f.read().strip()
    except OSError:
        load = "unknown"
    return "\n".join([
        "- CPU: %s, %s logical cores, %s MHz" % (model, os.cpu_count(), context.get("mhz_per_cpu", "?")),
        "- Kernel: %s %s" % (platform.system(), platform.release()),
        "- Compiler: %s (%s build)" % (first_line([compiler, "--version"]) or compiler or "unknown",
                                      cache.get("CMAKE_BUILD_TYPE:STRING", "?")),
        "- Load average when the run started (1, 5, 15 min): %s" % load,
        "- Date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    ])


NOTES = """\
How the figures are made:
- Every figure is the median of the repetitions; "(±N%)" marks one whose
  repetitions spread by 5% or more. The thread figures are calls per second
  over all threads, from the wall-clock time of the run (UseRealTime), so
  more threads than idle cores cannot show more than those cores give.
- MD5: this library's MD5 against OpenSSL's on the same bytes.
- Digest verification: one accepted request through the request entry (qop
  auth, a new nonce count each time) against the four MD5 computations of
  its response and rspauth; the parameters file read that each request
  makes is shown beside. Challenge: one challenge against the one MD5 its
  nonce needs.
- Nonce check: check_nonce with 100, 1,000 or 10,000 answered nonces
  remembered (the keyed authenticator is checked on each call).
- Flood (bench/nonce_flood_bench): four threads ask for challenges for
  HTTP_AUTH_FLOOD_SECONDS (20 s) while a signed-in client uses its nonce every
  100 ms and answers a fresh challenge every 2 s, 100 ms after it got it; RSS
  sampled every 20 ms. Each hold of the library lock is timed from its
  outermost take to its last release (the mutex calls wrapped at link time),
  by the holder's CPU time and by the wall clock, which also counts time the
  holder was descheduled (see the load). The store at its limit: as many
  answered nonces as it holds, twice as many more (each drops the oldest),
  then all expired at once. Verifications while updating: one thread
  verifies while none or two others change a password in a loop (real
  writes and syncs in a sandbox tree). Through httpd (bench/httpd_flood.py):
  one child with the module, four connections of pipelined requests without
  credentials as long as the in-process flood, the child's RSS sampled every
  100 ms against its idle size.
- Token search: find_token on texts where every candidate but the last is
  rejected, against one strcasestr pass; per byte, 256 KiB against 1 KiB
  shows that the search stays linear.
- Basic checks: check_basic_password with the cheapest settings of each hash
  scheme, one user per thread; the target is 0.7 x the number of threads,
  which only a machine with that many idle cores can show (see the load).
- Refusals: http_auth_server_auth_user in-process, and a GET through the
  module in httpd on 127.0.0.1 (one keep-alive connection, the four kinds
  alternated try by try, the throttle off so that every try reaches the
  library); unknown user against known user with a wrong secret, within 10%
  either way. Basic users: yescrypt at libxcrypt's default cost in-process,
  bcrypt cost 5 through httpd; the Digest refusals include the 20 ms pause.
- Attack: one httpd child with 25 worker threads; 50 connections from
  127.0.0.2 (5 processes) resend one wrong Digest header for 15 s while a
  legitimate client on 127.0.0.3 sends a correct request every 10 ms and four
  connections from 127.0.0.4 send correct requests back to back, against the
  same two clients with no attacker. The attacker shares the machine: on a
  busy one (see the load) the figures are lower bounds.
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="folder of the benchmark JSON files")
    parser.add_argument("--build", default="", help="the benchmark build folder (for the compiler)")
    parser.add_argument("--output", default="", help="Markdown file to write (bench/RESULTS.md)")
    parser.add_argument("--min-time", default="?")
    parser.add_argument("--repetitions", default="?")
    parser.add_argument("--failed", default="", help="benchmark executables that failed, blank-separated")
    parser.add_argument("--partial", action="store_true", help="a filtered run: figures may be missing")
    args = parser.parse_args()

    problems = []
    problems.extend("%s: the executable failed" % name for name in args.failed.split())
    runs, context = load(args.results, problems)
    text = table(runs, problems, args.partial)
    print(text)
    if problems:
        kept = "; %s is left as it was" % args.output if args.output and not args.partial else ""
        print("\nThe run is not usable%s:" % kept, file=sys.stderr)
        for problem in problems:
            print("- " + problem, file=sys.stderr)
        return 1
    if args.output and not args.partial:
        document = [
            "# Benchmark results", "",
            "Written by `./run bench` (bench/run_all.sh and bench/summarize.py); run it again rather than "
            "editing this file.", "", "## Machine", "", machine(args, context), "", "## Figures", "",
            "Medians of %s repetitions of at least %s s each; every ratio is against a figure measured in "
            "the same run." % (args.repetitions, args.min_time), "", text, "", NOTES]
        # Sections that other benchmark scripts write after their marker (an
        # HTML comment line) are kept as they are.
        try:
            with open(args.output, encoding="utf-8") as f:
                previous = f.read()
        except OSError:
            previous = ""
        kept = previous.find("\n<!-- ")
        if kept >= 0:
            document.append(previous[kept + 1:].rstrip("\n"))
        with open(args.output, "w", encoding="utf-8") as f:
            f.write("\n".join(document))
        print("written to %s" % args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
