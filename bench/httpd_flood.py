#!/usr/bin/env python3
"""A flood of unauthenticated requests through the module in Apache httpd.

Starts httpd (one child, as the interop tests run it) with the module on a
loopback port, measures the child's resident memory when idle, then sends
raw pipelined requests without credentials from several connections for a
bounded time and count, sampling the child's memory meanwhile. Every answer
must be a 401 with a Digest challenge; the figure that matters is the
child's growth above its idle size.

    bench/httpd_flood.py <build-dir> [--seconds 20] [--connections 4] [--result FILE]

With --result, the figures are also written to FILE in the form of a Google
Benchmark result, for bench/summarize.py (bench/run_all.sh does that).

The build directory must hold the module, the password tool and the
substitute device service (a test build has them; in a benchmark build,
build the targets mod_http_auth, http-auth-passwd and device-service).
"""

import argparse
import json
import multiprocessing
import os
import socket
import sys
import time

import bench_support
from bench_support import harness


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


REQUEST = b"GET /protected/doc.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
MARKER = b"HTTP/1.1 401 "
PIPELINE = 64


def flood(port, seconds, max_requests, results):
    """One connection: batches of pipelined requests, every answer counted."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    deadline = time.monotonic() + seconds
    sent = answered = 0
    tail = b""
    batch = REQUEST * PIPELINE
    try:
        while time.monotonic() < deadline and sent < max_requests:
            sock.sendall(batch)
            sent += PIPELINE
            while answered < sent:
                data = sock.recv(1 << 16)
                if not data:
                    raise RuntimeError("the server closed the connection")
                chunk = tail + data
                answered += chunk.count(MARKER)
                tail = chunk[-(len(MARKER) - 1):]
    finally:
        sock.close()
    results.put((sent, answered))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--max-requests", type=int, default=5_000_000, help="per connection")
    parser.add_argument("--result", default="", help="JSON file for bench/summarize.py")
    args = parser.parse_args()
    bench_support.set_environment(os.path.abspath(args.build), "bench-httpd-flood")

    try:
        work, bus = bench_support.library_tree("digest")
        harness.set_digest_user(work, bus, "alice", "alice-secret")
        apache = bench_support.protected_httpd(work, bus, "httpd-flood", echo_syslog=False)
        children = harness.child_pids(apache.process.pid)
        if len(children) != 1:
            raise SystemExit(f"expected one httpd child, found {children}")
        child = children[0]

        # Idle: after a few requests, so that the child has served some.
        results = multiprocessing.Queue()
        flood(apache.port, 5, 256, results)
        results.get()
        time.sleep(1)
        idle = rss_kb(child)

        workers = [multiprocessing.Process(target=flood, args=(apache.port, args.seconds, args.max_requests, results))
                   for _ in range(args.connections)]
        start = time.monotonic()
        for worker in workers:
            worker.start()
        peak = idle
        while any(worker.is_alive() for worker in workers):
            peak = max(peak, rss_kb(child))
            time.sleep(0.1)
        elapsed = time.monotonic() - start
        sent = answered = 0
        for _ in workers:
            s, a = results.get()
            sent += s
            answered += a
        time.sleep(1)
        after = rss_kb(child)

        # A signed-in request still works after the flood.
        exchanges, _, _ = harness.curl("--digest", "-u", "alice:alice-secret", apache.url("/protected/doc.txt"))
        signed_in = [e["status"] for e in exchanges]
        print(f"connections: {args.connections}, seconds: {elapsed:.1f}")
        print(f"requests sent: {sent}, answered 401: {answered} ({answered / elapsed:,.0f}/s)")
        print(f"child RSS idle: {idle / 1024:.1f} MB, peak: {peak / 1024:.1f} MB, "
              f"growth: {(peak - idle) / 1024:.2f} MB, one second after: {after / 1024:.1f} MB")
        print(f"signed-in request after the flood: {signed_in}")
        ok = answered == sent and (peak - idle) < 16 * 1024 and signed_in[-1] == 200
        if args.result:
            # In the form of a Google Benchmark result file, so that
            # bench/summarize.py reads it with the others.
            run = {"name": "httpd_flood", "run_name": "httpd_flood", "run_type": "iteration", "iterations": 1,
                   "real_time": elapsed, "cpu_time": elapsed, "time_unit": "s",
                   "connections": args.connections, "requests": sent, "answered_401": answered,
                   "answered_per_s": answered / elapsed, "idle_rss_MB": idle / 1024,
                   "child_rss_growth_MB": (peak - idle) / 1024, "rss_after_MB": after / 1024,
                   "signed_in_status": signed_in[-1]}
            if not ok:
                run["error_occurred"] = True
                run["error_message"] = "401s %d of %d, growth %.1f MB, signed-in %s" % (
                    answered, sent, (peak - idle) / 1024, signed_in)
            with open(args.result, "w") as out:
                json.dump({"context": {}, "benchmarks": [run]}, out)
        return 0 if ok else 1
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    sys.exit(main())
