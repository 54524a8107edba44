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
    })
    interop = os.path.join(HERE, "..", "tests", "interop")
    if interop not in sys.path:
        sys.path.insert(0, interop)


def run(changer_name, seconds):
    import harness
    import requests

    work = harness.Work(os.environ["INTEROP_WORK"])
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    for i in range(CLIENTS):
        harness.add_basic_user(work, f"client{i}", f"client-pw-{i}")
    for i in range(OTHER_USERS):
        harness.add_basic_user(work, f"other{i}", "other-0")
        harness.set_digest_user(work, bus, f"digest{i}", "digest-0")
    # One child with 25 threads, more than there are clients: with fewer,
    # httpd's event MPM closes idle keep-alive connections while every
    # thread is busy, and a client sending on one meanwhile gets no answer.
    body = harness.module_config([("/protected", "Device")]) + (
        "ThreadLimit 25\nThreadsPerChild 25\nMaxRequestWorkers 25\n")
    apache = harness.Apache(work, "httpd", body, bus=bus)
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


def write_results(text):
    """Replaces this script's section of RESULTS.md (from its marker to the
    next marker or the end) and keeps everything else."""
    path = os.path.join(HERE, "RESULTS.md")
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if MARKER in current:
        head, rest = current.split(MARKER, 1)
        next_marker = rest.find("\n<!-- ")
        current = head.rstrip("\n") + (rest[next_marker:] if next_marker >= 0 else "")
    with open(path, "w") as f:
        f.write(current.rstrip("\n") + "\n\n" + MARKER + "\n" + text)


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
        configure_environment(row_build)
        os.environ["INTEROP_WORK"] = os.path.join(build, "bench-signin", str(len(results)))
        os.makedirs(os.environ["INTEROP_WORK"], exist_ok=True)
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
    write_results(text)
    refused_with_tool = sum(r["refused"] for _label, name, r in results if name == "http-auth-passwd")
    return 0 if refused_with_tool == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
