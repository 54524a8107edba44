"""Authenticated load through Debian's Apache httpd, on 127.0.0.1: the module
against Apache's own mod_auth_digest (AuthDigestNcCheck On) and against no
authentication, in one httpd (event MPM, one child, 32 threads, keep-alive),
the same page in three locations.

bench/load/digest_load keeps its connections alive, reuses the nonce with a
rising count, follows nextnonce, answers stale and checks every rspauth. The
rounds interleave the three locations at 1, 8 and 32 connections; each
figure is the median over the repetitions. Server CPU per request comes
from the scheduler's run time of every thread of every httpd process
(/proc/<pid>/task/<tid>/schedstat), read before and after each round.

Writes a Google Benchmark JSON file (the --benchmark_out=FILE argument that
bench/run_all.sh passes; the others are ignored) and replaces its own
section of bench/RESULTS.md (BENCH_RESULTS names another file), which
bench/summarize.py keeps.

Run by the generated build/<dir>/bench/httpd_load_bench wrapper, which sets
the paths. BENCH_HTTPD_LOAD_SECONDS (default 2) and
BENCH_HTTPD_LOAD_REPETITIONS (default 5) bound the run: 9 rounds per
repetition.
"""

import json
import os
import statistics
import subprocess
import sys

import bench_support
from bench_support import harness

MARKER = "<!-- httpd-load -->"
USER, PASSWORD = "alice", "alice-secret"
APACHE_REALM = "load"
SECONDS = float(os.environ.get("BENCH_HTTPD_LOAD_SECONDS", "2"))
REPETITIONS = int(os.environ.get("BENCH_HTTPD_LOAD_REPETITIONS", "5"))
CONNECTIONS = (1, 8, 32)
# The same 978-byte page in each location.
PAGE = "".join("line %04d of the page that every location serves, the same for each of them.\n" % i
               for i in range(13))[:977] + "\n"
LOCATIONS = (("none", "/open/page.html", "none"),
             ("mod_auth_digest", "/apache/page.html", "digest"),
             ("module", "/module/page.html", "digest"))

# A page this small is read, not mapped: mapping and unmapping it for every
# request makes each unmap interrupt the other threads' processors, and that
# cost, the same in all three locations, would drown what is measured.
CONFIG = """
EnableMMAP Off
ThreadLimit 32
ThreadsPerChild 32
MaxRequestWorkers 32
MinSpareThreads 32
MaxSpareThreads 32
AuthDigestShmemSize 1048576
LoadModule http_auth_module {module}
<Location /apache>
  AuthType Digest
  AuthName "%s"
  AuthDigestProvider file
  AuthUserFile "{dir}/htdigest"
  AuthDigestNcCheck On
  Require valid-user
</Location>
<Location /module>
  HttpAuth On
  HttpAuthRealm Device
  Require valid-user
</Location>
""" % APACHE_REALM

MODULES = (("auth_digest_module", "mod_auth_digest.so"), ("authn_core_module", "mod_authn_core.so"),
           ("authn_file_module", "mod_authn_file.so"))


def cpu_ns(pid):
    """Run time of every thread of pid and of its children, in ns."""
    total = 0
    for process in [pid] + harness.child_pids(pid):
        try:
            tasks = os.listdir(f"/proc/{process}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{process}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total


def round_(apache, path, scheme, connections):
    before = cpu_ns(apache.process.pid)
    args = [harness.setting("DIGEST_LOAD"), "--port", str(apache.port), "--path", path, "--scheme", scheme,
            "--connections", str(connections), "--seconds", str(SECONDS)]
    if scheme != "none":
        args += ["--user", USER, "--password", PASSWORD]
    out = subprocess.run(args, capture_output=True, text=True, check=True, timeout=SECONDS + 60).stdout
    after = cpu_ns(apache.process.pid)
    figures = json.loads(out)
    figures["cpu_ns_per_request"] = (after - before) / max(1, figures["requests"])
    return figures


def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def markdown(summary, faults):
    lines = ["## Authenticated load through httpd", "",
             "One httpd (event MPM, one child, 32 threads, keep-alive), the same %d-byte page in three "
             "locations; bench/load/digest_load reuses each nonce with rising counts and checks every rspauth. "
             "Written by `./run bench` (bench/httpd_load_bench.py); run it again rather than editing this section. "
             "Medians of %d interleaved rounds of %g s each. Server CPU is the run time of all httpd threads per "
             "request; authentication cost is that minus the figure without authentication." %
             (len(PAGE), REPETITIONS, SECONDS), "",
             "| Connections | Location | Requests/s | p50 | p99 | Server CPU/request | Authentication cost | "
             "Requests/s vs mod_auth_digest | CPU/request vs mod_auth_digest | Authentication cost vs "
             "mod_auth_digest |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for connections in CONNECTIONS:
        base = summary[(connections, "none")]
        apache = summary[(connections, "mod_auth_digest")]
        for name, _, _ in LOCATIONS:
            s = summary[(connections, name)]
            cost = "—" if name == "none" else "%.2f µs" % ((s["cpu"] - base["cpu"]) / 1000)
            if name == "module":
                rps_ratio = "%.2f (target ≥ 1.0: %s)" % (s["rps"] / apache["rps"],
                                                        "yes" if s["rps"] >= apache["rps"] else "**no**")
                cpu_ratio = "%.2f (target ≤ 0.8: %s)" % (s["cpu"] / apache["cpu"],
                                                        "yes" if s["cpu"] <= 0.8 * apache["cpu"] else "**no**")
                apache_cost = apache["cpu"] - base["cpu"]
                cost_ratio = "%.2f" % ((s["cpu"] - base["cpu"]) / apache_cost) if apache_cost > 0 else "—"
            else:
                rps_ratio = cpu_ratio = cost_ratio = "—"
            lines.append("| %d | %s | %.0f | %d µs | %d µs | %.2f µs | %s | %s | %s | %s |" %
                         (connections, name, s["rps"], s["p50"], s["p99"], s["cpu"] / 1000, cost, rps_ratio,
                          cpu_ratio, cost_ratio))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    lines += ["", "Load average when the rounds ended (1, 5, 15 min): %s on %d logical CPUs. The load generator "
              "runs on the same machine; other work on it shows in every location alike, so only figures of one "
              "row of connections are compared." % (load, os.cpu_count() or 0)]
    lines.append("")
    lines += faults
    return "\n".join(lines) + "\n"


def main():
    out = bench_support.benchmark_out()
    bench_support.work_in_current_folder("httpd_load_bench")
    work, bus = bench_support.library_tree("basic_digest")
    harness.set_digest_user(work, bus, USER, PASSWORD)
    rounds = {}
    try:
        apache = harness.Apache(work, "httpd", CONFIG, modules=MODULES, bus=bus)
        harness.htdigest_user(os.path.join(apache.dir, "htdigest"), APACHE_REALM, USER, PASSWORD)
        for _, path, _ in LOCATIONS:
            apache.write_doc(path.lstrip("/"), PAGE)
        apache.start()
        # One short round of each first: the caches and the thread pool warm.
        for _, path, scheme in LOCATIONS:
            round_(apache, path, scheme, 8)
        for _ in range(REPETITIONS):
            for connections in CONNECTIONS:
                for name, path, scheme in LOCATIONS:
                    rounds.setdefault((connections, name), []).append(round_(apache, path, scheme, connections))
    finally:
        harness.run_cleanups()

    summary, benchmarks, faults, notes = {}, [], [], []
    for (connections, name), runs in rounds.items():
        s = {"rps": median(runs, "rps"), "p50": median(runs, "p50_us"), "p99": median(runs, "p99_us"),
             "cpu": median(runs, "cpu_ns_per_request")}
        summary[(connections, name)] = s
        bad = {key: sum(r[key] for r in runs) for key in ("refused", "rspauth_bad")}
        if any(bad.values()):
            faults.append("- %s at %d connections: %s" % (name, connections,
                                                           ", ".join("%s %d" % kv for kv in bad.items())))
        lost = sum(r["errors"] for r in runs)
        stale = sum(r["stale"] for r in runs)
        if lost or stale:
            notes.append("- %s at %d connections: %d connections lost and opened again, %d stale answers" %
                         (name, connections, lost, stale))
        run_name = "BM_httpd_load_%s/%d" % (name, connections)
        benchmarks.append({"name": run_name, "run_name": run_name, "run_type": "aggregate",
                           "aggregate_name": "median", "repetitions": len(runs), "iterations": 1,
                           "real_time": s["cpu"], "cpu_time": s["cpu"], "time_unit": "ns",
                           "items_per_second": s["rps"], "p50_us": s["p50"], "p99_us": s["p99"]})
    if faults:
        faults = ["Answers other than 200 (every one is a fault of the run):"] + faults + [""]
    if notes:
        faults += ["Not counted as requests (a busy server may close a keep-alive connection; a nonce may age):"]
        faults += notes + [""]
    text = markdown(summary, faults)
    print(text)
    if out:
        with open(out, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)
        bench_support.write_section(MARKER, text)
    return 1 if any("refused" in f or "rspauth" in f for f in faults) else 0


if __name__ == "__main__":
    sys.exit(main())
