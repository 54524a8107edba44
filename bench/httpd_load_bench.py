"""Authenticated load through Debian's Apache httpd and lighttpd, on
127.0.0.1: the module against Apache's own mod_auth_digest (AuthDigestNcCheck
On), against lighttpd's mod_auth (Digest, an htdigest file) and against no
authentication, the same page in every location.

Two configurations, one after the other: httpd's event MPM with one child
of 32 threads and keep-alive connections (lighttpd: one process), and the
prefork MPM with 4 children whose connections are closed and opened again
every 10 requests (lighttpd: 4 worker processes). `AllowOverride None`
everywhere: without it httpd looks for .htaccess files in every folder of
every request.

bench/load/digest_load keeps its connections alive (or for 10 requests),
reuses the nonce with a rising count, follows nextnonce, answers stale and
checks every rspauth (lighttpd sends none). The rounds interleave the
locations at 1, 8 and 32 connections; each figure is the median over the
repetitions. Server CPU per request comes from the scheduler's run time of
every thread of every server process (/proc/<pid>/task/<tid>/schedstat),
read before and after each round.

Each repetition also runs one profiled round per authenticating location:
`perf record` samples the server's processes every PROFILE_PERIOD_NS of CPU
time with DWARF call chains, and a sample counts for the authentication
hook when a frame of the authentication module is on its stack
(mod_http_auth.so; mod_auth_digest.so, which calls mod_authn_file; lighttpd's
mod_auth.so, which calls mod_authn_file): the hook's CPU time per request,
inclusive of the libraries and the kernel work it calls. The peers' modules
carry no symbol table, so the module is the unit. The same rounds count
system calls (`perf stat`, raw_syscalls:sys_enter) and futex waits (the
futex calls that wait, `perf record` with a filter) per request.

Writes a Google Benchmark JSON file (the --benchmark_out=FILE argument that
bench/run_all.sh passes; the others are ignored) and replaces its own
section of bench/RESULTS.md (BENCH_RESULTS names another file), which
bench/summarize.py keeps. Without perf (Debian's linux-perf) the profiled
columns stay empty.

Run by the generated build/<dir>/bench/httpd_load_bench wrapper, which sets
the paths. BENCH_HTTPD_LOAD_SECONDS (default 2) and
BENCH_HTTPD_LOAD_REPETITIONS (default 5) bound the run; BENCH_HTTPD_LOAD_ONLY
(event or prefork) runs one configuration. BENCH_HTTPD_LOAD_CPUS (a list such
as 2-5 or 2,3,4,5) holds the servers, the load generator and perf to those
processors, as on a device with that many, and writes a section of its own.
"""

import collections
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench_support
from bench_support import harness

MARKER = "<!-- httpd-load -->"
CPUS_MARKER = "<!-- httpd-load-cpus -->"
USER, PASSWORD = "alice", "alice-secret"
PEER_REALM = "load"
SECONDS = float(os.environ.get("BENCH_HTTPD_LOAD_SECONDS", "2"))
REPETITIONS = int(os.environ.get("BENCH_HTTPD_LOAD_REPETITIONS", "5"))
ONLY = os.environ.get("BENCH_HTTPD_LOAD_ONLY", "")
CPU_LIST = os.environ.get("BENCH_HTTPD_LOAD_CPUS", "")
CONNECTIONS = (1, 8, 32)
# Every 250 µs of CPU time: a few thousand samples per round, which DWARF
# unwinding turns into call chains in seconds.
PROFILE_PERIOD_NS = 250000
# The same 978-byte page in each location.
PAGE = "".join("line %04d of the page that every location serves, the same for each of them.\n" % i
               for i in range(13))[:977] + "\n"
# name, path, scheme, server, the authentication module's file
LOCATIONS = (("none", "/open/page.html", "none", "httpd", None),
             ("mod_auth_digest", "/apache/page.html", "digest", "httpd", "mod_auth_digest.so"),
             ("lighttpd", "/lighttpd/page.html", "digest", "lighttpd", "mod_auth.so"),
             ("module", "/module/page.html", "digest", "httpd", "mod_http_auth.so"))
# name, httpd MPM, processes, requests per connection (0: keep-alive)
CONFIGURATIONS = (("event", "event", 1, 0), ("prefork", "prefork", 4, 10))

# A page this small is read, not mapped: mapping and unmapping it for every
# request makes each unmap interrupt the other threads' processors, and that
# cost, the same in all three locations, would drown what is measured.
COMMON_CONFIG = """
EnableMMAP Off
AuthDigestShmemSize 1048576
<Directory />
  AllowOverride None
</Directory>
<Directory "{dir}/htdocs">
  AllowOverride None
</Directory>
LoadModule http_auth_module {module}
# Answers in flight count against the refusal limit of their address, and
# every connection here comes from 127.0.0.1: a limit above the 32
# connections keeps the throttle's work on every request without holding
# back a load that is not refused.
HttpAuthThrottle 100 60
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
""" % PEER_REALM
EVENT_CONFIG = """
ThreadLimit 32
ThreadsPerChild 32
MaxRequestWorkers 32
MinSpareThreads 32
MaxSpareThreads 32
"""

LIGHTTPD_CONFIG = """
server.document-root = "{docs}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{dir}/error.log"
server.max-worker = {workers}
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 30
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{htdigest}"
auth.require = ( "/lighttpd/" => ( "method" => "digest", "realm" => "%s", "require" => "valid-user" ) )
""" % PEER_REALM

MODULES = (("auth_digest_module", "mod_auth_digest.so"), ("authn_core_module", "mod_authn_core.so"),
           ("authn_file_module", "mod_authn_file.so"))

PERF = shutil.which("perf")
LIGHTTPD = shutil.which("lighttpd", path=os.environ.get("PATH", "") + ":/usr/sbin")
# The futex operations that wait (FUTEX_WAIT, FUTEX_WAIT_BITSET, with the
# private and the realtime-clock flags).
FUTEX_WAIT_FILTER = " || ".join("op == %d" % op for op in (0, 9, 128, 137, 265, 393))


class Lighttpd:
    """lighttpd in the foreground on a free loopback port, serving docs."""

    def __init__(self, folder, docs, htdigest, workers):
        self.dir = folder
        os.makedirs(folder, mode=0o755, exist_ok=True)
        self.port = harness.free_port()
        config = os.path.join(folder, "lighttpd.conf")
        text = LIGHTTPD_CONFIG.format(docs=docs, port=self.port, dir=folder, htdigest=htdigest, workers=workers)
        if harness.IS_ROOT:
            text += 'server.username = "nobody"\nserver.groupname = "nogroup"\n'
            os.chmod(folder, 0o777)
        with open(config, "w") as f:
            f.write(text)
        with open(os.path.join(folder, "stderr.log"), "ab") as stderr:
            self.process = harness.start_process([LIGHTTPD, "-D", "-f", config], stdin=subprocess.DEVNULL,
                                                 stdout=stderr, stderr=stderr, process_group=0)
        harness.on_cleanup(lambda: harness.stop_process(self.process))
        harness.wait_until(self._ready, 20, "lighttpd")

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("lighttpd did not start: see %s" % self.dir)
        try:
            import http.client
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            connection.request("GET", "/ready.txt")
            ok = connection.getresponse().status == 200
            connection.close()
            return ok
        except OSError:
            return False

    def pids(self):
        return [self.process.pid] + harness.child_pids(self.process.pid)


def server_pids(process):
    return [process.pid] + harness.child_pids(process.pid)


def cpu_ns(pids):
    """Run time of every thread of the processes, in ns."""
    total = 0
    for process in pids:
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


def load(port, path, scheme, connections, per_connection, server):
    args = [harness.setting("DIGEST_LOAD"), "--port", str(port), "--path", path, "--scheme", scheme,
            "--connections", str(connections), "--seconds", str(SECONDS),
            "--requests-per-connection", str(per_connection)]
    if scheme != "none":
        args += ["--user", USER, "--password", PASSWORD]
    if server == "lighttpd":
        args += ["--rspauth", "optional"]
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


def round_(servers, location, connections, per_connection):
    name, path, scheme, server, _ = location
    port, pids = servers[server]
    before = cpu_ns(pids)
    process = load(port, path, scheme, connections, per_connection, server)
    out, _ = process.communicate(timeout=SECONDS + 60)
    after = cpu_ns(pids)
    if process.returncode != 0:
        raise SystemExit("digest_load failed for %s" % name)
    figures = json.loads(out)
    figures["cpu_ns_per_request"] = (after - before) / max(1, figures["requests"])
    return figures


def stop_perf(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def hook_samples(data, hook_dso, breakdown):
    """(all samples, samples with a frame of hook_dso on the stack); adds the
    hook's samples to breakdown: inclusive per function of the project's
    files, and by the leaf's file."""
    script = subprocess.run([PERF, "script", "-i", data, "-F", "ip,sym,dso", "--no-inline"],
                            capture_output=True, text=True, errors="replace")
    total = hooked = 0
    for sample in script.stdout.split("\n\n"):
        frames = []
        for line in sample.strip().splitlines():
            parts = line.split(None, 1)
            if len(parts) < 2:
                continue
            rest = parts[1]
            dso = rest[rest.rfind("(") + 1:].rstrip(")") if rest.endswith(")") else ""
            symbol = rest[:rest.rfind("(")].strip() if rest.endswith(")") else rest
            frames.append((symbol, os.path.basename(dso)))
        if not frames:
            continue
        total += 1
        if not any(dso == hook_dso for _, dso in frames):
            continue
        hooked += 1
        if breakdown is None:
            continue
        seen = set()
        for symbol, dso in frames:
            if dso in ("mod_http_auth.so", "libhttp_auth.so.1", "libhttp_auth.so") or dso.startswith("libhttp_auth"):
                key = symbol.split("+")[0]
                if key not in seen:
                    seen.add(key)
                    breakdown["inclusive"][key] += 1
        leaf_symbol, leaf_dso = frames[0]
        breakdown["leaf"]["%s (%s)" % (leaf_symbol.split("+")[0], leaf_dso)] += 1
        breakdown["samples"] += 1
    return total, hooked


def profiled_round(servers, location, connections, per_connection, breakdown):
    """The round's figures, with the hook's µs per request, system calls and
    futex waits per request."""
    name, path, scheme, server, hook_dso = location
    port, pids = servers[server]
    folder = tempfile.mkdtemp(prefix="perf.", dir=os.getcwd())
    pid_list = ",".join(str(p) for p in pids)
    data = os.path.join(folder, "cpu.data")
    futex_data = os.path.join(folder, "futex.data")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    recorders = []
    if hook_dso is not None:
        recorders.append(subprocess.Popen([PERF, "record", "-q", "-e", "cpu-clock", "-c", str(PROFILE_PERIOD_NS),
                                           "--call-graph", "dwarf,16384", "-p", pid_list, "-o", data], **quiet))
    recorders.append(subprocess.Popen([PERF, "record", "-q", "-e", "syscalls:sys_enter_futex", "--filter",
                              FUTEX_WAIT_FILTER, "-p", pid_list, "-o", futex_data], **quiet))
    stat = subprocess.Popen([PERF, "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", pid_list],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # perf attaches asynchronously; nothing is counted before it has.
    time.sleep(0.5)
    try:
        figures = round_(servers, location, connections, per_connection)
    finally:
        for process in recorders:
            stop_perf(process)
        if stat.poll() is None:
            stat.send_signal(signal.SIGINT)
        _, stat_err = stat.communicate(timeout=60)
    requests = max(1, figures["requests"])
    syscalls = 0
    for line in stat_err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            syscalls = int(fields[0])
    waits = subprocess.run([PERF, "script", "-i", futex_data, "-F", "event"], capture_output=True,
                           text=True).stdout.count("sys_enter_futex")
    figures["syscalls_per_request"] = syscalls / requests
    figures["futex_waits_per_request"] = waits / requests
    if hook_dso is not None:
        total, hooked = hook_samples(data, hook_dso, breakdown)
        figures["hook_ns_per_request"] = hooked * PROFILE_PERIOD_NS / requests
        figures["hook_share"] = hooked / max(1, total)
    shutil.rmtree(folder, ignore_errors=True)
    return figures


def median(rounds, key):
    values = [r[key] for r in rounds if key in r]
    return statistics.median(values) if values else None


def spread(rounds, key):
    """(max - min) / median over the rounds, as a percentage."""
    values = [r[key] for r in rounds if key in r]
    if len(values) < 2 or statistics.median(values) == 0:
        return None
    return 100 * (max(values) - min(values)) / statistics.median(values)


def with_spread(value, spread_pct, form):
    if value is None:
        return "—"
    text = form % value
    return text + (" (±%.0f%%)" % (spread_pct / 2) if spread_pct is not None and spread_pct >= 10 else "")


def processors(text):
    """The processors a list such as 2-5 or 2,3,4,5 names."""
    chosen = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


def verdict(value, limit, inclusive=True):
    if value is None or limit is None:
        return "—"
    return "yes" if value <= limit else "**no**"


def markdown(configurations, summary, breakdowns, faults):
    heading = "## Authenticated load through httpd"
    held = []
    if CPU_LIST:
        heading += " on %d processors" % len(processors(CPU_LIST))
        held = ["The servers, the load generator and perf are held to processors %s of the machine's %d "
                "(BENCH_HTTPD_LOAD_CPUS), as on a device with that many." % (CPU_LIST, os.cpu_count() or 0), ""]
    lines = [heading, ""] + held + [
             "The same %d-byte page in four locations: no authentication and Apache's mod_auth_digest "
             "(with mod_authn_file, AuthDigestNcCheck On) and the module in one httpd, lighttpd's mod_auth "
             "(htdigest file) beside it. Event: httpd's event MPM, one child of 32 threads, keep-alive "
             "connections; lighttpd one process. Prefork: 4 httpd children, a new connection every 10 "
             "requests; lighttpd 4 workers. `AllowOverride None` everywhere. bench/load/digest_load reuses "
             "each nonce with rising counts and checks every rspauth. Written by `./run bench` "
             "(bench/httpd_load_bench.py); run it again rather than editing this section. Medians of %d "
             "interleaved rounds of %g s each; (±N%%) is half the spread (max − min) over the rounds where "
             "it is 10%% or more." % (len(PAGE), REPETITIONS, SECONDS), "",
             "Hook µs/request: the CPU time of the samples of `perf record` (every %d µs of CPU, DWARF call "
             "chains) with a frame of the authentication module on the stack, per request, in profiled rounds "
             "of their own. Server CPU/request: the run time of all server threads per request. Syscalls and "
             "futex waits per request: `perf stat` of raw_syscalls:sys_enter and `perf record` of the futex "
             "calls that wait, in the profiled rounds. The goal: the module's hook at most 0.5 × "
             "mod_auth_digest's and at most lighttpd's at 8 connections (event), not above either elsewhere; "
             "requests/s at least mod_auth_digest's." % (PROFILE_PERIOD_NS // 1000), ""]
    for configuration in configurations:
        lines += ["| %s | Connections | Location | Requests/s | Server CPU/request | Hook µs/request | "
                  "Hook vs mod_auth_digest | Hook vs lighttpd | Syscalls/request | Futex waits/request | p50 | p99 |"
                  % configuration,
                  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for connections in CONNECTIONS:
            apache = summary.get((configuration, connections, "mod_auth_digest"))
            peer = summary.get((configuration, connections, "lighttpd"))
            for name, _, _, _, _ in LOCATIONS:
                s = summary.get((configuration, connections, name))
                if s is None:
                    continue
                versus_apache = versus_peer = "—"
                if name == "module" and s["hook"] is not None:
                    event8 = configuration == "event" and connections == 8
                    if apache and apache["hook"]:
                        limit = (0.5 if event8 else 1.0) * apache["hook"]
                        versus_apache = "%.2f (≤ %s: %s)" % (s["hook"] / apache["hook"], "0.5" if event8 else "1",
                                                              verdict(s["hook"], limit))
                    if peer and peer["hook"]:
                        versus_peer = "%.2f (≤ 1: %s)" % (s["hook"] / peer["hook"], verdict(s["hook"], peer["hook"]))
                rps = with_spread(s["rps"], s["rps_spread"], "%.0f")
                if name == "module" and apache:
                    rps += " (%.2f × mod_auth_digest)" % (s["rps"] / apache["rps"])
                lines.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %d µs | %d µs |" %
                             (configuration, connections, name, rps,
                              with_spread(s["cpu"] / 1000, s["cpu_spread"], "%.2f µs"),
                              with_spread(s["hook"] / 1000 if s["hook"] is not None else None, s["hook_spread"],
                                          "%.2f"),
                              versus_apache, versus_peer,
                              with_spread(s["syscalls"], None, "%.1f"), with_spread(s["futex"], None, "%.2f"),
                              s["p50"], s["p99"]))
        lines.append("")
    key = ("event", 8)
    if key in breakdowns and breakdowns[key]["samples"]:
        b = breakdowns[key]
        requests = max(1, b["requests"])

        def us(count):
            return count * PROFILE_PERIOD_NS / 1000 / requests

        inclusive = ", ".join("`%s` %.2f" % (symbol, us(count))
                              for symbol, count in b["inclusive"].most_common(14) if us(count) >= 0.1)
        leaves = ", ".join("%s %.2f" % (symbol, us(count)) for symbol, count in b["leaf"].most_common(10)
                           if us(count) >= 0.1)
        lines += ["Where the module's hook spends its time, event, 8 connections, µs/request over all profiled "
                  "rounds: inclusive, by function of the module and the library: %s. By the function the sample "
                  "fell in: %s." % (inclusive, leaves), ""]
    with open("/proc/loadavg") as f:
        load_average = " ".join(f.read().split()[:3])
    lines += ["Load average when the rounds ended (1, 5, 15 min): %s on %d logical CPUs. The load generator "
              "runs on the same machine; other work on it shows in every location alike, so only figures of one "
              "row of connections are compared." % (load_average, os.cpu_count() or 0)]
    if PERF is None:
        lines.append("perf (Debian's linux-perf) was not found: no profiled figures.")
    lines.append("")
    lines += faults
    return "\n".join(lines) + "\n"


def start_servers(work, bus, configuration, mpm, processes, folder):
    body = COMMON_CONFIG + (EVENT_CONFIG if mpm == "event" else "")
    apache = harness.Apache(work, folder, body, modules=MODULES, bus=bus, processes=processes, mpm=mpm)
    htdigest = os.path.join(apache.dir, "htdigest")
    harness.htdigest_user(htdigest, PEER_REALM, USER, PASSWORD)
    for _, path, _, _, _ in LOCATIONS:
        apache.write_doc(path.lstrip("/"), PAGE)
    apache.start()
    servers = {"httpd": (apache.port, server_pids(apache.process))}
    if LIGHTTPD:
        # lighttpd's workers are processes of their own; 0 serves in the one.
        peer = Lighttpd(os.path.join(work.dir, folder + "-lighttpd"), os.path.join(apache.dir, "htdocs"), htdigest,
                        processes if processes > 1 else 0)
        servers["lighttpd"] = (peer.port, peer.pids())
    return apache, servers


def main():
    out = bench_support.benchmark_out()
    if CPU_LIST:
        # Everything started from here on inherits the set.
        os.sched_setaffinity(0, processors(CPU_LIST))
    bench_support.work_in_current_folder("httpd_load_bench")
    work, bus = bench_support.library_tree("basic_digest")
    harness.set_digest_user(work, bus, USER, PASSWORD)
    rounds, breakdowns = {}, {}
    locations = [location for location in LOCATIONS if location[3] != "lighttpd" or LIGHTTPD]
    configurations = [c for c in CONFIGURATIONS if not ONLY or c[0] == ONLY]
    try:
        for configuration, mpm, processes, per_connection in configurations:
            apache, servers = start_servers(work, bus, configuration, mpm, processes, "httpd-" + configuration)
            # One short round of each first: the caches and the thread pool warm.
            for location in locations:
                round_(servers, location, 8, per_connection)
            for _ in range(REPETITIONS):
                for connections in CONNECTIONS:
                    for location in locations:
                        rounds.setdefault((configuration, connections, location[0]), []).append(
                            round_(servers, location, connections, per_connection))
                    if PERF is None:
                        continue
                    for location in locations:
                        breakdown = None
                        if location[0] == "module":
                            breakdown = breakdowns.setdefault(
                                (configuration, connections),
                                {"inclusive": collections.Counter(), "leaf": collections.Counter(), "samples": 0,
                                 "requests": 0})
                        figures = profiled_round(servers, location, connections, per_connection, breakdown)
                        if breakdown is not None:
                            breakdown["requests"] += figures["requests"]
                        rounds.setdefault((configuration, connections, location[0] + "/profiled"), []).append(figures)
            apache.stop()
    finally:
        harness.run_cleanups()

    summary, benchmarks, faults, notes = {}, [], [], []
    for (configuration, connections, name), runs in rounds.items():
        if name.endswith("/profiled"):
            continue
        profiled = rounds.get((configuration, connections, name + "/profiled"), [])
        s = {"rps": median(runs, "rps"), "rps_spread": spread(runs, "rps"), "p50": median(runs, "p50_us"),
             "p99": median(runs, "p99_us"), "cpu": median(runs, "cpu_ns_per_request"),
             "cpu_spread": spread(runs, "cpu_ns_per_request"), "hook": median(profiled, "hook_ns_per_request"),
             "hook_spread": spread(profiled, "hook_ns_per_request"),
             "syscalls": median(profiled, "syscalls_per_request"),
             "futex": median(profiled, "futex_waits_per_request")}
        summary[(configuration, connections, name)] = s
        bad = {key: sum(r[key] for r in runs + profiled) for key in ("refused", "rspauth_bad")}
        if any(bad.values()):
            faults.append("- %s, %s at %d connections: %s" % (
                configuration, name, connections, ", ".join("%s %d" % kv for kv in bad.items())))
        lost = sum(r["errors"] for r in runs)
        stale = sum(r["stale"] for r in runs)
        if lost or stale:
            notes.append("- %s, %s at %d connections: %d connections lost and opened again, %d stale answers" %
                         (configuration, name, connections, lost, stale))
        run_name = "BM_httpd_load_%s_%s/%d" % (configuration, name, connections)
        entry = {"name": run_name, "run_name": run_name, "run_type": "aggregate", "aggregate_name": "median",
                 "repetitions": len(runs), "iterations": 1, "real_time": s["cpu"], "cpu_time": s["cpu"],
                 "time_unit": "ns", "items_per_second": s["rps"], "p50_us": s["p50"], "p99_us": s["p99"]}
        for key in ("hook", "syscalls", "futex"):
            if s[key] is not None:
                entry[key] = s[key]
        benchmarks.append(entry)
    if faults:
        faults = ["Answers other than 200 (every one is a fault of the run):"] + faults + [""]
    if notes:
        faults += ["Not counted as requests (a busy server may close a keep-alive connection; a nonce may age):"]
        faults += notes + [""]
    text = markdown([c[0] for c in configurations], summary, breakdowns, faults)
    print(text)
    for key, b in sorted(breakdowns.items()):
        requests = max(1, b["requests"])
        print("module hook, %s at %d connections (µs/request): inclusive" % key)
        for symbol, count in b["inclusive"].most_common(40):
            print("  %8.3f  %s" % (count * PROFILE_PERIOD_NS / 1000 / requests, symbol))
        print("  by the function the sample fell in:")
        for symbol, count in b["leaf"].most_common(40):
            print("  %8.3f  %s" % (count * PROFILE_PERIOD_NS / 1000 / requests, symbol))
    if out:
        with open(out, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)
        bench_support.write_section(CPUS_MARKER if CPU_LIST else MARKER, text)
    return 1 if any("refused" in f or "rspauth" in f for f in faults) else 0


if __name__ == "__main__":
    sys.exit(main())
