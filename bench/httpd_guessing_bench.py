"""Guessing through the module in Debian's Apache httpd, on 127.0.0.0/8, with
the library's refusal throttle at its defaults (one child, 25 threads):

- rotating addresses: wrong Digest answers for one account, each from a
  fresh source address, for BENCH_GUESS_SECONDS (default 20): how many were
  checked (a checked wrong answer costs the 20 ms pause, an unchecked one
  does not), the latency of the account's owner, signed in before, against
  its idle latency, and a second account's sign-ins;
- refusal times, unknown user against known user with a wrong secret: Basic
  at start and after a reload of the Basic file, Digest plain;
- the lines that 100,000 malformed Digest answers of each kind that the
  library logs for (another uri, an algorithm not offered, an unreadable
  nonce, a bad nc, no response, an oversize cnonce) leave in the error log
  (the library's syslog lines echoed there);
- a Basic user of the account service, its service answering in 100 ms,
  under guesses at 50/s: how many of the real user's sign-ins get through;
- one legitimate client signing in on BENCH_GUESS_PARALLEL (default 16 and
  32) connections at once from one address, default throttle: its 401s.

With BENCH_GUESS_IPV6_NET set to a /64 (fd31::/64, say), the rotating guesses
are also made from addresses of that /64; loopback holds only ::1, so the
benchmark then has to run in a network namespace of its own, where it gives
lo the /64 as a local route (root only; it refuses to touch the namespace
the machine runs in):
  ip netns add guess && BENCH_GUESS_IPV6_NET=fd31::/64 ip netns exec guess \
    build/bench/bench/httpd_guessing_bench; ip netns del guess

BENCH_GUESS_PARTS names the parts to run (default: parallel rotating
refusals malformed service). Figures go to stdout, and as a Google Benchmark JSON file to the
--benchmark_out=FILE that bench/run_all.sh passes; the run takes about three
minutes. Run by the generated build/<dir>/bench/httpd_guessing_bench wrapper.
"""

import ctypes
import hashlib
import shutil
import http.client
import json
import ipaddress
import os
import random
import socket
import subprocess
import statistics
import threading
import time

import bench_support
from bench_support import basic_header, challenge_nonce, digest_header, get, harness
from harness import DEVICE_REALM

USER, PASSWORD = "alice", "alice-secret"
OTHER, OTHER_PASSWORD = "dora", "dora-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
SERVICE_USER, SERVICE_PASSWORD = "carol", "carol-secret"
PATH = bench_support.PROTECTED_DOC
SECONDS = float(os.environ.get("BENCH_GUESS_SECONDS", "20"))
TRIES = int(os.environ.get("BENCH_GUESS_TRIES", "200"))
MALFORMED = int(os.environ.get("BENCH_GUESS_MALFORMED", "100000"))
PARALLEL = [int(n) for n in os.environ.get("BENCH_GUESS_PARALLEL", "16 32").split()]
IPV6_NET = os.environ.get("BENCH_GUESS_IPV6_NET")
PARTS = os.environ.get("BENCH_GUESS_PARTS", "parallel rotating refusals malformed service").split()
WORKERS = "ThreadLimit 25\nThreadsPerChild 25\nMaxRequestWorkers 25\n"
# A checked wrong answer waits 20 ms; an unchecked refusal takes well under.
CHECKED_NS = 15_000_000
# Named for the process, so that two runs at once keep their own probes.
PROBE = "probe_libc:http_auth_bench_pause_%d" % os.getpid()
# The figures for the JSON file: (name, nanoseconds, items per second or None).
FIGURES = []


def figure(name, real_ns, items_per_second=None):
    FIGURES.append({"name": name, "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
                    "repetitions": 1, "iterations": 1, "real_time": real_ns, "cpu_time": real_ns, "time_unit": "ns",
                    **({"items_per_second": items_per_second} if items_per_second is not None else {})})


def ipv6_server_address():
    return str(ipaddress.IPv6Network(IPV6_NET)[1])


def prepare_ipv6_namespace():
    """lo of this process's own network namespace answers for all of IPV6_NET."""
    named = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True).stdout.strip()
    if not named:
        raise SystemExit("BENCH_GUESS_IPV6_NET needs a network namespace of its own: run under ip netns exec")
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "-6", "addr", "add", ipv6_server_address() + "/128", "dev", "lo", "nodad"],
                    ["ip", "-6", "route", "add", "local", IPV6_NET, "dev", "lo"],
                    ["sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"]):
        subprocess.run(command, check=True)


class PauseCounter:
    """The library's 20 ms pauses after a wrong Digest response in httpd's
    children, counted by a uprobe on the C library's nanosleep: the number of
    wrong answers checked, told apart from the throttle's 1 ms steps while it
    waits for answers in flight (which a timing on the client's side would
    take for checked ones). None where perf cannot place the probe."""

    libc = None

    @classmethod
    def available(cls):
        if cls.libc is None:
            cls.libc = ""
            try:
                linked = subprocess.run(["ldd", os.environ["HTTP_AUTH_MODULE"]], capture_output=True, text=True,
                                        check=True).stdout
                libc = next(line.split()[2] for line in linked.splitlines() if "libc.so" in line)
                subprocess.run(["perf", "probe", "-q", "--del", PROBE], capture_output=True)
                subprocess.run(["perf", "probe", "-q", "-x", libc, "--add",
                                PROBE.split(":")[1] + "=__nanosleep nsec=+8(%di):s64"], check=True,
                               capture_output=True)
                cls.libc = libc
            except (OSError, subprocess.CalledProcessError, StopIteration):
                pass
        return bool(cls.libc)

    @classmethod
    def remove(cls):
        if cls.libc:
            subprocess.run(["perf", "probe", "-q", "--del", PROBE], capture_output=True)

    def __init__(self, server):
        self.process = None
        if not self.available():
            return
        pids = ",".join(str(pid) for pid in server.children())
        self.process = subprocess.Popen(["perf", "stat", "-x,", "-e", PROBE, "--filter", "nsec == 20000000", "-p",
                                         pids], stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)

    def stop(self):
        if self.process is None:
            return None
        self.process.send_signal(2)
        _, err = self.process.communicate(timeout=20)
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == PROBE:
                return int(fields[0])
        raise AssertionError("no count from perf stat: " + err)


def connection(port, source, family=socket.AF_INET):
    host = ipv6_server_address() if family == socket.AF_INET6 else "127.0.0.1"
    return http.client.HTTPConnection(host, port, timeout=30, source_address=(source, 0))


class DigestClient:
    """A signed-in browser: one nonce, counting; its latencies."""

    def __init__(self, port, source, user, password):
        self.port, self.source, self.user, self.password = port, source, user, password
        self.conn = connection(port, source)
        self.nonce = challenge_nonce(get(self.conn)[1])
        self.nc = 0
        self.latencies = []
        self.failures = 0

    def request(self):
        start = time.perf_counter_ns()
        self.nc += 1
        try:
            status, pairs = get(self.conn, digest_header(self.nonce, self.user, self.password, self.nc))
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = connection(self.port, self.source)
            status, pairs = get(self.conn, digest_header(self.nonce, self.user, self.password, self.nc))
        if status == 401:  # stale: the browser takes the new nonce
            self.nonce, self.nc = challenge_nonce(pairs), 1
            status, _ = get(self.conn, digest_header(self.nonce, self.user, self.password, self.nc))
        self.latencies.append(time.perf_counter_ns() - start)
        if status != 200:
            self.failures += 1


def rotating_guesses(port, seconds, family):
    """(checked, unchecked) wrong answers for USER, each from a new source."""
    stop_at = time.monotonic() + seconds
    counts = {"checked": 0, "unchecked": 0}
    lock = threading.Lock()
    net = ipaddress.IPv6Network(IPV6_NET) if family == socket.AF_INET6 else None

    def run(index):
        n = 0
        while time.monotonic() < stop_at:
            n += 1
            if net:
                source = str(net[random.randrange(2, net.num_addresses)])
            else:
                source = "127.%d.%d.%d" % (1 + index, (n >> 8) & 255, n & 255)
            try:
                conn = connection(port, source, family)
                nonce = challenge_nonce(get(conn)[1])
                start = time.perf_counter_ns()
                status, _ = get(conn, digest_header(nonce, USER, "guess%d" % n, 1))
                took = time.perf_counter_ns() - start
                conn.close()
            except (OSError, http.client.HTTPException):
                continue
            if status == 401:
                with lock:
                    counts["checked" if took >= CHECKED_NS else "unchecked"] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts["checked"], counts["unchecked"]


def owner_and_other(port, seconds, attack):
    owner = DigestClient(port, "127.0.0.3", USER, PASSWORD)
    owner.request()
    other = DigestClient(port, "127.0.0.4", OTHER, OTHER_PASSWORD)
    results = {}
    attacker = threading.Thread(target=lambda: results.update(guesses=attack())) if attack else None
    if attacker:
        attacker.start()
        time.sleep(1)
    stop_at = time.monotonic() + seconds - 2
    while time.monotonic() < stop_at:
        owner.request()
        other.request()
        time.sleep(0.02)
    if attacker:
        attacker.join()
    return statistics.median(owner.latencies), owner.failures, len(owner.latencies), other.failures, results


def refusal_times(port, label):
    conn = connection(port, "127.0.0.9")
    nonce = challenge_nonce(get(conn)[1])
    kinds = {
        "basic_unknown": basic_header("mallory", "a guess"),
        "basic_known": basic_header(BASIC_USER, "a guess"),
        "digest_unknown": digest_header(nonce, "mallory", "a guess", 1),
        "digest_known": digest_header(nonce, USER, "a guess", 1),
    }
    medians = {kind: ns / 1e6 for kind, ns in bench_support.refusal_medians(conn, kinds, TRIES).items()}
    for kind, value in medians.items():
        figure("BM_httpd_guess_refusal_%s_%s" % (label.replace(" ", "_"), kind), value * 1e6)
    for scheme in ("basic", "digest"):
        print("refusal %-14s %-7s unknown %7.2f ms  known %7.2f ms  ratio %.3f" % (
            label, scheme, medians[scheme + "_unknown"], medians[scheme + "_known"],
            medians[scheme + "_unknown"] / medians[scheme + "_known"]))


MALFORMED_KINDS = {
    "uri_mismatch": lambda nonce, n: digest_header(nonce, USER, PASSWORD, n, uri="/elsewhere/" + "x" * 200),
    "unsupported_algorithm": lambda nonce, n: digest_header(nonce, USER, PASSWORD, n) + ", algorithm=SHA-999",
    "unreadable_nonce": lambda nonce, n: digest_header("z" * 40, USER, PASSWORD, n),
    "bad_nc": lambda nonce, n: digest_header(nonce, USER, PASSWORD, n).replace("nc=%08x" % n, "nc=zz%06x" % n),
    "missing_response": lambda nonce, n: digest_header(nonce, USER, PASSWORD, n).split(", response=")[0],
    "oversize_cnonce": lambda nonce, n: digest_header(nonce, USER, PASSWORD, n).replace("c0ffee", "c" * 4000),
}


def digest_form(nonce, user, algorithm="SHA-256", form="plain"):
    """A wrong answer in one of the forms of RFC 7616: plain, username*,
    userhash; the response has the algorithm's length."""
    if form == "userhash":
        name = f'username="{hashlib.sha256(f"{user}:{DEVICE_REALM}".encode()).hexdigest()}", userhash=true'
    elif form == "username*":
        name = f"username*=UTF-8''{user}"
    else:
        name = f'username="{user}"'
    size = 64 if algorithm.startswith("SHA-256") else 32
    return (f'Digest {name}, realm="{DEVICE_REALM}", nonce="{nonce}", uri="{PATH}", algorithm={algorithm}, '
            f'qop=auth, nc=00000001, cnonce="c0ffee", response="{"0" * size}"')


def compare_refusals(port, label, pairs):
    """Median refusal times of (name, unknown, known) headers, TRIES each,
    interleaved; a header may be a function of the connection's nonce."""
    conn = connection(port, "127.0.0.9")
    nonce = challenge_nonce(get(conn)[1])
    times = {}
    for _ in range(TRIES):
        for name, unknown, known in pairs:
            for side, header in (("unknown", unknown), ("known", known)):
                authorization = header(nonce) if callable(header) else header
                start = time.perf_counter_ns()
                get(conn, authorization)
                times.setdefault((name, side), []).append(time.perf_counter_ns() - start)
    for name, _, _ in pairs:
        unknown = statistics.median(times[(name, "unknown")])
        known = statistics.median(times[(name, "known")])
        tag = "%s_%s" % (label, name)
        for ch in " */-":
            tag = tag.replace(ch, "_")
        figure("BM_httpd_guess_refusal_%s_unknown" % tag, unknown)
        figure("BM_httpd_guess_refusal_%s_known" % tag, known)
        print("refusal %-20s %-18s unknown %7.2f ms  known %7.2f ms  ratio %.3f" % (
            label, name, unknown / 1e6, known / 1e6, unknown / known))


def write_owned(work, path, text):
    written = work.write(path, text, mode=0o640)
    if harness.IS_ROOT:
        shutil.chown(written, "root", "shadow")


def more_refusal_times(work, bus, quiet_config):
    """Basic with yescrypt at start and after a reload, the account service's
    user, and the RFC 7616 forms of Digest (SHA-256 plain, username*,
    userhash, MD5-sess) offered by DIGEST_ALGORITHMS."""
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt_gensalt.restype = libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = libcrypt.crypt_gensalt(b"$y$", 0, None, 0)
    yescrypt = (libcrypt.crypt(BASIC_PASSWORD.encode(), setting) or b"").decode()
    if not yescrypt.startswith("$y$"):
        raise SystemExit("libxcrypt made no yescrypt hash")
    write_owned(work, "/etc/apache2/basic_auth_passwd", f"{BASIC_USER}:{yescrypt}\n{SERVICE_USER}:x\n")
    ha256 = hashlib.sha256(f"{USER}:{DEVICE_REALM}:{PASSWORD}".encode()).hexdigest()
    write_owned(work, "/etc/apache2/digest_auth_passwd.sha256", f"{USER}:{DEVICE_REALM}:{ha256}\n")
    work.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"
               "DIGEST_ALGORITHMS=SHA-256,MD5-sess\n")
    server = bench_support.protected_httpd(work, bus, "httpd_forms", quiet_config)
    basic = [("basic yescrypt", basic_header("mallory", "a guess"), basic_header(BASIC_USER, "a guess"))]
    service = [("basic account service", basic_header("mallory", "a guess"), basic_header(SERVICE_USER, "a guess"))]
    digest = [(f"digest {form} {algorithm}", lambda n, f=form, a=algorithm: digest_form(n, "mallory", a, f),
               lambda n, f=form, a=algorithm: digest_form(n, USER, a, f))
              for form, algorithm in (("plain", "SHA-256"), ("username*", "SHA-256"), ("userhash", "SHA-256"),
                                      ("plain", "MD5-sess"), ("username*", "MD5-sess"))]
    compare_refusals(server.port, "at start", basic + service + digest)
    os.utime(work.path("/etc/apache2/basic_auth_passwd"))
    get(connection(server.port, "127.0.0.9"), basic_header(BASIC_USER, BASIC_PASSWORD))
    compare_refusals(server.port, "after reload", basic)
    # The account service's own time is what a refusal of its user cannot
    # hide beyond the pause; these show from what answer time on it shows.
    for delay in (0, 10, 50):
        bus.start_service(["--account", f"{SERVICE_USER}:{SERVICE_PASSWORD}", "--account-delay", str(delay)])
        compare_refusals(server.port, "service %d ms" % delay, service)
    bus.start_service(["--account", f"{SERVICE_USER}:{SERVICE_PASSWORD}", "--account-delay", "100"])
    server.stop()


def malformed_lines(server, kind):
    """The error log's lines (the library's syslog lines echoed there) after
    MALFORMED answers of one kind from four addresses."""
    before = len(server.error_log)
    done = [0]
    make = MALFORMED_KINDS[kind]

    def run(index):
        source = "127.0.%d.1" % (10 + index % 4)
        conn = connection(server.port, source)
        nonce = challenge_nonce(get(conn)[1])
        for n in range(MALFORMED // 8):
            try:
                get(conn, make(nonce, n + 1))
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connection(server.port, source)
            done[0] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    added = server.error_log[before:].splitlines()
    # The module's line per refusal is at info, below httpd's default level.
    info = sum(1 for line in added if "[http_auth:info]" in line)
    figure("BM_httpd_guess_%s_log_lines" % kind, len(added) - info)
    figure("BM_httpd_guess_%s_info_lines" % kind, info)
    print("malformed %-22s %d requests in %.1f s left %d error log lines, and %d more at info" % (
        kind, done[0], time.monotonic() - start, len(added) - info, info))


def parallel_sign_ins(port, connections, rounds=20):
    """One client at one address signing in on many connections at once,
    each on a nonce of its own: (refused, sign-ins)."""
    refused = [0]
    lock = threading.Lock()
    barrier = threading.Barrier(connections)

    def run(index):
        conn = connection(port, "127.0.0.30")
        for _ in range(rounds):
            nonce = challenge_nonce(get(conn)[1])
            barrier.wait()
            status, _ = get(conn, digest_header(nonce, OTHER, OTHER_PASSWORD, 1))
            if status != 200:
                with lock:
                    refused[0] += 1
        conn.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    figure("BM_httpd_guess_parallel_%d_refused" % connections, refused[0])
    print("one client, %d connections at once, %d sign-ins: %d refused" % (connections, connections * rounds,
                                                                            refused[0]))


def service_fairness(port, label):
    """The real user's Basic sign-ins, two a second, under guesses at 50/s
    from one address (five connections, one guess each 100 ms)."""
    stop_at = time.monotonic() + SECONDS
    guesses = [0]
    lock = threading.Lock()

    def guess(index):
        conn = connection(port, "127.0.0.20")
        n = 0
        while time.monotonic() < stop_at:
            n += 1
            began = time.monotonic()
            try:
                get(conn, basic_header(SERVICE_USER, "guess%d-%d" % (index, n)))
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connection(port, "127.0.0.20")
            with lock:
                guesses[0] += 1
            time.sleep(max(0.0, 0.1 - (time.monotonic() - began)))

    attackers = [threading.Thread(target=guess, args=(i,)) for i in range(5)]
    for t in attackers:
        t.start()
    time.sleep(1)
    ok = tries = 0
    conn = connection(port, "127.0.0.21")
    while time.monotonic() < stop_at:
        tries += 1
        status, _ = get(conn, basic_header(SERVICE_USER, SERVICE_PASSWORD))
        ok += status == 200
        time.sleep(0.5)
    for t in attackers:
        t.join()
    figure("BM_httpd_guess_service_sign_ins_%s" % label.replace(" ", "_"), 100.0 * ok / max(tries, 1))
    print("account service 100 ms, %s, guesses %.0f/s: the real user got %d of %d sign-ins" % (
        label, guesses[0] / SECONDS, ok, tries))


def rotating_part(work, bus, families, listen):
    """The owner idle, then under rotating guesses from each family."""
    server = bench_support.protected_httpd(work, bus, "httpd_guessing", WORKERS + listen)
    idle = owner_and_other(server.port, 6, None)
    print("owner idle: median %.2f ms, %d of %d failed" % (idle[0] / 1e6, idle[1], idle[2]))
    for label, family in families:
        if family == socket.AF_INET6:
            # A fresh server, so that the account's back-off from the
            # IPv4 attack does not hide what the /64 alone gets.
            server.stop()
            server = bench_support.protected_httpd(work, bus, "httpd_guessing6", WORKERS + listen)
        pauses = PauseCounter(server)
        median, failures, count, other_failures, results = owner_and_other(
            server.port, SECONDS, lambda: rotating_guesses(server.port, SECONDS - 3, family))
        paused = pauses.stop()
        checked, unchecked = results["guesses"]
        tag = "" if family == socket.AF_INET else "_ipv6"
        if paused is not None:
            figure("BM_httpd_guess_rotating_paused" + tag, paused)
            print("%s: the library paused after %d wrong answers (counted in httpd)" % (label, paused))
        figure("BM_httpd_guess_rotating_checked" + tag, checked)
        figure("BM_httpd_guess_owner_latency_idle" + tag, idle[0])
        figure("BM_httpd_guess_owner_latency_attack" + tag, median)
        print("%s: %d guesses checked, %d refused unchecked; owner median %.2f ms (%.2fx idle), %d of %d "
              "failed; second account %d failed" % (label, checked, unchecked, median / 1e6, median / idle[0],
                                                     failures, count, other_failures))
    server.stop()


def main():
    out = bench_support.benchmark_out()
    bench_support.work_in_current_folder("httpd_guessing_bench")
    work, _ = bench_support.library_tree("basic_digest")
    bus = harness.Bus(["--account", f"{SERVICE_USER}:{SERVICE_PASSWORD}", "--account-delay", "100"])
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    with open(work.path("/etc/apache2/basic_auth_passwd"), "a") as f:
        f.write(f"{SERVICE_USER}:x\n")
    harness.set_digest_user(work, bus, USER, PASSWORD)
    harness.set_digest_user(work, bus, OTHER, OTHER_PASSWORD)
    families = [("IPv4 rotating", socket.AF_INET)]
    listen = ""
    if IPV6_NET:
        prepare_ipv6_namespace()
        families.append(("IPv6 /64 rotating", socket.AF_INET6))
        listen = "Listen [%s]:{port}\n" % ipv6_server_address()
    quiet_config = WORKERS + "HttpAuthThrottle 0 60\nHttpAuthThrottleAccounts 0 60\n"
    try:
        if "parallel" in PARTS:
            server = bench_support.protected_httpd(work, bus, "httpd_parallel", WORKERS)
            for connections in PARALLEL:
                parallel_sign_ins(server.port, connections)
            server.stop()
        if "rotating" in PARTS:
            rotating_part(work, bus, families, listen)
        # The refusal times without the throttle in the way.
        quiet = bench_support.protected_httpd(work, bus, "httpd_times", quiet_config)
        if "refusals" in PARTS:
            refusal_times(quiet.port, "at start")
            os.utime(work.path("/etc/apache2/basic_auth_passwd"))
            get(connection(quiet.port, "127.0.0.9"), basic_header(BASIC_USER, BASIC_PASSWORD))
            refusal_times(quiet.port, "after reload")
        if "malformed" in PARTS:
            for kind in MALFORMED_KINDS:
                malformed_lines(quiet, kind)
        if "service" in PARTS:
            service_fairness(quiet.port, "throttle off")
        quiet.stop()
        if "refusals" in PARTS:
            more_refusal_times(work, bus, quiet_config)
        if "service" in PARTS:
            # The client part alone: the guesser's address is held back, the
            # account's part would lock a Basic account (it has no nonce).
            by_client = bench_support.protected_httpd(work, bus, "httpd_fair",
                                                      WORKERS + "HttpAuthThrottleAccounts 0 60\n")
            service_fairness(by_client.port, "client throttle only")
            by_client.stop()
    finally:
        PauseCounter.remove()
        harness.run_cleanups()
    if out:
        with open(out, "w") as f:
            json.dump({"context": {}, "benchmarks": FIGURES}, f, indent=1)


if __name__ == "__main__":
    main()
