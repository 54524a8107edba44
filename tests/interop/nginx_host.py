"""Debian's nginx with http-auth-request behind its auth_request, as
host/nginx-auth-request/README.md sets them up: the service on a Unix
socket, nginx including the shipped snippets. Both run in the test's
folder; as root, nginx's workers and the service run as nobody (the service
also in the group shadow, which reads the password files)."""

import os
import shutil
import socket
import subprocess
import tempfile

import harness
from harness import IS_ROOT, LoopbackServer, free_port, on_cleanup, setting, start_process, stop_process

SHIPPED_UPSTREAM = "unix:/run/http-auth-request/socket:"
SNIPPETS = ("nginx-server.conf", "nginx-location.conf")
# nginx's workers and the service when the tests run as root.
SERVICE_USER, SERVICE_GROUP, WORKER_GROUP = "nobody", "shadow", "nogroup"


class AuthRequestService:
    """http-auth-request on a Unix socket of its own (or, with port=True, on
    a free loopback port), with the library's sandbox tree of work (its
    working folder) and the bus's device service; throttle: the value of
    --throttle, or None for the service's default."""

    def __init__(self, work, bus, name="auth-request", threads=8, port=False, throttle=None):
        self.work = work
        self.bus = bus
        # Socket paths are limited to 107 bytes: a short folder of its own.
        self.socket_dir = tempfile.mkdtemp(prefix="http-auth-request-")
        on_cleanup(lambda: shutil.rmtree(self.socket_dir, ignore_errors=True))
        os.chmod(self.socket_dir, 0o755)
        self.socket = os.path.join(self.socket_dir, "socket")
        self.log_path = os.path.join(work.dir, f"{name}.log")
        self.threads = threads
        self.throttle = throttle
        self.port = free_port() if port else None
        self.process = None

    @property
    def upstream(self):
        """Where nginx's proxy_pass reaches the service."""
        return f"127.0.0.1:{self.port}" if self.port else f"unix:{self.socket}:"

    def start(self):
        identity = {}
        if IS_ROOT:
            shutil.chown(self.socket_dir, SERVICE_USER, WORKER_GROUP)
            identity = {"user": SERVICE_USER, "group": WORKER_GROUP, "extra_groups": [SERVICE_GROUP]}
        with open(self.log_path, "ab") as log:
            self.process = start_process(
                [setting("HTTP_AUTH_REQUEST"),
                 *(["--listen", self.upstream] if self.port else ["--socket", self.socket]),
                 "--threads", str(self.threads), *(["--throttle", self.throttle] if self.throttle else []),
                 "--log-stderr"],
                cwd=self.work.dir, env=self.bus.environment(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                **identity)
        on_cleanup(self.stop)
        harness.wait_until(self._listening, 20, "http-auth-request to listen")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError(f"http-auth-request ended ({self.process.returncode}):\n{self.log}")
        with socket.socket(socket.AF_INET if self.port else socket.AF_UNIX) as probe:
            try:
                probe.connect(("127.0.0.1", self.port) if self.port else self.socket)
                return True
            except OSError:
                return False

    @property
    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process is not None:
            stop_process(self.process)


def locations(entries):
    """One protected location per (path, realm) pair, as the README shows
    it; realm is "device" or "webservice"."""
    return "".join(f"location {path} {{\n    auth_request /.http-auth/{realm};\n"
                   f"    include {{dir}}/nginx-location.conf;\n}}\n" for path, realm in entries)


class Nginx(LoopbackServer):
    """nginx in its own folder and prefix, in the foreground, on a free
    loopback port, with the shipped snippets pointed at the service.
    body goes into the server block, http_extra into the http block, each
    with {dir} standing for the server's folder. The
    access log shows the port, the user the service accepted, the request
    line and the status, as the module's tests log them for httpd."""

    def __init__(self, work, name, body, service, http_extra=""):
        super().__init__(work, name)
        self.body = body
        self.http_extra = http_extra
        self.service = service
        for snippet in SNIPPETS:
            with open(os.path.join(setting("NGINX_AUTH_REQUEST_SNIPPETS"), snippet)) as source:
                text = source.read()
            if snippet == "nginx-server.conf" and SHIPPED_UPSTREAM not in text:
                raise AssertionError(f"{snippet} no longer names {SHIPPED_UPSTREAM}")
            with open(os.path.join(self.dir, snippet), "w") as out:
                out.write(text.replace(SHIPPED_UPSTREAM, service.upstream))

    def _config(self):
        temp = os.path.join(self.dir, "run")
        lines = [
            "daemon off;",
            "worker_processes 1;",
            f"pid {self.dir}/run/nginx.pid;",
            f"error_log {self.dir}/logs/error.log warn;",
            *([f"user {SERVICE_USER} {WORKER_GROUP};"] if IS_ROOT else []),
            "events { worker_connections 256; }",
            "http {",
            "    types { text/html html; text/plain txt; }",
            "    default_type application/octet-stream;",
            *[f"    {kind}_temp_path {temp}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")],
            '    log_format tests \'$server_port $auth_request_user "$request" $status\';',
            f"    access_log {self.dir}/logs/access.log tests;",
            "    keepalive_requests 100000;",
            self.http_extra.replace("{dir}", self.dir),
            "    server {",
            f"        listen 127.0.0.1:{self.port};",
            "        server_name 127.0.0.1;",
            f"        root {self.dir}/htdocs;",
            f"        include {self.dir}/nginx-server.conf;",
            self.body.replace("{dir}", self.dir),
            "    }",
            "}",
        ]
        return "\n".join(lines) + "\n"

    def start(self):
        for _attempt in range(3):
            self.port = free_port()
            config = os.path.join(self.dir, "nginx.conf")
            with open(config, "w") as out:
                out.write(self._config())
            with open(os.path.join(self.dir, "logs", "stderr.log"), "ab") as stderr:
                # -e: the error log of the start itself, before the
                # configuration names one, is not the system's.
                self.process = start_process(
                    [setting("NGINX_BIN"), "-p", self.dir, "-c", config, "-e", f"{self.dir}/logs/error.log"],
                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
            on_cleanup(self.stop)
            if self._wait_ready():
                return
            if "Address already in use" not in self.error_log:
                raise AssertionError(f"nginx did not start:\n{self.error_log}")
        raise AssertionError("nginx found no free port")
