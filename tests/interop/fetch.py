"""The client interop tests' side of the wire: http-auth-fetch (tools/), the
library's own client program, run against a peer, with the lines it
exchanged read back from its -v transcript, the peers' clocks moved on by the
preloaded fake clock, and the checks every exchange must pass: no request
carries a count that its nonce was sent with before."""

import os
import subprocess
import tempfile
import time

import harness
from harness import parameters


class Clock:
    """A peer's clock offset: the file that the preloaded fake clock reads."""

    def __init__(self, work_dir, name):
        self.path = os.path.join(work_dir, f"{name}.clock")
        self.set(0, settle=False)

    def set(self, seconds, settle=True):
        with open(self.path + ".new", "w") as out:
            out.write(f"{seconds}\n")
        os.chmod(self.path + ".new", 0o644)
        os.replace(self.path + ".new", self.path)
        if settle:
            # lighttpd and squid read the clock once a second and keep it:
            # the next second, they see the new time.
            time.sleep(1.2)

    def environment(self, env=None):
        env = dict(os.environ if env is None else env)
        env["LD_PRELOAD"] = harness.setting("FAKE_CLOCK")
        env["FAKE_CLOCK_FILE"] = self.path
        return env


class Exchange:
    """One request and its response as the transcript shows them."""

    def __init__(self, request_line):
        self.request_line = request_line
        self.sent = {}
        self.status = None
        self.received = []

    def header(self, name):
        values = [v for k, v in self.received if k == name.lower()]
        return ", ".join(values) if values else None

    def line(self, name):
        return self.sent.get(name.lower())

    def __repr__(self):
        return f"<{self.request_line} {self.sent} -> {self.status} {self.received}>"


def read_transcript(text):
    exchanges = []
    notes = []
    for line in text.splitlines():
        if line.startswith("> "):
            body = line[2:]
            if body.startswith("GET "):
                exchanges.append(Exchange(body))
            elif ":" in body and exchanges:
                name, value = body.split(":", 1)
                exchanges[-1].sent[name.strip().lower()] = value.strip()
        elif line.startswith("< ") and exchanges:
            body = line[2:]
            if body.startswith("HTTP/"):
                exchanges[-1].status = int(body.split()[1])
            elif ":" in body:
                name, value = body.split(":", 1)
                exchanges[-1].received.append((name.strip().lower(), value.strip()))
        elif line.startswith("* "):
            notes.append(line[2:])
    return exchanges, notes


class Run:
    """A finished run: its exit status, transcript, notes and body."""

    def __init__(self, returncode, transcript, body):
        self.returncode = returncode
        self.transcript = transcript
        self.body = body
        self.exchanges, self.notes = read_transcript(transcript)

    def statuses(self):
        return [e.status for e in self.exchanges]

    def digest(self, header="authorization"):
        """The parameters of every Digest line sent in that header."""
        return [parameters(e.line(header)) for e in self.exchanges
                if e.line(header) is not None and e.line(header).startswith("Digest ")]

    def __str__(self):
        return f"exit {self.returncode}\n{self.transcript}"


class Fetch:
    """http-auth-fetch with --step: each request after the first waits for
    the test to release it, so that the test can move a clock in between."""

    def __init__(self, work_dir, url, user=None, password=None, proxy=None, proxy_user=None, proxy_password=None,
                 count=1, extra=()):
        self.dir = tempfile.mkdtemp(prefix="fetch-", dir=work_dir)
        args = [harness.setting("HTTP_AUTH_FETCH"), "-v", "--step", "-n", str(count), *extra]
        if user is not None:
            args += ["--user", user, "--password-file", self._secret("password", password)]
        if proxy is not None:
            args += ["--proxy", proxy]
        if proxy_user is not None:
            args += ["--proxy-user", proxy_user, "--proxy-password-file", self._secret("proxy-password",
                                                                                       proxy_password)]
        args.append(url)
        self.transcript_path = os.path.join(self.dir, "transcript.log")
        self.body_path = os.path.join(self.dir, "body")
        self._transcript = open(self.transcript_path, "w")
        self._body = open(self.body_path, "w")
        self.process = harness.start_process(args, stdin=subprocess.PIPE, stdout=self._body, stderr=self._transcript,
                                             text=True)
        harness.on_cleanup(lambda: harness.stop_process(self.process))
        self.done = 0

    def _secret(self, name, value):
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            out.write(value + "\n")
        os.chmod(path, 0o600)
        return path

    def _text(self):
        with open(self.transcript_path, errors="replace") as log:
            return log.read()

    def wait_done(self, count, timeout=60):
        """Until count requests are done (or the program ended)."""
        deadline = time.monotonic() + timeout
        marker = f"* request {count} done:"
        while marker not in self._text():
            if self.process.poll() is not None:
                return False
            if time.monotonic() > deadline:
                raise AssertionError(f"request {count} not done:\n{self._text()}")
            time.sleep(0.02)
        return True

    def next(self, requests=1):
        """Releases the next requests, one after the other."""
        for _ in range(requests):
            if self.process.poll() is not None:
                return
            self.done += 1
            try:
                self.process.stdin.write("\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                return
            self.wait_done(self.done + 1)

    def finish(self, timeout=60):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(timeout)
        self._transcript.close()
        self._body.close()
        with open(self.body_path, errors="replace") as body:
            return Run(self.process.returncode, self._text(), body.read())


def fetch(work_dir, url, count=1, **kwargs):
    """A run without pauses: all count requests, then the result."""
    run = Fetch(work_dir, url, count=count, **kwargs)
    if run.wait_done(1):
        run.next(count - 1)
    return run.finish()


def assert_no_replayed_count(test, run, header="authorization"):
    """No Digest line of the run repeats a (nonce, nc) pair of an earlier
    one, and under each nonce the counts rise."""
    seen = {}
    for sent in run.digest(header):
        if "nc" not in sent:
            continue
        key = sent["nonce"]
        count = int(sent["nc"], 16)
        test.assertGreater(count, seen.get(key, 0),
                           f"{header} nc={sent['nc']} under nonce {key} was sent before:\n{run}")
        seen[key] = count
