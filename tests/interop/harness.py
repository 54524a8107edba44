"""Shared pieces of the interop tests.

A private D-Bus bus with the substitute device service, the library's
sandbox tree, Apache httpd instances on loopback ports, the users made with
the real tools, and the RFC 2617 arithmetic that the tests check answers
with. Every process started here is stopped again by its id, also when a
test fails or the run is interrupted; the processes also get SIGTERM when
this interpreter dies (PR_SET_PDEATHSIG), so a killed test leaves nothing.
"""

import atexit
import ctypes
import hashlib
import http.client
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BRAND = "Example"
SERIAL = "0123456789AB"
DEVICE_REALM = f"{BRAND}_{SERIAL}"
WS_REALM = f"{BRAND}_WS_{SERIAL}"


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise SystemExit(f"{name} is not set: run the interop tests through ctest")
    return value


IS_ROOT = os.geteuid() == 0

# ---- Process bookkeeping ------------------------------------------------------

_cleanups = []


def on_cleanup(action):
    _cleanups.append(action)
    return action


def run_cleanups():
    while _cleanups:
        action = _cleanups.pop()
        try:
            action()
        except Exception as error:  # keep cleaning up the rest
            print(f"cleanup failed: {error}", file=sys.stderr)


atexit.register(run_cleanups)


def _leave(signum, _frame):
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _leave)
signal.signal(signal.SIGINT, _leave)

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def start_process(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            return [int(p) for p in children.read().split()]
    except OSError:
        return []


def stop_process(process, timeout=10):
    """SIGTERM, then SIGKILL for the process and the children it left."""
    if process.poll() is not None:
        return
    children = child_pids(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
        return
    except subprocess.TimeoutExpired:
        pass
    for pid in children + child_pids(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.kill()
    process.wait()


def free_port():
    """A port nobody listens on right now (the kernel's choice for port 0)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


# ---- Work folder and the library's sandbox ------------------------------------


class Work:
    """The test's own folder; the library's files live under its relative root."""

    def __init__(self, folder=None):
        self.dir = os.path.abspath(folder or setting("INTEROP_WORK"))
        self.root = setting("HTTP_AUTH_ROOT")
        if os.path.isabs(self.root):
            raise SystemExit("the interop tests need a relative HTTP_AUTH_ROOT")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        print(f"work folder and httpd logs: {self.dir}", file=sys.stderr)
        # Apache's children run as nobody when the tests run as root.
        os.chmod(self.dir, 0o755)

    def path(self, system_path):
        """A library path as the library opens it from this folder."""
        return os.path.join(self.dir, self.root, system_path.lstrip("/"))

    def write(self, system_path, text, mode=0o644):
        path = self.path(system_path)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def read(self, system_path):
        with open(self.path(system_path)) as source:
            return source.read()

    def library_files(self, policy="basic_digest", qop="yes"):
        self.write("/etc/conf.d/http_auth", f"AUTHENTICATION_POLICY={policy}\nQOP={qop}\n")
        # Present and without the OIDC line: every check finds sign-on off.
        self.write("/run/apache2/parameters.conf", "")
        # The library does not start without both password files.
        for password_file in ("/etc/apache2/basic_auth_passwd", "/etc/apache2/digest_auth_passwd"):
            path = self.write(password_file, "", mode=0o640)
            if IS_ROOT:
                # As on the device: readable by the web server's group only.
                shutil.chown(path, "root", "shadow")


# ---- Private bus ----------------------------------------------------------------


class Bus:
    """dbus-daemon with its own configuration and the substitute device service."""

    def __init__(self, service_args=()):
        """service_args: further options of the substitute service, e.g.
        ["--no-device"] for a bus on which the device service is missing."""
        # Socket paths are limited to 107 bytes: a short folder of its own.
        self.dir = tempfile.mkdtemp(prefix="http-auth-bus-")
        os.chmod(self.dir, 0o755)
        on_cleanup(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as out:
            out.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={self.dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
""")
        read_end, write_end = os.pipe()
        self.daemon = start_process(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nosyslog", f"--print-address={write_end}"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stderr=self._log("dbus-daemon.log"))
        on_cleanup(lambda: stop_process(self.daemon))
        os.close(write_end)
        with os.fdopen(read_end) as address:
            self.address = address.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")
        self.service = None
        self.start_service(service_args)

    def start_service(self, service_args=()):
        """(Re)starts the substitute service with the device's brand and
        serial number and these further options."""
        self.stop_service()
        ready_read, ready_write = os.pipe()
        service = start_process(
            [setting("DEVICE_SERVICE"), "--address", self.address, "--serial", SERIAL, "--brand", BRAND,
             "--ready-fd", str(ready_write), *service_args],
            pass_fds=(ready_write,), stdin=subprocess.DEVNULL, stdout=self._log("device-service.log"),
            stderr=subprocess.STDOUT)
        self.service = service
        on_cleanup(lambda: stop_process(service))
        os.close(ready_write)
        with os.fdopen(ready_read) as ready:
            if not ready.read(5):
                raise AssertionError("the device service did not start")

    def stop_service(self):
        if self.service is not None:
            stop_process(self.service)
            self.service = None

    def _log(self, name):
        # In the test's work folder, which outlives the bus folder.
        log = open(os.path.join(setting("INTEROP_WORK"), name), "ab")
        on_cleanup(log.close)
        return log

    def environment(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env


# ---- Users made with the real tools ----------------------------------------------


def add_basic_user(work, user, password):
    path = work.path("/etc/apache2/basic_auth_passwd")
    create = [] if os.path.exists(path) else ["-c"]
    subprocess.run(["htpasswd", "-B", "-C", "5", "-i", *create, path, user], input=password, text=True, check=True,
                   capture_output=True)
    if IS_ROOT:
        shutil.chown(path, "root", "shadow")
    os.chmod(path, 0o640)


def run_passwd_tool(work, bus, *args, password=None, **kwargs):
    return subprocess.run([setting("HTTP_AUTH_PASSWD"), *args], cwd=work.dir, env=bus.environment(),
                          input=password, text=True, capture_output=True, **kwargs)


def change_digest_users(work, bus, action, user, password=None, realm="device"):
    """Adds, changes or removes a Digest user with http-auth-passwd.

    The library gives the new password file to root and the group "shadow".
    An ordinary user cannot give a file away, so there the rewrite stops at
    the chown with the new contents complete in the temporary file, which is
    then moved into place here instead.
    """
    result = run_passwd_tool(work, bus, "--stdin", "--realm", realm, action, user,
                             password=None if password is None else password + "\n")
    if IS_ROOT:
        if result.returncode != 0:
            raise AssertionError(f"http-auth-passwd failed: {result.stderr}")
        return
    if result.returncode != 4 or "Failed to chown" not in result.stderr:
        raise AssertionError(f"http-auth-passwd: expected the chown refusal, got {result.returncode}: {result.stderr}")
    os.replace(work.path("/etc/apache2/.digest_auth_passwd"), work.path("/etc/apache2/digest_auth_passwd"))


def set_digest_user(work, bus, user, password, realm="device"):
    change_digest_users(work, bus, "modify", user, password, realm)


def htdigest_user(path, realm, user, password):
    """Debian's htdigest, which reads the password at a terminal only."""
    args = ["htdigest"] + ([] if os.path.exists(path) else ["-c"]) + [path, realm, user]
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp(args[0], args)
    output = b""
    try:
        for _ in range(2):
            # The password is typed only after the prompt: the prompt flushes
            # whatever input came earlier.
            while not output.lower().endswith(b"password: "):
                ready, _, _ = select.select([terminal], [], [], 10)
                if not ready:
                    raise AssertionError(f"htdigest did not prompt: {output!r}")
                output += os.read(terminal, 1024)
            os.write(terminal, password.encode() + b"\n")
            output += b"|"
        while True:
            ready, _, _ = select.select([terminal], [], [], 10)
            if not ready:
                break
            try:
                chunk = os.read(terminal, 1024)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError(f"htdigest failed: {output!r}")
    os.chmod(path, 0o644)


# ---- Apache httpd ---------------------------------------------------------------

APACHE_MODULES = [
    ("mpm_event_module", "mod_mpm_event.so"),
    ("authz_core_module", "mod_authz_core.so"),
    ("authz_user_module", "mod_authz_user.so"),
]


class LoopbackServer:
    """What every web server of the tests has: its own folder with htdocs,
    run and logs, a free loopback port, and the logs to read."""

    def __init__(self, work, name):
        self.work = work
        self.dir = os.path.join(work.dir, name)
        self.process = None
        self.port = None
        for sub in ("htdocs", "run", "logs"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o755, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.write_doc("ready.txt", "ready\n")

    def write_doc(self, name, text):
        path = os.path.join(self.dir, "htdocs", name)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, 0o644)

    def _log_text(self, name):
        try:
            with open(os.path.join(self.dir, "logs", name), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    @property
    def error_log(self):
        return self._log_text("error.log")

    @property
    def access_log(self):
        return self._log_text("access.log")

    def logged(self, text, count=1, timeout=10):
        """How often text stands in the access log, once it stands there at
        least count times or the time is up: servers write a request's line
        after they have sent the answer."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.access_log.count(text)
            if found >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def _wait_ready(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                connection.request("GET", "/ready.txt")
                ok = connection.getresponse().status == 200
                connection.close()
                if ok:
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process is not None:
            stop_process(self.process)

    def url(self, path, port=None):
        return f"http://127.0.0.1:{port or self.port}{path}"


class Apache(LoopbackServer):
    """One httpd in its own folder, in the foreground, on a free loopback port.

    processes child processes (one by default) of the event MPM with
    threads, or of the prefork MPM (mpm="prefork", one request at a time per
    child); with more than one, the module shares the library's nonces
    between them. logs/pid.log names the child that served each request.
    """

    def __init__(self, work, name, body, modules=(), bus=None, extra_ports=0, processes=1, mpm="event"):
        super().__init__(work, name)
        self.processes = processes
        self.mpm = mpm
        self.body = body
        self.modules = list(APACHE_MODULES) + list(modules)
        if mpm == "prefork":
            self.modules[0] = ("mpm_prefork_module", "mod_mpm_prefork.so")
        self.bus = bus
        self.extra_ports = extra_ports

    def _config(self):
        modules_dir = setting("APACHE_MODULES_DIR")
        lines = [
            f'ServerRoot "{self.dir}"',
            "ServerName 127.0.0.1",
            f"Listen 127.0.0.1:{self.port}",
            *[f"Listen 127.0.0.1:{port}" for port in self.ports],
            f'PidFile "{self.dir}/run/httpd.pid"',
            f'DefaultRuntimeDir "{self.dir}/run"',
            f'ErrorLog "{self.dir}/logs/error.log"',
            "LogLevel warn",
            *[f"LoadModule {name} {modules_dir}/{file}" for name, file in self.modules],
            f'CustomLog "{self.dir}/logs/access.log" "%{{local}}p %u \\"%r\\" %>s"',
            f'CustomLog "{self.dir}/logs/pid.log" "%P"',
            f"ServerLimit {self.processes}",
            f"StartServers {self.processes}",
            *(["ThreadLimit 16",
               "ThreadsPerChild 16",
               f"MaxRequestWorkers {16 * self.processes}",
               "MinSpareThreads 1",
               # Above the threads of all processes, or the MPM stops the
               # processes it finds idle.
               f"MaxSpareThreads {max(32, 16 * self.processes)}"] if self.mpm != "prefork" else
              [f"MaxRequestWorkers {self.processes}",
               f"MinSpareServers {self.processes}",
               f"MaxSpareServers {self.processes}"]),
            "MaxConnectionsPerChild 0",
            "KeepAlive On",
            "MaxKeepAliveRequests 0",
            "KeepAliveTimeout 30",
            f'DocumentRoot "{self.dir}/htdocs"',
            f'<Directory "{self.dir}/htdocs">',
            "  Require all granted",
            "</Directory>",
        ]
        if IS_ROOT:
            # httpd does not serve as root; the group reads the password files.
            lines += ["User nobody", "Group shadow"]
        return "\n".join(lines) + "\n" + self.body.format(dir=self.dir, port=self.port, ports=self.ports,
                                                         module=setting("HTTP_AUTH_MODULE")) + "\n"

    def start(self, expect_failure=False):
        for _attempt in range(3):
            self.port = free_port()
            self.ports = [free_port() for _ in range(self.extra_ports)]
            config = os.path.join(self.dir, "httpd.conf")
            with open(config, "w") as out:
                out.write(self._config())
            env = self.bus.environment() if self.bus else dict(os.environ)
            with open(os.path.join(self.dir, "logs", "stderr.log"), "ab") as stderr:
                # The working folder is the test's: the library's relative root
                # resolves there.
                # A process group of its own: the prefork MPM signals its whole
                # group to stop or restart its children.
                self.process = start_process(
                    [setting("APACHE_BIN"), "-d", self.dir, "-f", config, "-DFOREGROUND"],
                    cwd=self.work.dir, env=env, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                    process_group=0)
            on_cleanup(self.stop)
            if expect_failure:
                try:
                    self.process.wait(20)
                except subprocess.TimeoutExpired:
                    raise AssertionError("httpd kept running")
                return self.process.returncode
            if self._wait_ready():
                return 0
            if "Address already in use" not in self.error_log + self._stderr():
                raise AssertionError(f"httpd did not start:\n{self._stderr()}\n{self.error_log}")
        raise AssertionError("httpd found no free port")

    def _stderr(self):
        with open(os.path.join(self.dir, "logs", "stderr.log"), errors="replace") as log:
            return log.read()

    def served_by(self):
        """The process ids that served requests so far."""
        try:
            with open(os.path.join(self.dir, "logs", "pid.log")) as log:
                return set(log.read().split())
        except OSError:
            return set()

    def children(self):
        """The process ids of the running child processes."""
        return child_pids(self.process.pid)


def module_config(locations):
    """The module loaded, and one location per (path, realm) pair."""
    text = "LoadModule http_auth_module {module}\nHttpAuthEchoSyslog On\nLogLevel warn http_auth:info\n"
    for path, realm in locations:
        text += f"<Location {path}>\n  HttpAuth On\n  HttpAuthRealm {realm}\n  Require valid-user\n</Location>\n"
    return text


# ---- RFC 2617 arithmetic ------------------------------------------------------------


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def ha1(user, realm, password):
    return md5_hex(f"{user}:{realm}:{password}")


def digest_response(ha1_text, nonce, nc, cnonce, qop, method, uri):
    ha2 = md5_hex(f"{method}:{uri}")
    if qop:
        return md5_hex(f"{ha1_text}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return md5_hex(f"{ha1_text}:{nonce}:{ha2}")


_PARAMETER = re.compile(r'([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))')


def parameters(header_value):
    """The name=value and name="value" parameters of an authentication header."""
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
            for m in _PARAMETER.finditer(header_value)}


def check_rspauth(test, authorization, info, password):
    """Asserts that Authentication-Info answers the Authorization it follows."""
    sent = parameters(authorization)
    got = parameters(info)
    qop = sent.get("qop", "")
    expected = digest_response(ha1(sent["username"], sent["realm"], password), sent["nonce"], sent.get("nc", ""),
                               sent.get("cnonce", ""), qop, "", sent["uri"])
    test.assertEqual(got.get("rspauth"), expected, f"rspauth of {info!r} for {authorization!r}")
    if qop:
        test.assertEqual(got.get("cnonce"), sent["cnonce"])
        test.assertEqual(got.get("nc"), sent["nc"])


# ---- curl -v transcripts ------------------------------------------------------------


def curl(*args, timeout=60):
    """Runs curl -v; returns (exchanges, stdout, the verbose log).

    Each exchange is a dict with the request line, the request headers, the
    status and the response headers (lists of (lower-case name, value)).
    """
    result = subprocess.run([setting("CURL"), "-s", "-v", *args], capture_output=True, text=True, timeout=timeout)
    exchanges = []
    for line in result.stderr.splitlines():
        if line.startswith("> "):
            text = line[2:]
            if not exchanges or exchanges[-1]["status"] is not None:
                exchanges.append({"request": text, "sent": [], "status": None, "received": []})
            elif ":" in text:
                name, value = text.split(":", 1)
                exchanges[-1]["sent"].append((name.strip().lower(), value.strip()))
        elif line.startswith("< ") and exchanges:
            text = line[2:]
            if text.startswith("HTTP/"):
                exchanges[-1]["status"] = int(text.split()[1])
            elif ":" in text:
                name, value = text.split(":", 1)
                exchanges[-1]["received"].append((name.strip().lower(), value.strip()))
    return exchanges, result.stdout, result.stderr


def header(pairs, name):
    values = [value for key, value in pairs if key == name.lower()]
    return values[0] if values else None


def headers(pairs, name):
    return [value for key, value in pairs if key == name.lower()]
