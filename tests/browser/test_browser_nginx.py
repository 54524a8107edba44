"""Headless Chromium and Firefox signing in through Debian's nginx with
http-auth-request behind its auth_request, as the README sets them up.

One browser per run (BROWSER_NAME), driven through driver.mjs. nginx logs,
in the log format of the module's browser tests, what it saw of each
request: the Authorization the browser sent, the first challenge line and
the Authentication-Info it answered with.
"""

import base64
import hashlib
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

import harness  # noqa: E402
import nginx_host  # noqa: E402
from browser_harness import Driver, auth_log, exchanges_since, require_driver  # noqa: E402
from harness import DEVICE_REALM, WS_REALM, parameters  # noqa: E402

BROWSER = harness.setting("BROWSER_NAME")
DIGEST_USER, DIGEST_PASSWORD = "alice", "alice-secret"
WS_USER, WS_PASSWORD = "wsuser", "ws-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
PAGE = "<!DOCTYPE html><html><head><title>{title}</title></head><body><h1>{title}</h1></body></html>\n"
# The fields of browser_harness.Exchange, tab-separated, escaped by nginx.
LOG_CONFIG = ("log_format browserauth '$server_protocol\\t$request_method\\t$request_uri\\t$status\\t"
              "$http_authorization\\t$sent_http_www_authenticate\\t$sent_http_authentication_info\\t$pid\\t"
              "$connection_requests';\n    access_log {dir}/logs/auth.log browserauth;")

work = bus = driver = None


def setUpModule():
    global work, bus, driver
    require_driver()
    work = harness.Work()
    bus = harness.Bus()
    driver = Driver(work, BROWSER)


def tearDownModule():
    harness.run_cleanups()


def start(name, policy="basic_digest", algorithms=None):
    """A library tree of its own with these settings, the service and nginx
    on it."""
    tree = harness.Work(os.path.join(work.dir, name))
    tree.library_files(policy=policy, qop="yes")
    # The users first: with further algorithms in the policy the tool would
    # write their files too, which an ordinary user cannot give to the
    # group shadow.
    harness.add_basic_user(tree, BASIC_USER, BASIC_PASSWORD)
    harness.set_digest_user(tree, bus, DIGEST_USER, DIGEST_PASSWORD)
    harness.set_digest_user(tree, bus, WS_USER, WS_PASSWORD, realm="webservice")
    if algorithms:
        tree.write("/etc/conf.d/http_auth", tree.read("/etc/conf.d/http_auth") + f"DIGEST_ALGORITHMS={algorithms}\n")
        # An algorithm is offered once every Digest user has its hash; the
        # files name web-service users in Base64.
        ws_name = base64.b64encode(WS_USER.encode()).decode()
        for name, suffix in (("sha256", "sha256"), ("sha512_256", "sha512-256")):
            lines = "".join(f"{shown}:{realm}:{hashlib.new(name, f'{user}:{realm}:{password}'.encode()).hexdigest()}\n"
                            for shown, user, realm, password in ((DIGEST_USER, DIGEST_USER, DEVICE_REALM, DIGEST_PASSWORD),
                                                                 (ws_name, WS_USER, WS_REALM, WS_PASSWORD)))
            path = tree.write(f"/etc/apache2/digest_auth_passwd.{suffix}", lines, mode=0o640)
            if harness.IS_ROOT:
                shutil.chown(path, "root", "shadow")
    service = nginx_host.AuthRequestService(tree, bus)
    server = nginx_host.Nginx(tree, "nginx", nginx_host.locations([("/protected/", "device"), ("/ws/", "webservice")]),
                              service, http_extra=LOG_CONFIG)
    server.write_doc("protected/index.html", PAGE.format(title="Signed in"))
    server.write_doc("protected/data.txt", "device data\n")
    server.write_doc("ws/index.html", PAGE.format(title="Web service"))
    service.start()
    server.start()
    return server


class BrowserThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx = start("nginx-md5")

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"[{BROWSER}] {self.id().rsplit('.', 1)[1]}: {time.monotonic() - self.started:.1f} s", file=sys.stderr)

    def open(self, user, password):
        driver.call("open", user=user, password=password)

    def assert_page(self, answer, title):
        self.assertEqual(answer["status"], 200, answer)
        self.assertIn(title, answer["text"])

    def sign_in(self, server, user, password, path="/protected/", title="Signed in", realm=DEVICE_REALM):
        """Sign-in, further page loads and a burst of parallel fetches; one
        challenge only, one nonce, each count used once and each answer's
        rspauth right. Returns what nginx saw."""
        mark = len(auth_log(server))
        self.open(user, password)
        self.assert_page(driver.call("goto", url=server.url(f"{path}index.html")), title)
        for i in range(3):
            self.assert_page(driver.call("goto", url=server.url(f"{path}index.html?load={i}")), title)
        burst = [server.url(f"{path}index.html?burst={i}") for i in range(8)]
        answer = driver.call("fetch", urls=burst)
        self.assertEqual([r["status"] for r in answer["results"]], [200] * len(burst))
        self.assertEqual(driver.call("asked")["asked"], 1, "the browser asked for credentials more than once")
        seen = exchanges_since(server, mark, path, 13)
        self.assertEqual([e.status for e in seen], [401] + [200] * 12, seen)
        offered = parameters(seen[0].challenge)
        self.assertEqual(offered["realm"], realm)
        answered = seen[1:]
        self.assertEqual({e.sent.get("nonce") for e in answered}, {offered["nonce"]})
        counts = [int(e.sent["nc"], 16) for e in answered if e.authorization.startswith("Digest ")]
        self.assertEqual(len(set(counts)), len(counts), f"a nonce count was used twice: {counts}")
        return seen

    def test_digest_md5_sign_in(self):
        seen = self.sign_in(self.nginx, DIGEST_USER, DIGEST_PASSWORD)
        for e in seen[1:]:
            self.assertEqual((e.sent["username"], e.sent.get("algorithm", "MD5")), (DIGEST_USER, "MD5"), e)
            harness.check_rspauth(self, e.authorization, e.info or "", DIGEST_PASSWORD)
        self.assertTrue(self.nginx.logged(f' {DIGEST_USER} "GET /protected/index.html HTTP/1.1" 200'))

    def test_web_service_realm(self):
        seen = self.sign_in(self.nginx, WS_USER, WS_PASSWORD, path="/ws/", title="Web service", realm=WS_REALM)
        for e in seen[1:]:
            harness.check_rspauth(self, e.authorization, e.info or "", WS_PASSWORD)

    def test_wrong_password_ends_in_401(self):
        mark = len(auth_log(self.nginx))
        self.open(DIGEST_USER, "not-" + DIGEST_PASSWORD)
        answer = driver.call("goto", url=self.nginx.url("/protected/index.html?wrong"))
        self.assertEqual(answer["status"], 401)
        time.sleep(0.5)
        seen = exchanges_since(self.nginx, mark, "/protected/", 2)
        self.assertLessEqual(len(seen), 3, seen)
        self.assertEqual({e.status for e in seen}, {401}, seen)

    def test_second_challenge_line(self):
        """SHA-512-256, SHA-256, MD5 and Basic offered, on four lines that
        nginx must send as four WWW-Authenticate fields: a browser that
        answers anything but SHA-512-256 answers a line after the first."""
        server = start("nginx-several", algorithms="SHA-512-256,SHA-256,MD5")
        seen = self.sign_in(server, DIGEST_USER, DIGEST_PASSWORD)
        answered = seen[1]
        algorithm = answered.sent.get("algorithm", "MD5")
        print(f"[{BROWSER}] offered SHA-512-256, SHA-256, MD5, Basic: answers {algorithm}", file=sys.stderr)
        # Neither browser takes SHA-512-256; both take the strongest of the
        # others.
        self.assertEqual(algorithm, "SHA-256", answered)
        sent = answered.sent
        ha1 = hashlib.sha256(f"{DIGEST_USER}:{DEVICE_REALM}:{DIGEST_PASSWORD}".encode()).hexdigest()
        ha2 = hashlib.sha256(f":{sent['uri']}".encode()).hexdigest()
        rspauth = hashlib.sha256(f"{ha1}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:auth:{ha2}".encode()).hexdigest()
        self.assertEqual(parameters(answered.info or "").get("rspauth"), rspauth, answered)
        server.stop()

    def test_basic_with_policy_basic(self):
        server = start("nginx-basic", policy="basic")
        mark = len(auth_log(server))
        self.open(BASIC_USER, BASIC_PASSWORD)
        self.assert_page(driver.call("goto", url=server.url("/protected/index.html")), "Signed in")
        self.assert_page(driver.call("goto", url=server.url("/protected/index.html?again")), "Signed in")
        seen = exchanges_since(server, mark, "/protected/", 3)
        self.assertEqual([e.status for e in seen], [401, 200, 200], seen)
        self.assertEqual(seen[0].challenge, f'Basic realm="{DEVICE_REALM}"')
        self.assertTrue(all(e.authorization.startswith("Basic ") for e in seen[1:]), seen)
        self.assertTrue(server.logged(f' {BASIC_USER} "GET /protected/index.html?again HTTP/1.1" 200'))
        server.stop()


if __name__ == "__main__":
    unittest.main()
