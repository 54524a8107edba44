"""The module in Debian's Apache httpd against a real headless browser.

One browser per run (BROWSER_NAME: chromium or firefox), driven through
driver.mjs with puppeteer-core; the credentials come from page.authenticate().
httpd, the private bus and the sandbox tree are the interop tests' own. A log
format of this test's own records, for every request, the Authorization the
browser sent and the challenge or Authentication-Info it got back, so that
the checks see what the server saw.
"""

import base64
import hashlib
import http.client
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

import harness  # noqa: E402
from browser_harness import Driver, LOG_CONFIG, auth_log, exchanges_since, require_driver  # noqa: E402
from harness import DEVICE_REALM, WS_REALM, parameters  # noqa: E402

BROWSER = harness.setting("BROWSER_NAME")
DIGEST_USER, DIGEST_PASSWORD = "alice", "alice-secret"
WS_USER, WS_PASSWORD = "wsuser", "ws-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
# Filled into the nonce cache by this test's own client, not the browser.
FILL_USER, FILL_PASSWORD = "filler", "filler-secret"
UTF8_USER, UTF8_PASSWORD = "carol", "Grüße-€-пароль"
UTF8_NAME_USER, UTF8_NAME_PASSWORD = "jörg", "joerg-secret"
# Above this population the nonce lifetime is at its shortest (7 seconds).
FILL_NONCES = 1300
SHORTEST_LIFETIME = 7

PAGE = "<!DOCTYPE html><html><head><title>{title}</title></head><body><h1>{title}</h1><p>{text}</p></body></html>\n"

work = bus = apache = driver = None
observations = []


def uptime():
    """The library's clock: seconds since boot, rounded up."""
    now = time.clock_gettime(time.CLOCK_BOOTTIME)
    return int(now) + (1 if now != int(now) else 0)


def nonce_age(nonce):
    return uptime() - int(nonce[:8], 16)


def observe(text):
    """Something the browser does that the server should know: kept in the
    test output and in the work folder."""
    observations.append(text)
    print(f"[{BROWSER}] {text}", file=sys.stderr)
    with open(os.path.join(work.dir, f"observations-{BROWSER}.txt"), "a") as out:
        out.write(text + "\n")


# ---- The server ------------------------------------------------------------------------


def make_certificate():
    key = os.path.join(work.dir, "tls.key")
    certificate = os.path.join(work.dir, "tls.crt")
    subprocess.run([harness.setting("OPENSSL"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return key, certificate


def start_apache(name, tls=None):
    body = harness.module_config([("/protected", "Device"), ("/ws", "WebService")])
    body += LOG_CONFIG
    modules = []
    if tls:
        key, certificate = tls
        modules = [("ssl_module", "mod_ssl.so"), ("http2_module", "mod_http2.so")]
        body += f"""<VirtualHost 127.0.0.1:{{ports[0]}}>
  SSLEngine on
  SSLCertificateFile "{certificate}"
  SSLCertificateKeyFile "{key}"
  Protocols h2 http/1.1
</VirtualHost>
"""
    server = harness.Apache(work, name, body, bus=bus, modules=modules, extra_ports=1 if tls else 0)
    server.write_doc("protected/index.html", PAGE.format(title="Signed in", text="device page"))
    server.write_doc("protected/data.txt", "device data\n")
    server.write_doc("protected/fill.txt", "fill\n")
    server.write_doc("ws/index.html", PAGE.format(title="Web service", text="web-service page"))
    server.start()
    return server


def setUpModule():
    global work, bus, apache, driver
    require_driver()
    work = harness.Work()
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    for user, password in ((DIGEST_USER, DIGEST_PASSWORD), (FILL_USER, FILL_PASSWORD),
                           (UTF8_USER, UTF8_PASSWORD)):
        harness.set_digest_user(work, bus, user, password)
    harness.set_digest_user(work, bus, WS_USER, WS_PASSWORD, realm="webservice")
    # http-auth-passwd takes ASCII user names only; the table itself holds
    # any bytes but the separator.
    with open(work.path("/etc/apache2/digest_auth_passwd"), "a", encoding="utf-8") as table:
        digest = harness.ha1(UTF8_NAME_USER, DEVICE_REALM, UTF8_NAME_PASSWORD)
        table.write(f"{UTF8_NAME_USER}:{DEVICE_REALM}:{digest}\n")
    apache = start_apache("httpd", tls=make_certificate())
    driver = Driver(work, BROWSER)


def tearDownModule():
    harness.run_cleanups()


def fill_nonce_cache(server, count=FILL_NONCES, threads=4):
    """Nonces that were answered and accepted, count of them, issued as fast
    as the server answers: a population that shortens the nonce lifetime
    whether the cache counts every nonce issued or only those in use."""
    errors = []

    def fill(share):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        try:
            for _ in range(share):
                connection.request("GET", "/protected/fill.txt")
                refused = connection.getresponse()
                refused.read()
                offered = parameters(refused.getheader("WWW-Authenticate", ""))
                nonce, nc, cnonce = offered["nonce"], "00000001", os.urandom(8).hex()
                response = harness.digest_response(harness.ha1(FILL_USER, DEVICE_REALM, FILL_PASSWORD), nonce, nc,
                                                   cnonce, "auth", "GET", "/protected/fill.txt")
                connection.request("GET", "/protected/fill.txt", headers={"Authorization": (
                    f'Digest username="{FILL_USER}", realm="{DEVICE_REALM}", nonce="{nonce}", '
                    f'uri="/protected/fill.txt", qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')})
                accepted = connection.getresponse()
                accepted.read()
                if refused.status != 401 or accepted.status != 200:
                    errors.append((refused.status, accepted.status))
                    return
        except Exception as error:  # reported below, in the test's thread
            errors.append(error)
        finally:
            connection.close()

    workers = [threading.Thread(target=fill, args=(count // threads + 1,)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if errors:
        raise AssertionError(f"filling the nonce cache failed: {errors[:3]}")


def wait_for_age(nonce, age, limit=30):
    deadline = time.monotonic() + limit
    while nonce_age(nonce) < age:
        if time.monotonic() > deadline:
            raise AssertionError("the clock did not move")
        time.sleep(0.05)


class BrowserAgainstModule(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"[{BROWSER}] {self.id().rsplit('.', 1)[1]}: {time.monotonic() - self.started:.1f} s", file=sys.stderr)

    def open(self, user=None, password=None):
        driver.call("open", **({} if user is None else {"user": user, "password": password}))

    def assert_page(self, answer, title):
        self.assertEqual(answer["status"], 200, answer)
        self.assertIn(title, answer["text"])

    def sign_in(self, server, base, name):
        """Digest sign-in, then page loads, single fetches and a burst of 12
        parallel fetches; returns what the server saw."""
        mark = len(auth_log(server))
        self.open(DIGEST_USER, DIGEST_PASSWORD)
        self.assert_page(driver.call("goto", url=f"{base}/protected/index.html"), "Signed in")
        screenshot = os.path.join(work.dir, f"screenshot-{BROWSER}-{name}.png")
        driver.call("screenshot", path=screenshot)
        with open(screenshot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(screenshot), 1000)
        further = 0
        for i in range(6):
            self.assert_page(driver.call("goto", url=f"{base}/protected/index.html?load={i}"), "Signed in")
            further += 1
        for i in range(4):
            answer = driver.call("fetch", urls=[f"{base}/protected/data.txt?single={i}"])
            self.assertEqual([(r["status"], r["text"]) for r in answer["results"]], [(200, "device data\n")])
            further += 1
        # The sign-in and the requests so far, one after the other.
        answered_before_burst = further + 1
        answer = driver.call("fetch", urls=[f"{base}/protected/data.txt?burst={i}" for i in range(12)])
        self.assertEqual([(r["status"], r["text"]) for r in answer["results"]], [(200, "device data\n")] * 12)
        further += 12
        for i in range(2):
            answer = driver.call("fetch", urls=[f"{base}/protected/data.txt?after={i}"])
            self.assertEqual(answer["results"][0]["status"], 200)
            further += 1
        self.assertGreaterEqual(further, 20)
        self.assertEqual(driver.call("asked")["asked"], 1, "the browser asked for credentials more than once")

        seen = exchanges_since(server, mark, "/protected/", further + 2)
        self.assertEqual(len(seen), further + 2, seen)
        # Only the very first request meets a challenge.
        self.assertEqual([e.status for e in seen], [401] + [200] * (further + 1), seen)
        self.assertIsNone(seen[0].authorization)
        answered = seen[1:]
        nonces = {e.sent.get("nonce") for e in answered}
        self.assertEqual(len(nonces), 1, f"the browser changed its nonce: {nonces}")
        self.assertEqual(nonces, {parameters(seen[0].challenge)["nonce"]})
        for e in answered:
            self.assertTrue(e.authorization.startswith("Digest "), e)
            self.assertEqual((e.sent["username"], e.sent["realm"], e.sent["qop"]), (DIGEST_USER, DEVICE_REALM, "auth"))
            harness.check_rspauth(self, e.authorization, e.info or "", DIGEST_PASSWORD)
        counts = [int(e.sent["nc"], 16) for e in answered]
        self.assertEqual(len(set(counts)), len(counts), f"a nonce count was used twice: {counts}")
        # One after the other before the burst: rising; the burst and what
        # follows only above them.
        sequential = counts[:answered_before_burst]
        self.assertEqual(sequential, sorted(sequential), counts)
        self.assertGreater(min(counts[answered_before_burst:]), max(sequential), counts)
        return seen

    def test_digest_sign_in_keeps_one_nonce_with_rising_counts(self):
        seen = self.sign_in(apache, f"http://127.0.0.1:{apache.port}", "http")
        self.assertEqual({e.protocol for e in seen}, {"HTTP/1.1"})
        first = seen[1]
        observe(f"answers {parameters(seen[0].challenge)} with parameters {sorted(first.sent)}; "
                f"algorithm={first.sent.get('algorithm', '(absent)')}, cnonce of {len(first.sent['cnonce'])} "
                f"characters, nc {first.sent['nc']}, uri {first.sent['uri']!r}")
        observe(f"nonce counts as the server saw them over HTTP/1.1: {[int(e.sent['nc'], 16) for e in seen[1:]]}")

    def test_https_http2_sign_in_keeps_one_nonce(self):
        seen = self.sign_in(apache, f"https://127.0.0.1:{apache.ports[0]}", "https")
        self.assertEqual({e.protocol for e in seen}, {"HTTP/2.0"})
        observe(f"nonce counts as the server saw them over HTTP/2: {[int(e.sent['nc'], 16) for e in seen[1:]]}")

    def test_wrong_password_ends_in_401_at_once(self):
        # A server of its own: refused credentials may count against the
        # client address.
        server = start_apache("httpd-wrong-password")
        self.open(DIGEST_USER, "not-" + DIGEST_PASSWORD)
        answer = driver.call("goto", url=server.url("/protected/index.html"))
        self.assertEqual(answer["status"], 401)
        seen = exchanges_since(server, 0, "/protected/", 2)
        time.sleep(0.5)
        seen = exchanges_since(server, 0, "/protected/", 2)
        self.assertLessEqual(len(seen), 3, seen)
        self.assertEqual({e.status for e in seen}, {401})
        self.assertEqual([e.sent.get("username") for e in seen[1:]], [DIGEST_USER] * (len(seen) - 1))
        observe(f"wrong password: {len(seen)} requests, asked {answer['asked']} times, then the 401 page")

    def test_basic_with_policy_basic(self):
        work.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic\nQOP=yes\n")
        try:
            mark = len(auth_log(apache))
            self.open(BASIC_USER, BASIC_PASSWORD)
            self.assert_page(driver.call("goto", url=apache.url("/protected/index.html")), "Signed in")
            self.assert_page(driver.call("goto", url=apache.url("/protected/index.html?again")), "Signed in")
            seen = exchanges_since(apache, mark, "/protected/", 3)
            self.assertEqual([e.status for e in seen], [401, 200, 200], seen)
            self.assertEqual(seen[0].challenge, f'Basic realm="{DEVICE_REALM}"')
            for e in seen[1:]:
                self.assertTrue(e.authorization.startswith("Basic "), e)
        finally:
            work.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n")

    def test_web_service_realm_has_its_own_users(self):
        mark = len(auth_log(apache))
        self.open(WS_USER, WS_PASSWORD)
        self.assert_page(driver.call("goto", url=apache.url("/ws/index.html")), "Web service")
        seen = exchanges_since(apache, mark, "/ws/", 2)
        self.assertEqual([e.status for e in seen], [401, 200], seen)
        self.assertEqual(parameters(seen[0].challenge)["realm"], WS_REALM)
        self.assertEqual((seen[1].sent["username"], seen[1].sent["realm"]), (WS_USER, WS_REALM))

        for user, password, path, name in ((DIGEST_USER, DIGEST_PASSWORD, "/ws/", "device-user-in-ws"),
                                           (WS_USER, WS_PASSWORD, "/protected/", "ws-user-in-device")):
            with self.subTest(name):
                server = start_apache(f"httpd-{name}")
                self.open(user, password)
                answer = driver.call("goto", url=server.url(f"{path}index.html"))
                self.assertEqual(answer["status"], 401)
                time.sleep(0.3)
                seen = exchanges_since(server, 0, path, 2)
                self.assertLessEqual(len(seen), 3, seen)
                self.assertEqual({e.status for e in seen}, {401}, seen)
                self.assertEqual({e.sent.get("username") for e in seen[1:]}, {user}, seen)

    def test_stale_nonce_after_graceful_restart(self):
        mark = len(auth_log(apache))
        self.open(DIGEST_USER, DIGEST_PASSWORD)
        self.assert_page(driver.call("goto", url=apache.url("/protected/index.html?before")), "Signed in")
        old_children = harness.child_pids(apache.process.pid)
        self.assertTrue(old_children)
        os.kill(apache.process.pid, signal.SIGUSR1)

        def restarted():
            children = harness.child_pids(apache.process.pid)
            return bool(children) and not set(children) & set(old_children)

        # The listening sockets stay open across the restart: the new child
        # answers what the old one left.
        harness.wait_until(restarted, 20, "the graceful restart")
        answer = driver.call("goto", url=apache.url("/protected/index.html?after"))
        self.assert_page(answer, "Signed in")
        self.assertEqual(answer["asked"], 1, "the browser asked for the password again after stale=TRUE")
        self.assert_stale_retry(exchanges_since(apache, mark, "/protected/", 4), "?after")

    def assert_stale_retry(self, seen, marker):
        """The request with the old nonce meets stale=TRUE; the browser sends
        it again at once with the new nonce and is let in."""
        after = [e for e in seen if e.path.endswith(marker)]
        self.assertEqual([e.status for e in after], [401, 200], seen)
        stale, retried = after
        offered = parameters(stale.challenge)
        self.assertEqual(offered.get("stale"), "TRUE", stale)
        self.assertNotEqual(stale.sent["nonce"], offered["nonce"])
        self.assertEqual(retried.sent["nonce"], offered["nonce"])
        self.assertEqual(int(retried.sent["nc"], 16), 1)

    def test_stale_nonce_when_the_lifetime_runs_out(self):
        mark = len(auth_log(apache))
        self.open(DIGEST_USER, DIGEST_PASSWORD)
        self.assert_page(driver.call("goto", url=apache.url("/protected/index.html?first")), "Signed in")
        nonce = exchanges_since(apache, mark, "/protected/index.html?first", 2)[-1].sent["nonce"]

        # Past three quarters of the shortest lifetime, within it: the answer
        # carries a next nonce. Does the browser take it?
        wait_for_age(nonce, SHORTEST_LIFETIME * 3 // 4)
        started = time.monotonic()
        fill_nonce_cache(apache)
        observe(f"{FILL_NONCES} answered nonces filled in {time.monotonic() - started:.2f} s")
        wait_for_age(nonce, SHORTEST_LIFETIME * 3 // 4 + 1)
        if nonce_age(nonce) >= SHORTEST_LIFETIME:
            observe("nextnonce: not measured (the fill took too long)")
        else:
            mark = len(auth_log(apache))
            self.assert_page(driver.call("goto", url=apache.url("/protected/index.html?aged")), "Signed in")
            self.assert_page(driver.call("goto", url=apache.url("/protected/index.html?next")), "Signed in")
            seen = exchanges_since(apache, mark, "/protected/index.html", 2)
            self.assertEqual([e.status for e in seen], [200, 200], seen)
            aged, following = seen
            self.assertEqual(aged.sent["nonce"], nonce)
            nextnonce = parameters(aged.info or "").get("nextnonce")
            self.assertIsNotNone(nextnonce, f"no next nonce offered: {aged}")
            uses = following.sent["nonce"] == nextnonce
            observe(f"nextnonce: {'used' if uses else 'ignored'}; the next request came with "
                    f"{'the next nonce' if uses else 'the old nonce'}")
            nonce = following.sent["nonce"]

        # Past the lifetime, with the cache full of nonces in use.
        wait_for_age(nonce, SHORTEST_LIFETIME + 1)
        fill_nonce_cache(apache)
        mark = len(auth_log(apache))
        answer = driver.call("goto", url=apache.url("/protected/index.html?expired"))
        self.assert_page(answer, "Signed in")
        self.assertEqual(answer["asked"], 1, "the browser asked for the password again after stale=TRUE")
        self.assert_stale_retry(exchanges_since(apache, mark, "/protected/", 2), "?expired")

    def test_utf8_password(self):
        mark = len(auth_log(apache))
        self.open(UTF8_USER, UTF8_PASSWORD)
        self.assert_page(driver.call("goto", url=apache.url("/protected/index.html")), "Signed in")
        seen = exchanges_since(apache, mark, "/protected/", 2)
        self.assertEqual([e.status for e in seen], [401, 200], seen)
        self.assertEqual(seen[1].sent["username"], UTF8_USER)

    def test_non_ascii_user_name(self):
        """A user name outside ASCII is either sent as its UTF-8 bytes, which
        the table holds, and let in, or not sent at all: never in another
        encoding that the server would refuse as a wrong password."""
        mark = len(auth_log(apache))
        self.open(UTF8_NAME_USER, UTF8_NAME_PASSWORD)
        answer = driver.call("goto", url=apache.url("/protected/index.html?name"))
        seen = exchanges_since(apache, mark, "/protected/", 2, timeout=2)
        observe(f"non-ASCII user name: status {answer['status']}, asked {answer['asked']} times, "
                f"sent as {[e.authorization for e in seen[1:]]}")
        self.assertEqual(seen[0].status, 401)
        if answer["status"] == 200:
            self.assertEqual([(e.status, e.sent["username"]) for e in seen[1:]], [(200, UTF8_NAME_USER)], seen)
        else:
            self.assertEqual(answer["status"], 401)
            self.assertEqual(len(seen), 1, f"the name was sent in a form the server refused: {seen}")

    # ---- RFC 7616: SHA-256 offered --------------------------------------------

    def sign_in_offering(self, algorithms, name, hashed=None):
        """Signs in on a server of its own that offers these algorithms, in
        this order; returns the request the browser answered with. hashed:
        the Digest users that have a SHA-256 hash (all of them by default,
        as after each one's password was set with SHA-256 offered)."""
        config = work.read("/etc/conf.d/http_auth")
        sha256_file = "/etc/apache2/digest_auth_passwd.sha256"
        if hashed is None:
            hashed = [(DIGEST_USER, DEVICE_REALM, DIGEST_PASSWORD), (FILL_USER, DEVICE_REALM, FILL_PASSWORD),
                      (UTF8_USER, DEVICE_REALM, UTF8_PASSWORD), (WS_USER, WS_REALM, WS_PASSWORD),
                      (UTF8_NAME_USER, DEVICE_REALM, UTF8_NAME_PASSWORD)]
        lines = ""
        for user, realm, password in hashed:
            ha1 = hashlib.sha256(f"{user}:{realm}:{password}".encode()).hexdigest()
            # Web-service names stand in base64 in every Digest file.
            field = base64.b64encode(user.encode()).decode() if "_WS_" in realm else user
            lines += f"{field}:{realm}:{ha1}\n"
        path = work.write(sha256_file, lines, mode=0o640)
        if harness.IS_ROOT:
            shutil.chown(path, "root", "shadow")
        work.write("/etc/conf.d/http_auth", config + f"DIGEST_ALGORITHMS={algorithms}\n")
        try:
            server = start_apache(f"httpd-{name}")
            self.open(DIGEST_USER, DIGEST_PASSWORD)
            self.assert_page(driver.call("goto", url=server.url("/protected/index.html")), "Signed in")
            self.assert_page(driver.call("goto", url=server.url("/protected/index.html?again")), "Signed in")
            seen = exchanges_since(server, 0, "/protected/", 3)
            server.stop()
        finally:
            work.write("/etc/conf.d/http_auth", config)
        self.assertEqual([e.status for e in seen], [401, 200, 200], seen)
        answered = seen[1]
        algorithm = answered.sent.get("algorithm", "MD5")
        observe(f"offered {algorithms}: answers {algorithm}, userhash={answered.sent.get('userhash', '(absent)')}")
        self.assertEqual(seen[2].sent.get("nonce"), answered.sent.get("nonce"))
        return answered

    def check_sha256_answer(self, answered):
        sent = answered.sent
        self.assertEqual(sent.get("algorithm"), "SHA-256", answered)
        if sent.get("userhash") == "true":
            self.assertEqual(sent["username"], hashlib.sha256(f"{DIGEST_USER}:{DEVICE_REALM}".encode()).hexdigest())
        else:
            self.assertEqual(sent["username"], DIGEST_USER)
        ha1 = hashlib.sha256(f"{DIGEST_USER}:{DEVICE_REALM}:{DIGEST_PASSWORD}".encode()).hexdigest()
        ha2 = hashlib.sha256(f":{sent['uri']}".encode()).hexdigest()
        rspauth = hashlib.sha256(
            f"{ha1}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:auth:{ha2}".encode()).hexdigest()
        self.assertEqual(parameters(answered.info or "").get("rspauth"), rspauth, answered)

    def test_sha256_first_is_answered_with_sha256(self):
        answered = self.sign_in_offering("SHA-256,MD5", "sha256-first")
        self.check_sha256_answer(answered)
        # Chromium hashes the user name where the challenge allows it;
        # Firefox does not.
        self.assertEqual(answered.sent.get("userhash"), "true" if BROWSER == "chromium" else None, answered)

    def test_md5_first_chromium_answers_md5_firefox_sha256(self):
        answered = self.sign_in_offering("MD5,SHA-256", "md5-first")
        if BROWSER == "chromium":
            # The first challenge it supports.
            self.assertEqual(answered.sent.get("algorithm", "MD5"), "MD5", answered)
            harness.check_rspauth(self, answered.authorization, answered.info or "", DIGEST_PASSWORD)
        else:
            # The strongest one, wherever it stands.
            self.check_sha256_answer(answered)

    def test_sha256_added_before_every_user_has_its_hash(self):
        # The users' passwords were set before SHA-256 was offered: only one
        # of them has a SHA-256 hash yet. SHA-256 is not offered until each
        # has one, so a user without it is not locked out.
        answered = self.sign_in_offering("SHA-256,MD5", "sha256-partly", hashed=[(FILL_USER, DEVICE_REALM,
                                                                                   FILL_PASSWORD)])
        self.assertEqual(answered.sent.get("algorithm", "MD5"), "MD5", answered)
        harness.check_rspauth(self, answered.authorization, answered.info or "", DIGEST_PASSWORD)

    def test_md5_alone_is_answered_with_md5(self):
        answered = self.sign_in_offering("MD5", "md5-alone")
        self.assertEqual(answered.sent.get("algorithm", "MD5"), "MD5", answered)
        self.assertNotIn("userhash", answered.sent)
        harness.check_rspauth(self, answered.authorization, answered.info or "", DIGEST_PASSWORD)


if __name__ == "__main__":
    unittest.main()
