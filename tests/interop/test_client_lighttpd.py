"""The library's client (http-auth-fetch) against Debian's lighttpd with
mod_auth and an htdigest file: MD5, SHA-256, SHA-512-256, userhash and
several algorithms offered at once. lighttpd sends Authentication-Info only
with a nextnonce (when a nonce is older than 540 s) and never an rspauth; it
calls a nonce stale after 600 s. Its clock is moved on by the preloaded fake
clock."""

import hashlib
import os
import shutil
import socket
import subprocess
import unittest

import fetch
import harness
from fetch import assert_no_replayed_count

REALM = "lighttpd realm"
USER, PASSWORD = "erin", "erin-secret"
# lighttpd finds a user's htdigest line by the length of the hash, so one
# user cannot have both a SHA-256 and a SHA-512-256 line: the second is
# another user's.
USER_512 = "frank"
IN_A_ROW = 20

work = lighttpd = clock = None

# location: the algorithms offered (lighttpd's own spelling), userhash, user
LOCATIONS = {
    "md5": ("MD5", False, USER),
    "sha256": ("SHA-256", False, USER),
    "sha512": ("SHA-512-256", False, USER_512),
    "userhash": ("SHA-256", True, USER),
    "several": ("SHA-512-256|SHA-256|MD5", False, USER_512),
}
# user: the hashes of its htdigest lines
USERS = {USER: ("MD5", "SHA-256"), USER_512: ("SHA-512-256", "MD5")}
HASHES = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}


def hex_hash(algorithm, text):
    return hashlib.new(HASHES[algorithm], text.encode()).hexdigest()


class Lighttpd:
    """lighttpd in the foreground on a free loopback port, in its own folder;
    as root it drops to nobody after reading its configuration."""

    def __init__(self, folder, clock):
        self.dir = folder
        self.clock = clock
        os.makedirs(os.path.join(self.dir, "docs"), exist_ok=True)
        os.chmod(self.dir, 0o755)
        # lighttpd opens its error log as the user it serves as.
        logs = os.path.join(self.dir, "logs")
        os.makedirs(logs, exist_ok=True)
        if harness.IS_ROOT:
            shutil.chown(logs, "nobody")
        # An htdigest file with one line per hash: user:realm:HA1:userhash.
        digest_file = os.path.join(self.dir, "htdigest")
        with open(digest_file, "w") as out:
            for user, algorithms in USERS.items():
                for algorithm in algorithms:
                    out.write(f"{user}:{REALM}:{hex_hash(algorithm, f'{user}:{REALM}:{PASSWORD}')}:"
                              f"{hex_hash(algorithm, f'{user}:{REALM}')}\n")
        os.chmod(digest_file, 0o644)
        rules = []
        for name, (algorithms, userhash, _user) in LOCATIONS.items():
            path = os.path.join(self.dir, "docs", name)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
            with open(os.path.join(path, "doc.txt"), "w") as out:
                out.write(f"{name} document\n")
            os.chmod(os.path.join(path, "doc.txt"), 0o644)
            extra = ', "userhash" => "enable"' if userhash else ""
            rules.append(f'"/{name}/" => ("method" => "digest", "realm" => "{REALM}", "algorithm" => "{algorithms}", '
                         f'"require" => "valid-user"{extra})')
        self.port = harness.free_port()
        drop = 'server.username = "nobody"\nserver.groupname = "nogroup"\n' if harness.IS_ROOT else ""
        self.config = os.path.join(self.dir, "lighttpd.conf")
        with open(self.config, "w") as out:
            out.write(f"""server.document-root = "{self.dir}/docs"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{logs}/error.log"
server.modules = ("mod_auth", "mod_authn_file")
{drop}auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{digest_file}"
auth.require = ({", ".join(rules)})
""")
        with open(os.path.join(self.dir, "stderr.log"), "ab") as stderr:
            self.process = harness.start_process([harness.setting("LIGHTTPD"), "-D", "-f", self.config],
                                                 env=clock.environment(), stdin=subprocess.DEVNULL, stdout=stderr,
                                                 stderr=stderr)
        harness.on_cleanup(lambda: harness.stop_process(self.process))
        harness.wait_until(self._listening, 20, "lighttpd to listen")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError(f"lighttpd ended: {open(os.path.join(self.dir, 'stderr.log')).read()}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}/doc.txt"


def setUpModule():
    global work, lighttpd, clock
    work = harness.Work().dir
    clock = fetch.Clock(work, "lighttpd")
    lighttpd = Lighttpd(os.path.join(work, "lighttpd"), clock)


def tearDownModule():
    harness.run_cleanups()


class ClientAgainstLighttpd(unittest.TestCase):
    def setUp(self):
        # Each test starts on a clock of its own, well after the last one's,
        # so no nonce of an earlier test is fresh any more.
        self.base = getattr(ClientAgainstLighttpd, "_next_base", 0)
        ClientAgainstLighttpd._next_base = self.base + 10000
        clock.set(self.base)

    def run_fetch(self, name, count, password=PASSWORD, **kwargs):
        return fetch.Fetch(work, lighttpd.url(name), user=LOCATIONS[name][2], password=password, count=count,
                           **kwargs)

    def check_lines(self, run, name, algorithm):
        _, userhash, user = LOCATIONS[name]
        for sent in run.digest():
            self.assertEqual(sent["algorithm"], algorithm)
            self.assertEqual(sent["realm"], REALM)
            self.assertEqual(sent["username"], hex_hash(algorithm, f"{user}:{REALM}") if userhash else user)
            self.assertEqual(len(sent["cnonce"]), 32)

    def test_requests_in_a_row_under_one_nonce(self):
        # The first algorithm offered that the client knows is answered.
        cases = [("md5", "MD5"), ("sha256", "SHA-256"), ("sha512", "SHA-512-256"), ("userhash", "SHA-256"),
                 ("several", "SHA-512-256")]
        for name, algorithm in cases:
            with self.subTest(name):
                run = fetch.fetch(work, lighttpd.url(name), count=IN_A_ROW, user=LOCATIONS[name][2],
                                  password=PASSWORD)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.statuses(), [401] + [200] * IN_A_ROW, run)
                self.assertEqual(run.body, f"{name} document\n" * IN_A_ROW)
                sent = run.digest()
                self.assertEqual(len({s["nonce"] for s in sent}), 1)
                self.assertEqual([s["nc"] for s in sent], [f"{n:08x}" for n in range(1, IN_A_ROW + 1)])
                self.check_lines(run, name, algorithm)
                assert_no_replayed_count(self, run)

    def test_nextnonce_is_followed_and_not_left_again(self):
        run = self.run_fetch("sha256", 6)
        self.assertTrue(run.wait_done(1))
        run.next(2)
        # Older than 540 s: the next answer names a nextnonce.
        clock.set(self.base + 545)
        run.next(3)
        result = run.finish()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [401] + [200] * 6, result)
        announced = [e.header("authentication-info") for e in result.exchanges]
        self.assertIsNone(announced[3])
        self.assertIn("nextnonce=", announced[4], result)
        nextnonce = harness.parameters(announced[4])["nextnonce"]
        sent = result.digest()
        # The request after the announcement uses the nextnonce; the one
        # after that (its answer had no Authentication-Info) stays on it.
        self.assertEqual([(s["nonce"] == nextnonce, s["nc"]) for s in sent[3:]],
                         [(False, "00000004"), (True, "00000001"), (True, "00000002")])
        assert_no_replayed_count(self, result)

    def test_stale_nonce_is_answered_with_the_new_one(self):
        run = self.run_fetch("md5", 3)
        self.assertTrue(run.wait_done(1))
        run.next()
        clock.set(self.base + 700)
        run.next()
        result = run.finish()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [401, 200, 200, 401, 200], result)
        self.assertIn("stale=true", result.exchanges[3].header("www-authenticate"))
        sent = result.digest()
        self.assertNotEqual(sent[3]["nonce"], sent[2]["nonce"])
        self.assertEqual(sent[3]["nc"], "00000001")
        self.assertIn("stale nonce", " ".join(result.notes))
        assert_no_replayed_count(self, result)

    def test_wrong_password_is_refused(self):
        run = fetch.fetch(work, lighttpd.url("sha512"), count=1, user=USER_512, password="wrong")
        self.assertEqual(run.returncode, 3, run)
        self.assertEqual(run.statuses(), [401, 401], run)
        assert_no_replayed_count(self, run)

    def test_no_rspauth_is_told_apart_from_a_wrong_one(self):
        # lighttpd never proves itself (RFC 2617 3.2.3 leaves rspauth to the
        # server): the client notes it, and refuses only when told to insist.
        run = fetch.fetch(work, lighttpd.url("md5"), count=2, user=USER, password=PASSWORD)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.notes.count("the server sent no rspauth: it did not prove itself"), 2, run)
        insisting = fetch.fetch(work, lighttpd.url("md5"), count=2, user=USER, password=PASSWORD,
                                extra=["--require-rspauth"])
        self.assertEqual(insisting.returncode, 4, insisting)


if __name__ == "__main__":
    unittest.main()
