#!/usr/bin/env python3
"""The table of the figures that matter, from one run of every benchmark.

Reads the Google Benchmark JSON files that bench/run_all.sh wrote, prints
one Markdown table (each figure beside the floor or reference it is judged
against, both measured in the same run) and writes it, with the machine it
ran on, into bench/RESULTS.md.

A figure whose benchmark is absent, failed or was skipped with an error
shows as "not measured"; the summary itself never fails on missing or
damaged input. Benchmark names are matched without regard to case and
underscores (BM_DigestVerification and BM_digest_verification are the same),
so that renaming style does not silently drop a figure; the names tried are
listed with each figure below.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import subprocess
import sys

# Components of a run name that describe how it was run, not what it ran.
RUN_OPTIONS = ("real_time", "process_time", "manual_time")
NAMED_OPTIONS = ("threads", "min_time", "min_warmup_time", "repeats", "iterations")


def norm(name):
    return name.lower().replace("_", "")


def parse_run_name(run_name):
    """Base name, numeric arguments and thread count of a run name such as
    BM_x/16, BM_x/0/1024 or BM_x/real_time/threads:4."""
    parts = run_name.split("/")
    base, args, threads = parts[0], [], 1
    for part in parts[1:]:
        if part in RUN_OPTIONS:
            continue
        key, sep, value = part.partition(":")
        if sep and key == "threads":
            threads = int(value)
            continue
        if sep and key in NAMED_OPTIONS:
            continue
        # Plain arguments, or named ones (ArgNames: "population:100").
        text = value if sep else part
        try:
            args.append(int(text))
        except ValueError:
            args.append(text)
    return norm(base), tuple(args), threads


class Run:
    """One benchmark instance: the median of its repetitions where there
    are several, else its single run."""

    def __init__(self, entry):
        unit = entry.get("time_unit", "ns")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}.get(unit, 1.0)
        self.name = entry.get("run_name") or entry.get("name", "?")
        self.real_ns = float(entry["real_time"]) * scale
        self.items_per_second = entry.get("items_per_second")
        self.bytes_per_second = entry.get("bytes_per_second")
        self.label = entry.get("label", "")
        self.cv = None

    def rate(self):
        """Operations per second over all threads."""
        if self.items_per_second:
            return float(self.items_per_second)
        return 1e9 / self.real_ns


class Results:
    def __init__(self, folder):
        self.runs = {}      # (base, args, threads) -> Run
        self.errors = {}    # (base, args, threads) -> message
        self.files = []
        self.damaged = []
        self.context = {}
        for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
            data = self._load(path)
            if data is None:
                self.damaged.append(os.path.basename(path))
                continue
            self.files.append(os.path.basename(path))
            if not self.context and isinstance(data.get("context"), dict):
                self.context = data["context"]
            self._add(data.get("benchmarks") or [])

    @staticmethod
    def _load(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        try:
            data = json.loads(text)
            return data if isinstance(data, dict) else None
        except ValueError:
            pass
        # A benchmark that crashed leaves its JSON unterminated: keep the
        # runs written before, closing the list after the last whole entry.
        end = len(text)
        for _ in range(1000):
            end = text.rfind("}", 0, end)
            if end < 0:
                break
            try:
                data = json.loads(text[:end + 1] + "]}")
                return data if isinstance(data, dict) else None
            except ValueError:
                continue
        return None

    def _add(self, entries):
        medians, means, singles, cvs = {}, {}, {}, {}
        for entry in entries:
            if not isinstance(entry, dict):
                continue
            try:
                key = parse_run_name(entry.get("run_name") or entry["name"])
                if entry.get("error_occurred"):
                    self.errors[key] = entry.get("error_message") or "error"
                    continue
                if entry.get("run_type") == "aggregate":
                    aggregate = entry.get("aggregate_name")
                    if aggregate == "median":
                        medians[key] = Run(entry)
                    elif aggregate == "mean":
                        means[key] = Run(entry)
                    elif aggregate == "cv":
                        cvs[key] = float(entry["real_time"])
                elif key not in singles:
                    singles[key] = Run(entry)
            except (KeyError, TypeError, ValueError):
                continue
        for source in (singles, means, medians):
            self.runs.update(source)
        for key, cv in cvs.items():
            if key in self.runs:
                self.runs[key].cv = cv

    def find(self, names, args=(), threads=1, label=None):
        """The run of the first of names with these arguments, or None.
        With a label, a run whose label matches takes the place of the
        first argument (kinds selected by an index and labelled by name)."""
        for name in names:
            base = norm(name)
            key = (base, tuple(args), threads)
            if key in self.runs and (label is None or self.runs[key].label in ("", label)):
                return self.runs[key]
            if label is not None:
                rest = tuple(args[1:])
                for (b, a, t), run in self.runs.items():
                    if b == base and t == threads and a[1:] == rest and run.label == label:
                        return run
        return None

    def error(self, names, args=(), threads=1):
        for name in names:
            message = self.errors.get((norm(name), tuple(args), threads))
            if message:
                return message
        return None


class Missing(Exception):
    """A benchmark the figure needs: absent (message None) or failed."""

    def __init__(self, benchmark, message=None):
        super().__init__(benchmark if message is None else "%s: %s" % (benchmark, message))
        self.benchmark = benchmark
        self.message = message


def need(results, names, args=(), threads=1, label=None):
    run = results.find(names, args, threads, label)
    if run is not None:
        return run
    message = results.error(names, args, threads)
    if message is None:
        raise Missing(names[0])
    shown = names[0] + "".join("/%s" % a for a in args) + ("/threads:%d" % threads if threads != 1 else "")
    raise Missing(shown, message)


def fmt_time(ns):
    if ns < 1e3:
        return "%.3g ns" % ns
    if ns < 1e6:
        return "%.3g µs" % (ns / 1e3)
    if ns < 1e9:
        return "%.3g ms" % (ns / 1e6)
    return "%.3g s" % (ns / 1e9)


def fmt_rate(per_second):
    for scale, suffix in ((1e6, "M/s"), (1e3, "k/s")):
        if per_second >= scale:
            return "%.3g %s" % (per_second / scale, suffix)
    return "%.3g /s" % per_second


def fmt_noise(run):
    # The spread of the repetitions, shown where it is large enough to
    # matter when reading a ratio.
    if run.cv is not None and run.cv >= 0.05:
        return " (±%.0f%%)" % (run.cv * 100)
    return ""


class Row:
    def __init__(self, figure, measured="not measured", against="", ratio=None, target="", met=None, note=""):
        self.figure = figure
        self.measured = measured
        self.against = against
        self.ratio = ratio
        self.target = target
        self.met = met
        self.note = note
        self.absent = None


def ratio_text(value):
    return "—" if value is None else "%.2f" % value


def verdict(row):
    if row.met is None:
        return "—"
    return "yes" if row.met else "**no**"


# Benchmark names, as the benchmark sources define them.
MD5_OURS = ["BM_library_md5"]
MD5_OPENSSL = ["BM_openssl_md5"]
VERIFY = ["BM_DigestVerification", "BM_digest_verification", "BM_digest_verify"]
CHALLENGE = ["BM_Challenge", "BM_challenge", "BM_www_auth"]
FLOOR_DIGEST = ["BM_FloorDigestComputations", "BM_floor_digest_computations"]
FLOOR_PARAMETERS = ["BM_FloorParametersRead", "BM_floor_parameters_read"]
FLOOR_CHALLENGE = ["BM_FloorChallenge", "BM_FloorNonce", "BM_FloorNonceDigest", "BM_floor_challenge", "BM_floor_nonce"]
CHECK_NONCE = ["BM_check_nonce", "BM_CheckNonce"]
FIND_TOKEN = ["BM_find_token", "BM_FindToken"]
FLOOR_SEARCH = ["BM_floor_one_strcasestr", "BM_FloorOneStrcasestr"]
BASIC = {"sha256crypt": ["BM_basic_check_sha256crypt"], "yescrypt": ["BM_basic_check_yescrypt"]}
THREADS = (1, 2, 4, 8)
POPULATIONS = (100, 1000, 10000)
SEARCH_KINDS = ("near_miss", "quoted", "overlapping")
SEARCH_SIZES = ((1 << 10, "1 KiB"), (1 << 14, "16 KiB"), (1 << 18, "256 KiB"))
NONCE_SCALING_TARGET = 1.5
SEARCH_FLATNESS_TARGET = 1.5
BASIC_SPEEDUP_PER_THREAD = 0.7


def guarded(figure, build):
    try:
        return build()
    except Missing as missing:
        row = Row(figure, note=str(missing))
        row.absent = missing.benchmark if missing.message is None else None
        return row
    except Exception as fault:  # a damaged entry must not cost the table
        return Row(figure, note="%s: %s" % (type(fault).__name__, fault))


def md5_rows(results):
    rows = []
    for size, text in ((16, "16 B"), (64, "64 B"), (200, "200 B"), (1 << 20, "1 MiB")):
        figure = "our MD5, %s" % text

        def build(size=size, figure=figure):
            ours = need(results, MD5_OURS, (size,))
            theirs = results.find(MD5_OPENSSL, (size,))
            measured = fmt_time(ours.real_ns)
            if theirs is None:
                return Row(figure, measured + fmt_noise(ours), "OpenSSL MD5: not measured")
            against = fmt_time(theirs.real_ns)
            if size >= 1 << 16:
                measured += " (%.0f MB/s)" % (size / ours.real_ns * 1e3)
                against += " (%.0f MB/s)" % (size / theirs.real_ns * 1e3)
            return Row(figure, measured + fmt_noise(ours), "OpenSSL MD5: " + against,
                       ours.real_ns / theirs.real_ns)

        rows.append(guarded(figure, build))
    return rows


def digest_rows(results):
    def verification():
        run = need(results, VERIFY)
        computations = results.find(FLOOR_DIGEST)
        parameters = results.find(FLOOR_PARAMETERS)
        if computations is None or parameters is None:
            return Row("Digest verification, 1 thread", fmt_time(run.real_ns) + fmt_noise(run), "floor: not measured")
        floor = computations.real_ns + parameters.real_ns
        return Row("Digest verification, 1 thread", fmt_time(run.real_ns) + fmt_noise(run),
                   "4 MD5 + parameters file read: %s + %s" % (fmt_time(computations.real_ns),
                                                             fmt_time(parameters.real_ns)),
                   run.real_ns / floor)

    def challenge():
        run = need(results, CHALLENGE)
        floor = results.find(FLOOR_CHALLENGE)
        if floor is not None:
            against = "its floor: %s" % fmt_time(floor.real_ns)
        else:
            # The one computation a challenge cannot do without: the MD5 of
            # the nonce's 20 bytes, one block like the 16-byte message.
            floor = need(results, MD5_OURS, (16,))
            against = "nonce MD5 (one block): %s" % fmt_time(floor.real_ns)
        return Row("Challenge, 1 thread", fmt_time(run.real_ns) + fmt_noise(run), against,
                   run.real_ns / floor.real_ns)

    return [guarded("Digest verification, 1 thread", verification), guarded("Challenge, 1 thread", challenge)]


def nonce_rows(results):
    rows = []
    for population in POPULATIONS:
        figure = "check_nonce, %s nonces" % format(population, ",")

        def build(population=population, figure=figure):
            run = need(results, CHECK_NONCE, (population,))
            if population == POPULATIONS[0]:
                return Row(figure, fmt_time(run.real_ns) + fmt_noise(run))
            base = need(results, CHECK_NONCE, (POPULATIONS[0],))
            ratio = run.real_ns / base.real_ns
            last = population == POPULATIONS[-1]
            return Row(figure, fmt_time(run.real_ns) + fmt_noise(run),
                       "%s nonces: %s" % (POPULATIONS[0], fmt_time(base.real_ns)), ratio,
                       "≤ %.1f" % NONCE_SCALING_TARGET if last else "",
                       ratio <= NONCE_SCALING_TARGET if last else None)

        rows.append(guarded(figure, build))
    return rows


def ns_per_byte(run, size):
    if run.bytes_per_second:
        return 1e9 / float(run.bytes_per_second)
    return run.real_ns / size


def search_rows(results):
    rows = []
    for index, kind in enumerate(SEARCH_KINDS):
        words = kind.replace("_", "-")
        for size, text in SEARCH_SIZES:
            figure = "find_token, %s text, %s" % (words, text)

            def build(index=index, kind=kind, size=size, figure=figure):
                run = need(results, FIND_TOKEN, (index, size), label=kind)
                ours = ns_per_byte(run, size)
                floor = results.find(FLOOR_SEARCH, (index, size), label=kind)
                if floor is None:
                    return Row(figure, "%.3g ns/byte%s" % (ours, fmt_noise(run)), "one strcasestr pass: not measured")
                theirs = ns_per_byte(floor, size)
                return Row(figure, "%.3g ns/byte%s" % (ours, fmt_noise(run)),
                           "one strcasestr pass: %.3g ns/byte" % theirs, ours / theirs)

            rows.append(guarded(figure, build))
        figure = "find_token, %s text, per byte 256 KiB vs 1 KiB" % words

        def flatness(index=index, kind=kind, figure=figure):
            (small, small_text), (large, large_text) = SEARCH_SIZES[0], SEARCH_SIZES[-1]
            a = ns_per_byte(need(results, FIND_TOKEN, (index, large), label=kind), large)
            b = ns_per_byte(need(results, FIND_TOKEN, (index, small), label=kind), small)
            return Row(figure, "%.3g ns/byte at %s" % (a, large_text), "%.3g ns/byte at %s" % (b, small_text),
                       a / b, "≤ %.1f (flat)" % SEARCH_FLATNESS_TARGET, a / b <= SEARCH_FLATNESS_TARGET)

        rows.append(guarded(figure, flatness))
    return rows


def thread_rows(results, label, names, per_thread_target):
    rows = []
    for threads in THREADS:
        figure = "%s, %d thread%s" % (label, threads, "" if threads == 1 else "s")

        def build(threads=threads, figure=figure):
            run = need(results, names, threads=threads)
            if threads == 1:
                return Row(figure, fmt_rate(run.rate()) + fmt_noise(run))
            one = need(results, names, threads=1)
            speedup = run.rate() / one.rate()
            if per_thread_target is None:
                return Row(figure, fmt_rate(run.rate()) + fmt_noise(run), "1 thread: " + fmt_rate(one.rate()), speedup)
            wanted = per_thread_target * threads
            return Row(figure, fmt_rate(run.rate()) + fmt_noise(run), "1 thread: " + fmt_rate(one.rate()), speedup,
                       "≥ %.1f" % wanted, speedup >= wanted)

        rows.append(guarded(figure, build))
    return rows


def all_rows(results):
    groups = [
        ("MD5 (time per digest)", md5_rows(results)),
        ("Digest server side (time per call)", digest_rows(results)),
        ("Nonce check (time per check)", nonce_rows(results)),
        ("Token search on adversarial texts", search_rows(results)),
    ]
    basic = []
    for scheme, names in BASIC.items():
        basic += thread_rows(results, "Basic checks, %s" % scheme, names, BASIC_SPEEDUP_PER_THREAD)
    groups.append(("Basic checks (checks per second, all threads)", basic))
    groups.append(("Digest verifications (per second, all threads)",
                   thread_rows(results, "Digest verifications", VERIFY, None)))
    return groups


def table(groups):
    lines = ["| Figure | Measured | Against (same run) | Ratio | Target | Met |",
             "|---|---|---|---:|---|---|"]
    for title, rows in groups:
        lines.append("| **%s** | | | | | |" % title)
        for row in rows:
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                row.figure, row.measured, row.against or "—", ratio_text(row.ratio), row.target or "—", verdict(row)))
    return "\n".join(lines)


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=10, check=False).stdout
        return out.splitlines()[0].strip() if out else ""
    except (OSError, subprocess.SubprocessError):
        return ""


def cmake_cache(build):
    values = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
    except OSError:
        pass
    return values


def cpu_info():
    model, physical = "unknown", set()
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            block = {}
            for line in f:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "model name" and model == "unknown":
                    model = value
                if key in ("physical id", "core id"):
                    block[key] = value
                if not line.strip():
                    if "core id" in block:
                        physical.add((block.get("physical id"), block["core id"]))
                    block = {}
    except OSError:
        pass
    return model, len(physical)


def start_load(folder):
    try:
        with open(os.path.join(folder, "loadavg"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def busy_warning(folder):
    # The thread figures need as many idle cores as the largest thread
    # count; other work on the machine makes them understate the scaling.
    try:
        load = float(start_load(folder).split()[0])
    except (IndexError, ValueError):
        return ""
    idle = (os.cpu_count() or 0) - load
    if idle >= max(THREADS):
        return ""
    return ("The machine was busy when the run started (load %.1f on %d cores, about %.0f idle): the speedups "
            "with %d threads understate what the library allows." % (load, os.cpu_count() or 0, max(idle, 0),
                                                                      max(THREADS)))


def machine(args, results):
    cache = cmake_cache(args.build) if args.build else {}
    compiler = cache.get("CMAKE_CXX_COMPILER", "")
    compiler_text = first_line([compiler, "--version"]) if compiler else ""
    model, physical = cpu_info()
    logical = os.cpu_count() or 0
    lines = ["- CPU: %s" % model,
             "- Cores: %d logical%s" % (logical, ", %d physical" % physical if physical else "")]
    context = results.context
    if context.get("mhz_per_cpu"):
        lines.append("- Clock (as the benchmark library reads it): %s MHz; frequency scaling %s" % (
            context["mhz_per_cpu"], "on" if context.get("cpu_scaling_enabled") else "off"))
    caches = context.get("caches")
    if isinstance(caches, list) and caches:
        parts = []
        for c in caches:
            try:
                size = int(c["size"])
                size_text = "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)
                parts.append("L%s %s %s" % (c["level"], c["type"].lower(), size_text))
            except (KeyError, TypeError, ValueError):
                continue
        if parts:
            lines.append("- Caches: " + ", ".join(parts))
    lines.append("- Kernel: %s %s" % (platform.system(), platform.release()))
    lines.append("- Compiler: %s%s" % (compiler_text or compiler or "unknown",
                                       " (%s build)" % cache["CMAKE_BUILD_TYPE"] if cache.get("CMAKE_BUILD_TYPE") else ""))
    load = start_load(args.results)
    if load:
        lines.append("- Load average when the run started (1, 5, 15 min): %s" % load)
    # The date of the run itself, as the benchmark library wrote it.
    when = datetime.datetime.now(datetime.timezone.utc)
    try:
        when = datetime.datetime.fromisoformat(str(context["date"])).astimezone(datetime.timezone.utc)
    except (KeyError, ValueError):
        pass
    lines.append("- Date: %s" % when.strftime("%Y-%m-%d %H:%M UTC"))
    return "\n".join(lines)


NOTES = """\
How the figures are made:
- Every time is the median of the repetitions; "(±N%)" marks a figure whose
  repetitions spread by 5% or more (coefficient of variation). The thread
  figures are operations per second over all threads, from wall-clock time.
- MD5: this library's MD5 against OpenSSL's low-level MD5 on the same
  bytes; the ratio is our time over OpenSSL's.
- Digest verification: one accepted request through
  `http_auth_server_auth_user` (qop auth, a new nonce count each time)
  against its floor: the four MD5 computations of the response and rspauth
  (HA1 comes from the table) plus one read of the web server's parameters
  file, both measured alone. Challenge: one `http_auth_server_www_auth`
  against the one MD5 its nonce needs.
- Nonce check: `check_nonce` on a ring holding 100, 1,000 or 10,000 fresh
  nonces; the ratio is against the 100-nonce figure.
- Token search: `http_auth_find_token` on texts built so that every
  candidate but the last is rejected (a near miss after each word, every
  word inside quotes, a self-overlapping token); the floor is one
  `strcasestr` pass over the same text. The per-byte ratio of 256 KiB to
  1 KiB shows that the search stays linear; a search that was not would
  show a ratio near 256.
- Basic checks: `check_basic_password` with the cheapest hash settings of
  each scheme, one user per thread; the ratio is the speedup over one
  thread, and the target is 0.7 × the number of threads. The speedup can
  only be judged on a machine with that many idle cores (see the load).
- On a virtual machine whose virtual CPUs share physical cores with other
  guests, a CPU-bound loop can run up to twice as fast on one virtual CPU
  as on another. A figure then depends on where its process ran: ratios
  within one benchmark process are steadier than the single-thread
  figures, and a speedup can stray either way (even above N).
"""


def fragments(folder):
    """Tables that a benchmark wrote itself (results/*.md), each with its own
    heading, in name order."""
    texts = []
    for path in sorted(glob.glob(os.path.join(folder, "*.md"))):
        try:
            with open(path, encoding="utf-8") as f:
                texts.append(f.read().rstrip("\n") + "\n")
        except OSError as fault:
            texts.append("Unreadable table %s: %s\n" % (os.path.basename(path), fault))
    return texts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="folder of the benchmark JSON files")
    parser.add_argument("--build", default="", help="the benchmark build folder (for the compiler)")
    parser.add_argument("--output", default="", help="Markdown file to write (bench/RESULTS.md)")
    parser.add_argument("--min-time", default="")
    parser.add_argument("--repetitions", default="")
    parser.add_argument("--failed", default="", help="benchmark executables that failed, blank-separated")
    args = parser.parse_args()

    results = Results(args.results)
    groups = all_rows(results)
    text = table(groups)

    rows = [row for _, group in groups for row in group]
    absent = sorted({row.absent for row in rows if row.absent})
    faults = [(row.figure, row.note) for row in rows if row.note and not row.absent]
    extra = []
    if args.failed.strip():
        extra.append("Benchmark executables that failed: %s." % ", ".join(args.failed.split()))
    if results.damaged:
        extra.append("Unreadable result files: %s." % ", ".join(results.damaged))
    busy = busy_warning(args.results)
    if busy:
        extra.append(busy)
    if absent:
        extra.append("Not measured, the benchmarks are not in this run: %s." % ", ".join(absent))
    if faults:
        extra.append("Not measured, the benchmark reported an error:")
        extra += ["- %s (%s)" % (figure, note) for figure, note in faults]

    print(text)
    for line in extra:
        print(line)

    if not args.output:
        return 0
    run = []
    if args.repetitions:
        run.append("%s repetitions" % args.repetitions)
    if args.min_time:
        run.append("at least %s s each" % args.min_time)
    document = ["# Benchmark results", "",
                "Written by `./run bench` (bench/run_all.sh and bench/summarize.py); run it again rather than "
                "editing this file.", "",
                "## Machine", "", machine(args, results), "",
                "## Figures", ""]
    if run:
        document += ["Medians of %s; every ratio is against a figure measured in the same run." % ", ".join(run), ""]
    document += [text, ""]
    if extra:
        document += extra + [""]
    document += fragments(args.results)
    document += [NOTES]
    # Sections that other benchmark scripts write after their marker (an
    # HTML comment line) are kept as they are.
    try:
        with open(args.output, encoding="utf-8") as f:
            previous = f.read()
    except OSError:
        previous = ""
    kept = previous.find("\n<!-- ")
    if kept >= 0:
        document += [previous[kept + 1:].rstrip("\n")]
    try:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write("\n".join(document))
    except OSError as fault:
        print("cannot write %s: %s" % (args.output, fault), file=sys.stderr)
        return 1
    print("written to %s" % args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
