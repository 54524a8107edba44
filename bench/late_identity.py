#!/usr/bin/env python3
"""httpd started 10 s before the device-information service answers.

bench/late_identity.py <test-build-dir> [seconds-before-the-service]

Four clients ask for a protected document (two with Digest credentials, one
with Basic, one without) while the service is missing (then, in a second
start, while it hangs), then a service that answers is started; the figures
are the slowest answer meanwhile and the time from its start to the first
accepted Digest sign-in. They go to standard output and into the section of
bench/RESULTS.md after the marker below.
"""

import os
import sys
import threading
import time

import bench_support
from bench_support import harness

MARKER = "<!-- late-identity -->"


def scenario(build, before, service_args):
    """The figures of one start: the service missing (or hanging, with
    service_args ["--hang"]) for before seconds, then answering."""
    bench_support.set_environment(build, os.path.join("bench-late-identity", service_args[0].lstrip("-")))
    import requests
    from requests.auth import HTTPBasicAuth, HTTPDigestAuth

    work, setup_bus = bench_support.library_tree("basic_digest")
    harness.add_basic_user(work, "bob", "basic-1")
    harness.set_digest_user(work, setup_bus, "alice", "digest-1")
    bus = harness.Bus(service_args=service_args)
    apache = bench_support.protected_httpd(work, bus, "httpd", start=False)
    started = time.monotonic()
    apache.start()

    lock = threading.Lock()
    slowest = {}
    statuses = {}
    first_digest_ok = [None]
    service_started = [None]
    stop = threading.Event()

    def client(kind, auth):
        session = requests.Session()
        while not stop.is_set():
            t0 = time.monotonic()
            status = session.get(apache.url("/protected/doc.txt"), auth=auth, timeout=30).status_code
            took = time.monotonic() - t0
            with lock:
                phase = "before" if service_started[0] is None else "after"
                slowest[(kind, phase)] = max(slowest.get((kind, phase), 0.0), took)
                statuses[(kind, phase, status)] = statuses.get((kind, phase, status), 0) + 1
                if kind == "digest" and status == 200 and first_digest_ok[0] is None and service_started[0]:
                    first_digest_ok[0] = time.monotonic()
            time.sleep(0.05)

    threads = [threading.Thread(target=client, args=args) for args in (
        ("digest", HTTPDigestAuth("alice", "digest-1")), ("digest", HTTPDigestAuth("alice", "digest-1")),
        ("basic", HTTPBasicAuth("bob", "basic-1")), ("none", None))]
    for thread in threads:
        thread.start()
    time.sleep(max(0.0, before - (time.monotonic() - started)))
    bus.start_service()
    with lock:
        service_started[0] = time.monotonic()
    deadline = time.monotonic() + 15
    while first_digest_ok[0] is None and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1)
    stop.set()
    for thread in threads:
        thread.join()
    apache.stop()
    harness.run_cleanups()

    recovered = (first_digest_ok[0] - service_started[0]) if first_digest_ok[0] else None
    worst = max(v for (k, p), v in slowest.items() if p == "before")
    answers = ", ".join(f"{kind} {status} x{count}" for (kind, phase, status), count in sorted(statuses.items())
                        if phase == "before")
    return worst, recovered, answers


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    before = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rows = []
    for label, args in (("missing", ["--no-device"]), ("hanging (never answers)", ["--hang"])):
        worst, recovered, answers = scenario(build, before, args)
        rows.append((label, worst, recovered, answers))
    lines = [
        "## httpd started before the device-information service",
        "",
        "Written by `bench/late_identity.py build/test`; run it again rather than editing this section.",
        "",
        f"The service is missing, or hangs, for the first {before:.0f} s after httpd starts, then answers; four "
        "clients (two Digest, one Basic, one without credentials) ask meanwhile and after, one request at a time "
        f"each. {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.",
        "",
        "| Service at first | Slowest answer meanwhile (target ≤ 3 s) | First accepted Digest sign-in after it "
        "answers (target ≤ 5 s) | Answers meanwhile |",
        "|---|---:|---:|---|",
    ]
    for label, worst, recovered, answers in rows:
        lines.append(f"| {label} | {worst:.2f} s | " + (f"{recovered:.2f} s" if recovered is not None else "none")
                     + f" | {answers} |")
    lines.append("")
    text = "\n".join(lines)
    print(text)
    bench_support.write_section(MARKER, text)
    return 0 if all(r[2] is not None and r[2] <= 5 and r[1] <= 3 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
