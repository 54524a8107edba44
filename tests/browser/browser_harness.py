"""Pieces the browser tests share: driver.mjs behind a Python object, and the
log format of the tests' own that records what the server saw of each
request."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

import harness  # noqa: E402
from harness import parameters  # noqa: E402


# ---- The browser ------------------------------------------------------------------


def require_driver():
    """Ends the run at once when puppeteer-core is not installed next to the
    driver."""
    modules = os.path.join(os.path.dirname(harness.setting("BROWSER_DRIVER")), "node_modules", "puppeteer-core")
    if not os.path.isdir(modules):
        raise SystemExit(f"{modules} is missing: ./run deps installs it")


class Driver:
    """driver.mjs for one browser: one request per line, one answer per line."""

    def __init__(self, work, browser):
        self.browser = browser
        self.stderr = open(os.path.join(work.dir, f"driver-{browser}.log"), "ab")
        harness.on_cleanup(self.stderr.close)
        # A home of its own: the browsers keep caches and settings there,
        # not in the home of whoever runs the tests (which may not be writable).
        home = os.path.join(work.dir, "home")
        os.makedirs(home, exist_ok=True)
        environment = {name: value for name, value in os.environ.items() if not name.startswith("XDG_")}
        environment["HOME"] = home
        self.process = harness.start_process(
            [harness.setting("NODE"), harness.setting("BROWSER_DRIVER"), browser,
             harness.setting("BROWSER_EXECUTABLE"), os.path.join(work.dir, "profile")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=environment,
            cwd=os.path.dirname(harness.setting("BROWSER_DRIVER")))
        harness.on_cleanup(self.close)
        self.version = self.call("version")["version"]
        print(f"browser: {self.version}", file=sys.stderr)

    def call(self, op, **arguments):
        self.process.stdin.write(json.dumps({"op": op, **arguments}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the browser driver ended; see driver-{self.browser}.log")
        answer = json.loads(line)
        if not answer.pop("ok"):
            raise AssertionError(f"{op} {arguments}: {answer['error']}")
        return answer

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"op": "close"}) + "\n")
                self.process.stdin.close()
                self.process.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                pass
        harness.stop_process(self.process)


# ---- What the server saw -------------------------------------------------------------

# Tab-separated; httpd escapes quotes, backslashes and bytes outside ASCII
# in each field. The last two: the child process that answered, and how
# many requests its connection had carried before this one.
LOG_FORMAT = ("%H\\t%m\\t%U%q\\t%>s\\t%{{Authorization}}i\\t%{{WWW-Authenticate}}o\\t%{{Authentication-Info}}o"
              "\\t%P\\t%k")
LOG_CONFIG = f'LogFormat "{LOG_FORMAT}" browserauth\nCustomLog "{{dir}}/logs/auth.log" browserauth\n'


def unescape(field):
    if field == "-":
        return None
    raw = field.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return raw.decode("utf-8", errors="replace")


class Exchange:
    def __init__(self, line):
        protocol, method, path, status, authorization, challenge, info, pid, earlier = line.split("\t")
        self.protocol = protocol
        self.method = method
        self.path = path
        self.status = int(status)
        self.authorization = unescape(authorization)
        self.challenge = unescape(challenge)
        self.info = unescape(info)
        self.pid = int(pid)
        self.earlier = int(earlier)
        self.sent = parameters(self.authorization) if self.authorization else {}
        self.offered = parameters(self.challenge) if self.challenge else {}

    def __repr__(self):
        return (f"{self.protocol} {self.path} {self.status} pid {self.pid} {self.authorization!r} {self.challenge!r} "
                f"{self.info!r}")


def auth_log(server):
    try:
        with open(os.path.join(server.dir, "logs", "auth.log"), encoding="latin-1") as log:
            return [Exchange(line.rstrip("\n")) for line in log if line.strip()]
    except FileNotFoundError:
        return []


def exchanges_since(server, mark, prefix, count, timeout=10):
    """The requests under prefix logged after mark, once there are count of
    them (httpd logs a request after its answer)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in auth_log(server)[mark:] if e.path.startswith(prefix)]
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)
