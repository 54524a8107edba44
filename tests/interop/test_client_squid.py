"""The library's client (http-auth-fetch) through Debian's squid as a forward
proxy: Digest with digest_file_auth (nonce_max_count and nonce_max_duration
small, so that squid names a nextnonce and calls nonces stale), Basic with
basic_ncsa_auth, and squid in front of Apache httpd's mod_auth_digest, with
proxy and origin credentials in every request. squid sends
Proxy-Authentication-Info only with a nextnonce and never an rspauth; httpd
sends rspauth with every answer. The peers' clocks are moved on by the
preloaded fake clock."""

import base64
import os
import shutil
import socket
import subprocess
import unittest

import fetch
import harness
from fetch import assert_no_replayed_count

PROXY_REALM = "squid digest"
PROXY_USER, PROXY_PASSWORD = "dave", "dave-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
ORIGIN_REALM = "origin digest"
ORIGIN_USER, ORIGIN_PASSWORD = "olga", "olga-secret"
IN_A_ROW = 20
# squid names a nextnonce with the answer to the request before the last
# one that nonce_max_count allows.
MAX_COUNT = 25
NONCE_MINUTES = 2

work = apache = digest_squid = basic_squid = squid_clock = apache_clock = None


class Squid:
    """squid in the foreground (-N) on a free loopback port, every file in
    its own folder; as root it serves as nobody (cache_effective_user)."""

    def __init__(self, folder, auth, clock):
        self.dir = folder
        logs = os.path.join(folder, "logs")
        os.makedirs(logs, exist_ok=True)
        os.chmod(folder, 0o755)
        if harness.IS_ROOT:
            shutil.chown(logs, "nobody")
        self.port = harness.free_port()
        run_as = "cache_effective_user nobody\n" if harness.IS_ROOT else ""
        self.config = os.path.join(folder, "squid.conf")
        with open(self.config, "w") as out:
            out.write(f"""http_port 127.0.0.1:{self.port}
{run_as}pid_filename {logs}/squid.pid
cache_log {logs}/cache.log
access_log stdio:{logs}/access.log
cache_store_log none
coredump_dir {logs}
cache deny all
cache_mem 8 MB
shutdown_lifetime 0 seconds
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
hosts_file none
{auth}
acl signed_in proxy_auth REQUIRED
http_access allow signed_in
http_access deny all
""")
        with open(os.path.join(folder, "stderr.log"), "ab") as stderr:
            self.process = harness.start_process([harness.setting("SQUID"), "-N", "-f", self.config],
                                                 env=clock.environment(), stdin=subprocess.DEVNULL, stdout=stderr,
                                                 stderr=stderr)
        harness.on_cleanup(lambda: harness.stop_process(self.process))
        harness.wait_until(self._listening, 30, "squid to listen")

    def _listening(self):
        if self.process.poll() is not None:
            with open(os.path.join(self.dir, "stderr.log"), errors="replace") as log:
                raise AssertionError(f"squid ended:\n{log.read()}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def access_log(self):
        try:
            with open(os.path.join(self.dir, "logs", "access.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"


def secret_file(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o644)  # squid's helpers read it as nobody
    return path


def setUpModule():
    global work, apache, digest_squid, basic_squid, squid_clock, apache_clock
    work_folder = harness.Work()
    work = work_folder.dir
    squid_clock = fetch.Clock(work, "squid")
    apache_clock = fetch.Clock(work, "apache")

    # The origin: open documents, and a Digest location whose nonces live 60
    # s (httpd names a nextnonce in their last 30 s).
    body = f"""
<Location /digest>
  AuthType Digest
  AuthName "{ORIGIN_REALM}"
  AuthDigestProvider file
  AuthUserFile "{{dir}}/htdigest"
  AuthDigestQop auth
  AuthDigestNonceLifetime 60
  Require valid-user
</Location>
"""
    modules = [("authn_core_module", "mod_authn_core.so"), ("authn_file_module", "mod_authn_file.so"),
               ("auth_digest_module", "mod_auth_digest.so")]
    apache = harness.Apache(work_folder, "httpd", body, modules=modules, bus=apache_clock)
    harness.htdigest_user(f"{apache.dir}/htdigest", ORIGIN_REALM, ORIGIN_USER, ORIGIN_PASSWORD)
    apache.write_doc("open.txt", "open document\n")
    apache.write_doc("digest/doc.txt", "digest document\n")
    apache.start()

    folder = os.path.join(work, "squid-digest")
    os.makedirs(folder)
    users = secret_file(os.path.join(folder, "digest_users"), f"{PROXY_USER}:{PROXY_PASSWORD}\n")
    digest_squid = Squid(folder, f"""auth_param digest program {harness.setting("SQUID_HELPERS")}/digest_file_auth {users}
auth_param digest children 2 startup=1 idle=1
auth_param digest realm {PROXY_REALM}
auth_param digest nonce_max_count {MAX_COUNT}
auth_param digest nonce_max_duration {NONCE_MINUTES} minutes
auth_param digest check_nonce_count on""", squid_clock)

    folder = os.path.join(work, "squid-basic")
    os.makedirs(folder)
    users = os.path.join(folder, "basic_users")
    subprocess.run([harness.setting("HTPASSWD"), "-b", "-c", users, BASIC_USER, BASIC_PASSWORD], check=True,
                   capture_output=True)
    os.chmod(users, 0o644)
    basic_squid = Squid(folder, f"""auth_param basic program {harness.setting("SQUID_HELPERS")}/basic_ncsa_auth {users}
auth_param basic children 2 startup=1 idle=1
auth_param basic realm squid basic""", squid_clock)


def tearDownModule():
    harness.run_cleanups()


class Clocks(unittest.TestCase):
    def setUp(self):
        # Each test on clocks of its own, far past the last test's: no nonce
        # of an earlier test is fresh any more.
        self.base = getattr(Clocks, "_next_base", 0)
        Clocks._next_base = self.base + 10000
        squid_clock.set(self.base)
        apache_clock.set(self.base)


class ClientThroughSquidDigest(Clocks):
    def run_fetch(self, count, password=PROXY_PASSWORD, **kwargs):
        return fetch.Fetch(work, apache.url("/open.txt"), proxy=digest_squid.address, proxy_user=PROXY_USER,
                           proxy_password=password, count=count, **kwargs)

    def proxy_lines(self, run):
        sent = run.digest("proxy-authorization")
        for s in sent:
            self.assertEqual((s["realm"], s["username"], s["uri"], s["qop"]),
                             (PROXY_REALM, PROXY_USER, apache.url("/open.txt"), "auth"))
        return sent

    def test_requests_in_a_row_under_one_nonce(self):
        result = fetch.fetch(work, apache.url("/open.txt"), count=IN_A_ROW, proxy=digest_squid.address,
                             proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407] + [200] * IN_A_ROW, result)
        self.assertEqual(result.body, "open document\n" * IN_A_ROW)
        sent = self.proxy_lines(result)
        self.assertEqual(len({s["nonce"] for s in sent}), 1)
        self.assertEqual([s["nc"] for s in sent], [f"{n:08x}" for n in range(1, IN_A_ROW + 1)])
        assert_no_replayed_count(self, result, "proxy-authorization")

    def test_nextnonce_is_followed_and_not_left_again(self):
        count = MAX_COUNT + 2
        result = fetch.fetch(work, apache.url("/open.txt"), count=count, proxy=digest_squid.address,
                             proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407] + [200] * count, result)
        infos = [e.header("proxy-authentication-info") for e in result.exchanges]
        announced = [i for i, info in enumerate(infos) if info and "nextnonce=" in info]
        self.assertEqual(len(announced), 1, result)
        nextnonce = harness.parameters(infos[announced[0]])["nextnonce"]
        sent = self.proxy_lines(result)
        # Exchange i answers request i (the 407 is exchange 0): the request
        # after the announcement and every later one use the nextnonce, the
        # later ones without a Proxy-Authentication-Info before them.
        after = sent[announced[0]:]
        self.assertEqual([(s["nonce"] == nextnonce, s["nc"]) for s in after],
                         [(True, f"{n:08x}") for n in range(1, len(after) + 1)])
        self.assertGreaterEqual(len(after), 2)
        assert_no_replayed_count(self, result, "proxy-authorization")

    def test_stale_nonce_is_answered_with_the_new_one(self):
        run = self.run_fetch(3)
        self.assertTrue(run.wait_done(1))
        run.next()
        # Well past nonce_max_duration (squid judges it more loosely).
        squid_clock.set(self.base + NONCE_MINUTES * 60 * 5)
        run.next()
        result = run.finish()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407, 200, 200, 407, 200], result)
        self.assertIn("stale=true", result.exchanges[3].header("proxy-authenticate"))
        sent = self.proxy_lines(result)
        self.assertNotEqual(sent[3]["nonce"], sent[2]["nonce"])
        self.assertEqual(sent[3]["nc"], "00000001")
        assert_no_replayed_count(self, result, "proxy-authorization")

    def test_wrong_password_is_refused(self):
        result = fetch.fetch(work, apache.url("/open.txt"), count=1, proxy=digest_squid.address,
                             proxy_user=PROXY_USER, proxy_password="wrong")
        self.assertEqual(result.returncode, 3, result)
        self.assertEqual(result.statuses(), [407, 407], result)

    def test_no_rspauth_is_told_apart_from_a_wrong_one(self):
        result = fetch.fetch(work, apache.url("/open.txt"), count=2, proxy=digest_squid.address,
                             proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.notes.count("the proxy sent no rspauth: it did not prove itself"), 2, result)
        insisting = fetch.fetch(work, apache.url("/open.txt"), count=2, proxy=digest_squid.address,
                                proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD, extra=["--require-rspauth"])
        self.assertEqual(insisting.returncode, 4, insisting)


class ClientThroughSquidBasic(Clocks):
    def test_basic_answers(self):
        result = fetch.fetch(work, apache.url("/open.txt"), count=3, proxy=basic_squid.address, proxy_user=BASIC_USER,
                             proxy_password=BASIC_PASSWORD)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407, 200, 200, 200], result)
        # The transcript never shows Basic credentials; squid's log names the
        # user they carried.
        self.assertEqual({e.line("proxy-authorization") for e in result.exchanges[1:]}, {"Basic (not shown)"})
        self.assertNotIn(base64.b64encode(f"{BASIC_USER}:{BASIC_PASSWORD}".encode()).decode(), result.transcript)
        harness.wait_until(lambda: basic_squid.access_log().count(f" {BASIC_USER} ") >= 3, 10, "squid's access log")

    def test_wrong_password_is_refused(self):
        result = fetch.fetch(work, apache.url("/open.txt"), count=1, proxy=basic_squid.address, proxy_user=BASIC_USER,
                             proxy_password="wrong")
        self.assertEqual(result.returncode, 3, result)
        self.assertEqual(result.statuses(), [407, 407], result)


class ClientThroughSquidToModAuthDigest(Clocks):
    """Both targets at once: squid asks for the proxy's Digest credentials,
    httpd behind it for its own."""

    def url(self):
        return apache.url("/digest/doc.txt")

    def run_fetch(self, count, password=ORIGIN_PASSWORD, **kwargs):
        return fetch.Fetch(work, self.url(), user=ORIGIN_USER, password=password, proxy=digest_squid.address,
                           proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD, count=count, **kwargs)

    def check_both(self, result):
        assert_no_replayed_count(self, result, "authorization")
        assert_no_replayed_count(self, result, "proxy-authorization")
        for s in result.digest("authorization"):
            self.assertEqual((s["realm"], s["username"], s["uri"]), (ORIGIN_REALM, ORIGIN_USER, self.url()))

    def test_requests_in_a_row_with_both_credentials(self):
        run = self.run_fetch(IN_A_ROW)
        self.assertTrue(run.wait_done(1))
        run.next(IN_A_ROW - 1)
        result = run.finish()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407, 401] + [200] * IN_A_ROW, result)
        self.assertEqual(result.body, "digest document\n" * IN_A_ROW)
        origin = result.digest("authorization")
        self.assertEqual(len({s["nonce"] for s in origin}), 1)
        self.assertEqual([s["nc"] for s in origin], [f"{n:08x}" for n in range(1, IN_A_ROW + 1)])
        # httpd proves itself with every answer, and the library agrees.
        self.assertEqual(result.notes.count("the server proved that it knows the password (rspauth)"), IN_A_ROW,
                         result)
        for exchange in result.exchanges[2:]:
            harness.check_rspauth(self, exchange.line("authorization"), exchange.header("authentication-info"),
                                  ORIGIN_PASSWORD)
        self.check_both(result)

    def test_nextnonce_and_stale_nonce_of_the_origin(self):
        run = self.run_fetch(6)
        self.assertTrue(run.wait_done(1))
        run.next()
        # In the last 30 s of the nonce's 60: httpd names a nextnonce.
        apache_clock.set(self.base + 35)
        run.next(2)
        # Past the nextnonce's lifetime too: stale.
        apache_clock.set(self.base + 200)
        run.next(2)
        result = run.finish()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.statuses(), [407, 401, 200, 200, 200, 200, 401, 200, 200], result)
        # Exchange 4 answers the third request, the first in the nonce's
        # last 30 s.
        info = result.exchanges[4].header("authentication-info")
        nextnonce = harness.parameters(info)["nextnonce"]
        origin = result.digest("authorization")
        self.assertEqual(origin[3]["nonce"], nextnonce)
        self.assertEqual(origin[3]["nc"], "00000001")
        self.assertIn("stale=true", result.exchanges[6].header("www-authenticate").lower())
        self.assertNotIn(origin[5]["nonce"], {origin[0]["nonce"], nextnonce})
        self.assertEqual(origin[5]["nc"], "00000001")
        self.check_both(result)

    def test_wrong_origin_password_is_refused(self):
        result = fetch.fetch(work, self.url(), count=1, user=ORIGIN_USER, password="wrong", proxy=digest_squid.address,
                             proxy_user=PROXY_USER, proxy_password=PROXY_PASSWORD)
        self.assertEqual(result.returncode, 3, result)
        self.assertEqual(result.statuses(), [407, 401, 401], result)
        self.check_both(result)


if __name__ == "__main__":
    unittest.main()
