"""What the benchmarks through Apache httpd share.

The environment that the interop harness (tests/interop/harness.py, on the
path once this module is imported) reads, the library's sandbox tree with
its bus, httpd with the module in front of one protected document, and the
benchmark's own section of bench/RESULTS.md.
"""

import base64
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_INTEROP = os.path.join(HERE, "..", "tests", "interop")
if _INTEROP not in sys.path:
    sys.path.insert(0, _INTEROP)

import harness  # noqa: E402

PROTECTED_DOC = "/protected/doc.txt"


# The requests of the benchmarks that guess through httpd.
def get(conn, authorization=None, path=PROTECTED_DOC):
    """One GET on conn: its status and header pairs, the body read."""
    conn.request("GET", path, headers={"Authorization": authorization} if authorization else {})
    response = conn.getresponse()
    response.read()
    return response.status, response.getheaders()


def challenge_nonce(pairs):
    for name, value in pairs:
        if name.lower() == "www-authenticate" and value.startswith("Digest "):
            return harness.parameters(value)["nonce"]
    raise AssertionError(f"no Digest challenge in {pairs}")


def digest_header(nonce, user, password, nc, uri=PROTECTED_DOC):
    """A qop=auth answer in the device realm, right for that password."""
    nc_text = "%08x" % nc
    response = harness.digest_response(harness.ha1(user, harness.DEVICE_REALM, password), nonce, nc_text, "c0ffee",
                                       "auth", "GET", uri)
    return (f'Digest username="{user}", realm="{harness.DEVICE_REALM}", nonce="{nonce}", uri="{uri}", qop=auth, '
            f'nc={nc_text}, cnonce="c0ffee", response="{response}"')


def basic_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def refusal_medians(conn, kinds, tries, expect_status=None):
    """Median ns of each refusal of kinds (name: Authorization value) on
    conn, the kinds alternated try by try, so that a change of the machine's
    load falls on all alike; with expect_status, each answer must have it."""
    times = {kind: [] for kind in kinds}
    for _ in range(tries):
        for kind, authorization in kinds.items():
            start = time.perf_counter_ns()
            status, _ = get(conn, authorization)
            times[kind].append(time.perf_counter_ns() - start)
            if expect_status is not None and status != expect_status:
                raise AssertionError(f"{kind}: {status}")
    return {kind: statistics.median(values) for kind, values in times.items()}


def set_environment(build, work):
    """The paths of build's module, password tool and substitute service, its
    root, the httpd that its apxs names, and the work folder (work: a folder
    of build, or an absolute path)."""
    cache = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                name, sep, value = line.partition("=")
                if sep and not line.startswith(("#", "//")):
                    cache[name.split(":", 1)[0]] = value.strip()
    except FileNotFoundError:
        pass
    paths = {
        "HTTP_AUTH_MODULE": os.path.join(build, "host", "apache", "mod_http_auth.so"),
        "HTTP_AUTH_PASSWD": os.path.join(build, "tools", "http-auth-passwd"),
        "DEVICE_SERVICE": os.path.join(build, "tools", "device-service"),
    }
    for name, path in paths.items():
        if not os.path.exists(path):
            raise SystemExit(f"{path} is missing: build it first")
        os.environ[name] = path
    apxs = cache.get("APXS_EXECUTABLE") or "apxs"

    def query(name):
        return subprocess.run([apxs, "-q", name], check=True, capture_output=True, text=True).stdout.strip()

    sbin = query("SBINDIR")
    target = query("TARGET")
    os.environ["APACHE_BIN"] = shutil.which(target, path=sbin) or os.path.join(sbin, target)
    os.environ["APACHE_MODULES_DIR"] = query("LIBEXECDIR")
    os.environ["HTTP_AUTH_ROOT"] = cache.get("HTTP_AUTH_ROOT") or "sandbox"
    os.environ["CURL"] = shutil.which("curl") or "/usr/bin/curl"
    os.environ["INTEROP_WORK"] = os.path.join(build, work)


def work_in_current_folder(name):
    """For a benchmark that run_all.sh starts in a scratch folder of its own
    (its wrapper sets the paths): the harness's work folder in it."""
    # httpd's children (nobody, when run as root) walk down to the work folder.
    os.chmod(os.getcwd(), 0o755)
    # The harness keeps its logs in the work folder it is told of.
    os.environ["INTEROP_WORK"] = os.path.join(os.getcwd(), name)


def benchmark_out():
    """The FILE of a --benchmark_out=FILE argument, or None; the other
    arguments that run_all.sh passes are for the other benchmarks."""
    out = None
    for arg in sys.argv[1:]:
        if arg.startswith("--benchmark_out="):
            out = arg.split("=", 1)[1]
    return out


def library_tree(policy):
    """The library's files in the work folder, with this policy and qop, and
    a bus with the device service: (work, bus)."""
    work = harness.Work()
    work.library_files(policy=policy, qop="yes")
    return work, harness.Bus()


def protected_httpd(work, bus, name, config="", document="protected document\n", echo_syslog=True, start=True,
                    **options):
    """httpd with the module guarding PROTECTED_DOC in the device's realm,
    config after the module's lines; options go to harness.Apache. Without
    echo_syslog, the module's syslog lines stay out of the error log."""
    body = harness.module_config([("/protected", "Device")])
    if not echo_syslog:
        body = body.replace("HttpAuthEchoSyslog On\n", "")
    apache = harness.Apache(work, name, body + config, bus=bus, **options)
    apache.write_doc(PROTECTED_DOC.lstrip("/"), document)
    if start:
        apache.start()
    return apache


def write_section(marker, text):
    """Replaces the section of RESULTS.md (BENCH_RESULTS names another file)
    from marker to the next marker or the end, and keeps everything else."""
    path = os.environ.get("BENCH_RESULTS") or os.path.join(HERE, "RESULTS.md")
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if marker in current:
        head, rest = current.split(marker, 1)
        next_marker = rest.find("\n<!-- ")
        current = head.rstrip("\n") + (rest[next_marker:] if next_marker >= 0 else "")
    with open(path, "w") as f:
        f.write(current.rstrip("\n") + "\n\n" + marker + "\n" + text)
