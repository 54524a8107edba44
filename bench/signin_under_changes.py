#!/usr/bin/env python3
"""Sign-ins through the module in httpd while other users are changed.

bench/signin_under_changes.py <test-build-dir> [seconds]

Twenty Basic clients sign in for the given time (30 s by default) against
one httpd child while a changer rewrites other users in a loop, once with
http-auth-passwd (other Basic and Digest users) and once, side by side in the
same run, with htpasswd (other Basic users, written in place) and the tool
(Digest users). Every answer other than 200 is a refused sign-in. The
figures go to standard output and into the section of bench/RESULTS.md that
follows the marker below; the rest of that file is bench/summarize.py's.

The test build (./run test configures build/test) has the module, the tool
and the substitute service; its root is the relative sandbox root.
"""

import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "<!-- signin-under-changes -->"
CLIENTS = 20
OTHER_USERS = 8


def configure_environment(build):
    def cache(name):
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
        raise SystemExit(f"{name} not in {build}/CMakeCache.txt")

    apxs = cache("APXS_EXECUTABLE")

    def apxs_query(what):
        return subprocess.run([apxs, "-q", what], capture_output=True, text=True, check=True).stdout.strip()

    os.environ.update({
        "HTTP_AUTH_ROOT": cache("HTTP_AUTH_ROOT"),
        "HTTP_AUTH_MODULE": os.path.join(build, "host/apache/mod_http_auth.so"),
        "HTTP_AUTH_PASSWD": os.path.join(build, "tools/http-auth-passwd"),
        "DEVICE_SERVICE": os.path.join(build, "tools/device-service"),
        "APACHE_BIN": os.path.join(apxs_query("SBINDIR"), apxs_query("TARGET")),
        "APACHE_MODULES_DIR": apxs_query("LIBEXECDIR"),
        "CURL": "curl",
        "INTEROP_WORK": os.path.join(build, "bench-signin"),
    })
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))


def run(changer_name, seconds):
    import harness
    import requests

    work = harness.Work(os.path.join(os.environ["INTEROP_WORK"], changer_name))
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    for i in range(CLIENTS):
        harness.add_basic_user(work, f"client{i}", f"client-pw-{i}")
    for i in range(OTHER_USERS):
        harness.add_basic_user(work, f"other{i}", "other-0")
        harness.set_digest_user(work, bus, f"digest{i}", "digest-0")
    apache = harness.Apache(work, "httpd", harness.module_config([("/protected", "Device")]), bus=bus)
    apache.write_doc("protected/doc.txt", "protected document\n")
    apache.start()

    stop = threading.Event()
    statuses = {}
    errors = {}
    lock = threading.Lock()

    def client(i):
        session = requests.Session()
        session.auth = (f"client{i}", f"client-pw-{i}")
        counts = {}
        while not stop.is_set():
            try:
                status = session.get(apache.url("/protected/doc.txt"), timeout=10).status_code
            except requests.RequestException as error:
                status = "error " + type(error).__name__
                with lock:
                    errors.setdefault(status, str(error))
            counts[status] = counts.get(status, 0) + 1
        with lock:
            for status, count in counts.items():
                statuses[status] = statuses.get(status, 0) + count

    changes = [0]
    basic_path = work.path("/etc/apache2/basic_auth_passwd")

    def changer():
        n = 0
        while not stop.is_set():
            n += 1
            user = n % OTHER_USERS
            if changer_name == "htpasswd":
                subprocess.run(["htpasswd", "-b", "-B", "-C", "5", basic_path, f"other{user}", f"other-{n}"],
                               check=True, capture_output=True)
            else:
                result = harness.run_passwd_tool(work, bus, "--basic", "--stdin", "modify", f"other{user}",
                                                 password=f"other-{n}\n")
                if result.returncode != 0:
                    raise SystemExit(f"http-auth-passwd --basic failed: {result.stderr}")
            harness.set_digest_user(work, bus, f"digest{user}", f"digest-{n}")
            changes[0] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    changing = threading.Thread(target=changer)
    for thread in threads:
        thread.start()
    changing.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads + [changing]:
        thread.join()
    apache.stop()
    harness.run_cleanups()
    total = sum(statuses.values())
    refused = total - statuses.get(200, 0)
    for kind, text in errors.items():
        print(f"{changer_name}: first {kind}: {text}", file=sys.stderr)
    return {"total": total, "refused": refused, "statuses": statuses, "changes": changes[0]}


def write_results(text):
    path = os.path.join(HERE, "RESULTS.md")
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    head = current.split(MARKER, 1)[0].rstrip("\n")
    with open(path, "w") as f:
        f.write(head + "\n\n" + MARKER + "\n" + text)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    configure_environment(build)
    results = {name: run(name, seconds) for name in ("http-auth-passwd", "htpasswd")}
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    lines = [
        "## Sign-ins while other users change",
        "",
        "Written by `bench/signin_under_changes.py build/test`; run it again rather than editing this section.",
        "",
        f"{CLIENTS} Basic clients (bcrypt cost 5, keep-alive, Python requests) sign in for {seconds:.0f} s through "
        "the module in one httpd child (16 threads) while a changer rewrites other Basic users and Digest users in a "
        "loop. Both runs in one go, "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average at the end {load}.",
        "",
        "| Changer of the other Basic users | Sign-ins | Refused (not 200) | Share refused | Changes made |",
        "|---|---:|---:|---:|---:|",
    ]
    for name, r in results.items():
        share = 100.0 * r["refused"] / r["total"] if r["total"] else 0.0
        label = "`http-auth-passwd --basic` (rename)" if name == "http-auth-passwd" else "`htpasswd` (in place)"
        lines.append(f"| {label} | {r['total']:,} | {r['refused']:,} | {share:.3f}% | {r['changes']:,} |")
    lines += ["", "Answers by status: " + "; ".join(
        f"{name}: " + ", ".join(f"{status} x{count:,}" for status, count in sorted(r["statuses"].items(), key=str))
        for name, r in results.items()), ""]
    text = "\n".join(lines)
    print(text)
    write_results(text)
    return 0 if results["http-auth-passwd"]["refused"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
