"""Guessing through the module in Debian's Apache httpd, on 127.0.0.0/8, with
the library's refusal throttle at its defaults (one child, 25 threads):

- rotating addresses: wrong Digest answers for one account, each from a
  fresh source address, for BENCH_GUESS_SECONDS (default 20): how many were
  checked (a checked wrong answer costs the 20 ms pause, an unchecked one
  does not), the latency of the account's owner, signed in before, against
  its idle latency, and a second account's sign-ins;
- refusal times, unknown user against known user with a wrong secret: Basic
  at start and after a reload of the Basic file, Digest plain;
- the lines that 100,000 Digest answers for another uri leave in the error
  log (the library's syslog lines echoed there);
- a Basic user of the account service, its service answering in 100 ms,
  under guesses at 50/s: how many of the real user's sign-ins get through.

Figures go to stdout as a table; the run takes about two minutes. Run by
the generated build/<dir>/bench/httpd_guessing_bench wrapper.
"""

import base64
import http.client
import os
import socket
import statistics
import threading
import time

import bench_support
from bench_support import harness
from harness import DEVICE_REALM, parameters

USER, PASSWORD = "alice", "alice-secret"
OTHER, OTHER_PASSWORD = "dora", "dora-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
SERVICE_USER, SERVICE_PASSWORD = "carol", "carol-secret"
PATH = bench_support.PROTECTED_DOC
SECONDS = float(os.environ.get("BENCH_GUESS_SECONDS", "20"))
TRIES = int(os.environ.get("BENCH_GUESS_TRIES", "200"))
MALFORMED = int(os.environ.get("BENCH_GUESS_MALFORMED", "100000"))
WORKERS = "ThreadLimit 25\nThreadsPerChild 25\nMaxRequestWorkers 25\n"
# A checked wrong answer waits 20 ms; an unchecked refusal takes well under.
CHECKED_NS = 15_000_000


def connection(port, source, family=socket.AF_INET):
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    return http.client.HTTPConnection(host, port, timeout=30, source_address=(source, 0))


def get(conn, authorization=None, path=PATH):
    conn.request("GET", path, headers={"Authorization": authorization} if authorization else {})
    response = conn.getresponse()
    response.read()
    return response.status, response.getheaders()


def challenge_nonce(pairs):
    for name, value in pairs:
        if name.lower() == "www-authenticate" and value.startswith("Digest "):
            return parameters(value)["nonce"]
    raise AssertionError(f"no Digest challenge in {pairs}")


def digest_header(nonce, user, password, nc, uri=PATH):
    nc_text = "%08x" % nc
    response = harness.digest_response(harness.ha1(user, DEVICE_REALM, password), nonce, nc_text, "c0ffee", "auth",
                                       "GET", uri)
    return (f'Digest username="{user}", realm="{DEVICE_REALM}", nonce="{nonce}", uri="{uri}", qop=auth, '
            f'nc={nc_text}, cnonce="c0ffee", response="{response}"')


def basic_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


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

    def run(index):
        n = 0
        while time.monotonic() < stop_at:
            n += 1
            if family == socket.AF_INET6:
                source = "::1"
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
    times = {kind: [] for kind in kinds}
    for _ in range(TRIES):
        for kind, authorization in kinds.items():
            start = time.perf_counter_ns()
            status, _ = get(conn, authorization)
            times[kind].append(time.perf_counter_ns() - start)
    medians = {kind: statistics.median(v) / 1e6 for kind, v in times.items()}
    for scheme in ("basic", "digest"):
        print("refusal %-14s %-7s unknown %7.2f ms  known %7.2f ms  ratio %.3f" % (
            label, scheme, medians[scheme + "_unknown"], medians[scheme + "_known"],
            medians[scheme + "_unknown"] / medians[scheme + "_known"]))


def uri_mismatch_lines(server):
    before = server.error_log.count("\n")
    done = [0]

    def run(index):
        conn = connection(server.port, "127.0.%d.1" % (10 + index % 4))
        nonce = challenge_nonce(get(conn)[1])
        for n in range(MALFORMED // 8):
            try:
                get(conn, digest_header(nonce, USER, PASSWORD, n + 1, uri="/elsewhere/" + "x" * 200))
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connection(server.port, "127.0.%d.1" % (10 + index % 4))
            done[0] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = server.error_log.count("\n") - before
    print("uri mismatch: %d requests in %.1f s left %d error log lines (%d bytes)" % (
        done[0], time.monotonic() - start, lines, len(server.error_log)))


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
    print("account service 100 ms, %s, guesses %.0f/s: the real user got %d of %d sign-ins" % (
        label, guesses[0] / SECONDS, ok, tries))


def main():
    bench_support.work_in_current_folder("httpd_guessing_bench")
    work, _ = bench_support.library_tree("basic_digest")
    bus = harness.Bus(["--account", f"{SERVICE_USER}:{SERVICE_PASSWORD}", "--account-delay", "100"])
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    with open(work.path("/etc/apache2/basic_auth_passwd"), "a") as f:
        f.write(f"{SERVICE_USER}:x\n")
    harness.set_digest_user(work, bus, USER, PASSWORD)
    harness.set_digest_user(work, bus, OTHER, OTHER_PASSWORD)
    try:
        server = bench_support.protected_httpd(work, bus, "httpd_guessing", WORKERS)
        idle = owner_and_other(server.port, 6, None)
        print("owner idle: median %.2f ms, %d of %d failed" % (idle[0] / 1e6, idle[1], idle[2]))
        for label, family in (("IPv4 rotating", socket.AF_INET),):
            median, failures, count, other_failures, results = owner_and_other(
                server.port, SECONDS, lambda: rotating_guesses(server.port, SECONDS - 3, family))
            checked, unchecked = results["guesses"]
            print("%s: %d guesses checked, %d refused unchecked; owner median %.2f ms (%.2fx idle), %d of %d "
                  "failed; second account %d failed" % (label, checked, unchecked, median / 1e6, median / idle[0],
                                                         failures, count, other_failures))
        server.stop()
        # The refusal times without the throttle in the way.
        quiet = bench_support.protected_httpd(work, bus, "httpd_times", WORKERS + "HttpAuthThrottle 0 60\n"
                                              "HttpAuthThrottleAccounts 0 60\n")
        refusal_times(quiet.port, "at start")
        os.utime(work.path("/etc/apache2/basic_auth_passwd"))
        get(connection(quiet.port, "127.0.0.9"), basic_header(BASIC_USER, BASIC_PASSWORD))
        refusal_times(quiet.port, "after reload")
        uri_mismatch_lines(quiet)
        service_fairness(quiet.port, "throttle off")
        quiet.stop()
        # The client part alone: the guesser's address is held back, the
        # account's part would lock a Basic account (it has no nonce).
        by_client = bench_support.protected_httpd(work, bus, "httpd_fair", WORKERS + "HttpAuthThrottleAccounts 0 60\n")
        service_fairness(by_client.port, "client throttle only")
        by_client.stop()
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
