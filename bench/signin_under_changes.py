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
import subprocess
import sys
import threading
import time

import bench_support
from bench_support import harness

MARKER = "<!-- signin-under-changes -->"
CLIENTS = 20
OTHER_USERS = 8


def run(changer_name, seconds):
    import requests

    work, bus = bench_support.library_tree("basic_digest")
    for i in range(CLIENTS):
        harness.add_basic_user(work, f"client{i}", f"client-pw-{i}")
    for i in range(OTHER_USERS):
        harness.add_basic_user(work, f"other{i}", "other-0")
        harness.set_digest_user(work, bus, f"digest{i}", "digest-0")
    # One child with 25 threads, more than there are clients: with fewer,
    # httpd's event MPM closes idle keep-alive connections while every
    # thread is busy, and a client sending on one meanwhile gets no answer.
    apache = bench_support.protected_httpd(work, bus, "httpd",
                                           "ThreadLimit 25\nThreadsPerChild 25\nMaxRequestWorkers 25\n")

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
                try:
                    status = session.get(apache.url("/protected/doc.txt"), timeout=10).status_code
                except requests.ConnectionError:
                    # A keep-alive connection that the server closed as the
                    # request went out: sent again on a new one, as clients
                    # do for an idempotent request (RFC 9112 section 9.3.1).
                    counts["connection closed, sent again"] = counts.get("connection closed, sent again", 0) + 1
                    status = session.get(apache.url("/protected/doc.txt"), timeout=10).status_code
            except requests.RequestException as error:
                status = "error " + type(error).__name__
                with lock:
                    errors.setdefault(status, str(error))
            counts[status] = counts.get(status, 0) + 1
        with lock:
            for status, count in counts.items():
                statuses[status] = statuses.get(status, 0) + count

    # The changer is a process of its own, started before any client
    # connects: a fork of the clients' process (subprocess) makes their
    # keep-alive connections fail now and then, which would be counted here
    # as refusals that the server never made.
    stop_file = os.path.join(work.dir, "stop-changing")
    count_file = os.path.join(work.dir, "changes")
    if changer_name in ("htpasswd", "http-auth-passwd"):
        basic_change = ('htpasswd -b -B -C 5 "$basic" "other$user" "other-$n" >/dev/null 2>&1'
                        if changer_name == "htpasswd" else
                        'printf "other-%s\\n" "$n" | "$tool" --basic --stdin modify "other$user" >/dev/null')
        script = f"""
n=0
while [ ! -e "$stop" ]; do
  n=$((n + 1)); user=$((n % {OTHER_USERS}))
  {basic_change} || exit 1
  status=0
  printf "digest-%s\\n" "$n" | "$tool" --stdin modify "digest$user" >/dev/null 2>&1 || status=$?
  if [ "$status" -eq 4 ] && [ "$(id -u)" -ne 0 ]; then
    mv "$temp" "$digest"   # an ordinary user cannot give the file to root; see harness.change_digest_users
  elif [ "$status" -ne 0 ]; then
    exit 1
  fi
  echo "$n" >"$count"
done
"""
    else:
        script = 'while [ ! -e "$stop" ]; do sleep 0.1; done'
    env = bus.environment()
    env.update(stop=stop_file, count=count_file, tool=harness.setting("HTTP_AUTH_PASSWD"),
               basic=work.path("/etc/apache2/basic_auth_passwd"), digest=work.path("/etc/apache2/digest_auth_passwd"),
               temp=work.path("/etc/apache2/.digest_auth_passwd"))
    changing = subprocess.Popen(["bash", "-c", script], cwd=work.dir, env=env)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    with open(stop_file, "w"):
        pass
    stop.set()
    for thread in threads:
        thread.join()
    if changing.wait(60) != 0:
        raise SystemExit(f"the {changer_name} changer failed")
    try:
        with open(count_file) as f:
            changes = int(f.read())
    except FileNotFoundError:
        changes = 0
    apache.stop()
    harness.run_cleanups()
    resent = statuses.pop("connection closed, sent again", 0)
    total = sum(statuses.values())
    refused = total - statuses.get(200, 0)
    for kind, text in errors.items():
        print(f"{changer_name}: first {kind}: {text}", file=sys.stderr)
    return {"total": total, "refused": refused, "statuses": statuses, "changes": changes, "resent": resent}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    changers = sys.argv[3].split(",") if len(sys.argv) > 3 else ["http-auth-passwd", "htpasswd", "nobody"]
    # BASELINE_BUILD: a test build of the library before these changes, for
    # one more row with htpasswd (its tool changes the Digest users).
    baseline = os.environ.get("BASELINE_BUILD")
    labels = {"http-auth-passwd": "`http-auth-passwd --basic` (rename)", "htpasswd": "`htpasswd` (in place)",
              "nobody": "none (no changes, for comparison)"}
    rows = [(labels[name], build, name) for name in changers]
    if baseline:
        rows.append(("`htpasswd` (in place), library before these changes", os.path.abspath(baseline), "htpasswd"))
    results = []
    for label, row_build, name in rows:
        bench_support.set_environment(row_build, os.path.join(build, "bench-signin", str(len(results))))
        results.append((label, name, run(name, seconds)))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    lines = [
        "## Sign-ins while other users change",
        "",
        "Written by `bench/signin_under_changes.py build/test`; run it again rather than editing this section.",
        "",
        f"{CLIENTS} Basic clients (bcrypt cost 5, keep-alive, Python requests) sign in for {seconds:.0f} s each "
        "through the module in one httpd child (25 threads) while a changer process rewrites other Basic users and "
        "Digest users in a loop (Digest users always with `http-auth-passwd`). All rows in one run, one after the "
        f"other, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average at the end {load}.",
        "",
        "| Changer of the other Basic users | Sign-ins | Refused (not 200) | Share refused | Changes made | "
        "Connections closed by httpd, request sent again |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for label, _name, r in results:
        share = 100.0 * r["refused"] / r["total"] if r["total"] else 0.0
        lines.append(f"| {label} | {r['total']:,} | {r['refused']:,} | {share:.3f}% | {r['changes']:,} | "
                     f"{r['resent']:,} |")
    lines += ["", "Answers by status: " + "; ".join(
        f"{label}: " + ", ".join(f"{status} x{count:,}" for status, count in sorted(r["statuses"].items(), key=str))
        for label, _name, r in results), ""]
    text = "\n".join(lines)
    print(text)
    bench_support.write_section(MARKER, text)
    refused_with_tool = sum(r["refused"] for _label, name, r in results if name == "http-auth-passwd")
    return 0 if refused_with_tool == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
