#!/usr/bin/env python3
"""Digest sign-ins through the module in httpd with several child processes.

Starts httpd with one event child (16 threads) and then with 4 prefork
children, whose nonces the module shares, and drives each with the Digest
load generator (bench/load/digest_load.c: keep-alive connections that sign
in once and reuse their nonce with a rising count) for a bounded time.
Prints one line per run with the generator's figures (requests per second,
answers other than 200, stale answers).

    bench/httpd_processes.py <build-dir> <digest_load> [--seconds 10] [--connections 32]

The build directory must hold the module, the password tool and the
substitute device service (a test build has them).
"""

import argparse
import json
import os
import subprocess

import bench_support
from bench_support import harness

USER, PASSWORD = "alice", "secret-1"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("load")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--connections", type=int, default=32)
    args = parser.parse_args()
    bench_support.set_environment(os.path.abspath(args.build), "bench-httpd-processes")

    work = harness.Work()
    bus = harness.Bus()
    try:
        for name, mpm, processes in (("event-1", "event", 1), ("prefork-4", "prefork", 4)):
            tree = harness.Work(os.path.join(work.dir, name))
            tree.library_files(policy="digest", qop="yes")
            harness.set_digest_user(tree, bus, USER, PASSWORD)
            apache = bench_support.protected_httpd(tree, bus, "httpd", processes=processes, mpm=mpm)
            output = subprocess.run(
                [args.load, "--port", str(apache.port), "--path", bench_support.PROTECTED_DOC, "--user", USER,
                 "--password", PASSWORD, "--connections", str(args.connections), "--seconds", str(args.seconds)],
                check=True, capture_output=True, text=True, timeout=args.seconds + 60).stdout
            result = json.loads(output.strip().splitlines()[-1])
            print(json.dumps({"run": name, "connections": args.connections, **result}), flush=True)
            apache.stop()
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
