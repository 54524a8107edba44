"""Refusals through the module in Debian's Apache httpd, on 127.0.0.1.

Two kinds of figures, written as a Google Benchmark JSON file (the
--benchmark_out=FILE argument that bench/run_all.sh passes; the others are
ignored) so that bench/summarize.py reads them with the rest:

- the median time of one refused request, unknown user against known user
  with a wrong secret, per scheme (the throttle off, so that every try
  reaches the library);
- 50 attacker connections resending one wrong Digest header for 15 s: a
  legitimate client's median latency and the answers per second that four
  other connections get, against the same figures with no attacker, with
  the throttle at its defaults and with it off.

Run by the generated build/<dir>/bench/httpd_refusal_bench wrapper, which
sets the paths the interop harness needs. BENCH_HTTPD_TRIES (default 300)
and BENCH_HTTPD_ATTACK_SECONDS (default 15) bound the run.
"""

import http.client
import json
import multiprocessing
import os
import statistics
import threading
import time

import bench_support
from bench_support import basic_header, challenge_nonce, digest_header, get, harness

USER, PASSWORD = "alice", "alice-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
PATH = bench_support.PROTECTED_DOC
TRIES = int(os.environ.get("BENCH_HTTPD_TRIES", "300"))
ATTACK_SECONDS = float(os.environ.get("BENCH_HTTPD_ATTACK_SECONDS", "15"))
ATTACKER_CONNECTIONS = 50
ATTACKER_PROCESSES = 5
OTHER_CONNECTIONS = 4
# As on the device: one child with 25 worker threads.
WORKERS = "ThreadLimit 25\nThreadsPerChild 25\nMaxRequestWorkers 25\n"


def connection(port, source):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))


class DigestClient:
    """A correct client on one keep-alive connection: one nonce, counting."""

    def __init__(self, port, source):
        self.port, self.source = port, source
        self.conn = connection(port, source)
        self.nonce = challenge_nonce(get(self.conn)[1])
        self.nc = 0

    def send(self, authorization):
        # A busy server closes idle keep-alive connections: open another.
        try:
            return get(self.conn, authorization)
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = connection(self.port, self.source)
            return get(self.conn, authorization)

    def request(self):
        self.nc += 1
        status, pairs = self.send(digest_header(self.nonce, USER, PASSWORD, self.nc))
        if status == 401:  # a stale nonce: start again with the new one
            self.nonce, self.nc = challenge_nonce(pairs), 1
            status, _ = self.send(digest_header(self.nonce, USER, PASSWORD, self.nc))
        if status != 200:
            raise AssertionError(f"the legitimate client got {status}")


def start_httpd(work, bus, name, throttle):
    # What is measured here is the throttle by address and the workers the
    # guesses hold. The account part would refuse the legitimate clients'
    # new sign-ins while alice's password is guessed (its own figures are in
    # httpd_guessing_bench), so it is off in both configurations.
    config = WORKERS + "HttpAuthThrottleAccounts 0 600\n" + ("" if throttle else "HttpAuthThrottle 0 60\n")
    return bench_support.protected_httpd(work, bus, name, config, document="document\n")


def refusal_medians(port):
    """Median ns of each refusal, the four kinds alternated try by try."""
    conn = connection(port, "127.0.0.1")
    nonce = challenge_nonce(get(conn)[1])
    kinds = {
        "basic_unknown_user": basic_header("mallory", "a guess"),
        "basic_wrong_password": basic_header(BASIC_USER, "a guess"),
        "digest_unknown_user": digest_header(nonce, "mallory", "a guess", 1),
        "digest_wrong_response": digest_header(nonce, USER, "a guess", 1),
    }
    return bench_support.refusal_medians(conn, kinds, TRIES, expect_status=401)


def attacker(port, header, connections, stop_at, answered):
    def run():
        conn = connection(port, "127.0.0.2")
        while time.monotonic() < stop_at:
            try:
                get(conn, header)
                with answered.get_lock():
                    answered.value += 1
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connection(port, "127.0.0.2")
    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def measure_service(port, seconds):
    """(median latency ns of one legitimate client, answers/s to four others)."""
    stop_at = time.monotonic() + seconds
    answered = [0] * OTHER_CONNECTIONS

    def other(index):
        client = DigestClient(port, "127.0.0.4")
        while time.monotonic() < stop_at:
            client.request()
            answered[index] += 1

    others = [threading.Thread(target=other, args=(i,)) for i in range(OTHER_CONNECTIONS)]
    begin = time.monotonic()
    for t in others:
        t.start()
    legit = DigestClient(port, "127.0.0.3")
    latencies = []
    while time.monotonic() < stop_at:
        start = time.perf_counter_ns()
        legit.request()
        latencies.append(time.perf_counter_ns() - start)
        time.sleep(0.01)
    for t in others:
        t.join()
    return statistics.median(latencies), sum(answered) / (time.monotonic() - begin)


def under_attack(port):
    conn = connection(port, "127.0.0.2")
    nonce = challenge_nonce(get(conn)[1])
    conn.close()
    header = digest_header(nonce, USER, "a guess", 1)
    begin = time.monotonic()
    stop_at = begin + ATTACK_SECONDS
    context = multiprocessing.get_context("fork")
    answered = context.Value("q", 0)
    attackers = [context.Process(target=attacker,
                                 args=(port, header, ATTACKER_CONNECTIONS // ATTACKER_PROCESSES, stop_at, answered))
                 for _ in range(ATTACKER_PROCESSES)]
    for p in attackers:
        p.start()
    time.sleep(min(2.0, ATTACK_SECONDS / 4))  # the attack in full swing
    latency, rate = measure_service(port, max(1.0, stop_at - time.monotonic() - 1.0))
    for p in attackers:
        p.join()
    return latency, rate, answered.value / (time.monotonic() - begin)


def entry(name, real_ns, items_per_second=None):
    e = {"name": name, "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
         "repetitions": 1, "iterations": 1, "real_time": real_ns, "cpu_time": real_ns, "time_unit": "ns"}
    if items_per_second is not None:
        e["items_per_second"] = items_per_second
    return e


def main():
    out = bench_support.benchmark_out()
    bench_support.work_in_current_folder("httpd_refusal_bench")
    work, bus = bench_support.library_tree("basic_digest")
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    harness.set_digest_user(work, bus, USER, PASSWORD)
    benchmarks = []
    try:
        open_server = start_httpd(work, bus, "httpd_no_throttle", throttle=False)
        for kind, ns in refusal_medians(open_server.port).items():
            benchmarks.append(entry("BM_httpd_refusal_" + kind, ns))
        latency, rate = measure_service(open_server.port, max(1.0, ATTACK_SECONDS / 3))
        benchmarks += [entry("BM_httpd_legit_latency_idle", latency), entry("BM_httpd_others_idle", 1e9 / rate, rate)]
        latency, rate, attack_rate = under_attack(open_server.port)
        benchmarks += [entry("BM_httpd_legit_latency_attack_no_throttle", latency),
                       entry("BM_httpd_others_attack_no_throttle", 1e9 / rate, rate),
                       entry("BM_httpd_attacker_answers_no_throttle", 1e9 / attack_rate, attack_rate)]
        open_server.stop()
        throttled = start_httpd(work, bus, "httpd_throttle", throttle=True)
        latency, rate, attack_rate = under_attack(throttled.port)
        benchmarks += [entry("BM_httpd_legit_latency_attack_throttle", latency),
                       entry("BM_httpd_others_attack_throttle", 1e9 / rate, rate),
                       entry("BM_httpd_attacker_answers_throttle", 1e9 / attack_rate, attack_rate)]
    finally:
        harness.run_cleanups()
    for b in benchmarks:
        print("%-45s %12.0f ns%s" % (b["name"], b["real_time"],
                                      "  %.0f/s" % b["items_per_second"] if "items_per_second" in b else ""))
    if out:
        with open(out, "w") as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
