"""The module in Debian's Apache httpd against curl --digest and --basic."""

import http.client
import http.server
import threading
import time
import unittest

import harness
from harness import DEVICE_REALM, WS_REALM, curl, header, headers, parameters

DIGEST_USER, DIGEST_PASSWORD = "alice", "alice-secret"
WS_USER, WS_PASSWORD = "service user", "ws secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
HOPS = 20

work = bus = backend = None


class Backend(http.server.ThreadingHTTPServer):
    """Behind the protected location: redirects, so that curl sends several
    authenticated requests in one transfer, and a slow answer, so that a
    nonce can age meanwhile."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        self.slow_reached = threading.Event()
        self.slow_release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()
        harness.on_cleanup(self.shutdown)


class BackendHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hop/"):
            left = int(self.path.rsplit("/", 1)[1])
            target = f"/protected/hop/{left - 1}" if left > 0 else "/protected/doc.txt"
        elif self.path == "/slow":
            self.server.slow_reached.set()
            self.server.slow_release.wait(120)
            target = "/protected/doc.txt"
        else:
            self.send_error(404)
            return
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def setUpModule():
    global work, bus, backend
    work = harness.Work()
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    harness.set_digest_user(work, bus, DIGEST_USER, DIGEST_PASSWORD)
    harness.set_digest_user(work, bus, WS_USER, WS_PASSWORD, realm="webservice")
    backend = Backend()


def tearDownModule():
    harness.run_cleanups()


def start_apache(name):
    port = backend.server_address[1]
    body = harness.module_config([("/protected", "Device"), ("/ws", "WebService")]) + f"""
ProxyPass /protected/hop/ http://127.0.0.1:{port}/hop/
ProxyPass /protected/slow http://127.0.0.1:{port}/slow
# A location of its own, so that the internal redirect to the error document
# is authenticated again rather than skipped by httpd.
ErrorDocument 404 /protected/errors/notfound.txt
<Location /protected/errors>
  HttpAuthRealm Device
</Location>
"""
    apache = harness.Apache(work, name, body, bus=bus,
                            modules=[("proxy_module", "mod_proxy.so"), ("proxy_http_module", "mod_proxy_http.so")])
    apache.write_doc("protected/doc.txt", "protected document\n")
    apache.write_doc("ws/doc.txt", "web-service document\n")
    apache.write_doc("protected/errors/notfound.txt", "no such protected document\n")
    apache.start()
    return apache


class CurlAgainstModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.apache = start_apache("httpd")

    def assert_digest_challenge(self, exchange, realm, stale="FALSE", with_basic=True):
        challenges = headers(exchange["received"], "WWW-Authenticate")
        digest = [c for c in challenges if c.startswith("Digest ")]
        self.assertEqual(len(digest), 1, challenges)
        offered = parameters(digest[0])
        self.assertEqual(offered["realm"], realm)
        self.assertEqual(len(offered["nonce"]), 47)
        self.assertEqual(offered["stale"], stale)
        self.assertEqual(offered["qop"], "auth")
        basic = [c for c in challenges if c.startswith("Basic ")]
        self.assertEqual(basic, [f'Basic realm="{realm}"'] if with_basic else [])

    def test_digest_right_password_gets_200_and_a_valid_rspauth(self):
        exchanges, body, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                                  self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assert_digest_challenge(exchanges[0], DEVICE_REALM)
        self.assertEqual(body, "protected document\n")
        authorization = header(exchanges[1]["sent"], "Authorization")
        info = header(exchanges[1]["received"], "Authentication-Info")
        self.assertIsNotNone(info, "no Authentication-Info on the accepted request")
        harness.check_rspauth(self, authorization, info, DIGEST_PASSWORD)
        self.assertTrue(self.apache.logged(f' {DIGEST_USER} "GET /protected/doc.txt HTTP/1.1" 200'))

    def test_digest_wrong_password_gets_401(self):
        exchanges, _, _ = curl("--digest", "-u", f"{DIGEST_USER}:wrong", self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 401])
        self.assertIsNotNone(header(exchanges[1]["sent"], "Authorization"))
        self.assertIsNone(header(exchanges[1]["received"], "Authentication-Info"))
        self.assert_digest_challenge(exchanges[1], DEVICE_REALM)

    def test_digest_unknown_user_gets_401(self):
        exchanges, _, _ = curl("--digest", "-u", f"nobody:{DIGEST_PASSWORD}", self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 401])

    def test_basic_right_password_gets_200(self):
        exchanges, body, _ = curl("--basic", "-u", f"{BASIC_USER}:{BASIC_PASSWORD}",
                                  self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [200])
        self.assertEqual(body, "protected document\n")
        self.assertIsNone(header(exchanges[0]["received"], "Authentication-Info"))
        self.assertTrue(self.apache.logged(f' {BASIC_USER} "GET /protected/doc.txt HTTP/1.1" 200'))

    def test_basic_wrong_password_gets_401(self):
        for credentials in (f"{BASIC_USER}:wrong", f"{DIGEST_USER}:{DIGEST_PASSWORD}"):
            exchanges, _, _ = curl("--basic", "-u", credentials, self.apache.url("/protected/doc.txt"))
            self.assertEqual([e["status"] for e in exchanges], [401], credentials)
            self.assert_digest_challenge(exchanges[0], DEVICE_REALM)

    def test_many_requests_on_one_connection_with_rising_nonce_counts(self):
        exchanges, body, log = curl("-L", "--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                                    self.apache.url(f"/protected/hop/{HOPS}"))
        self.assertEqual(body, "protected document\n")
        self.assertEqual([e["status"] for e in exchanges], [401] + [302] * (HOPS + 1) + [200])
        authorizations = [parameters(header(e["sent"], "Authorization")) for e in exchanges[1:]]
        self.assertEqual({a["nonce"] for a in authorizations}, {parameters(
            header(exchanges[0]["received"], "WWW-Authenticate"))["nonce"]})
        self.assertEqual([int(a["nc"], 16) for a in authorizations], list(range(1, HOPS + 3)))
        for exchange in exchanges[1:]:
            harness.check_rspauth(self, header(exchange["sent"], "Authorization"),
                                  header(exchange["received"], "Authentication-Info"), DIGEST_PASSWORD)
        self.assertEqual(log.count("* Connected to"), 1, "not one connection")

    def test_internal_redirect_of_an_accepted_request_keeps_its_user(self):
        # The error document is served through an internal redirect that
        # carries the same Authorization header; presenting its nonce count
        # to the library again would refuse it.
        exchanges, body, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                                  self.apache.url("/protected/missing.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 404])
        self.assertEqual(body, "no such protected document\n")
        self.assertTrue(self.apache.logged(f' {DIGEST_USER} "GET /protected/missing.txt HTTP/1.1" 404'))

    def test_replayed_nonce_count_is_refused(self):
        exchanges, _, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                               self.apache.url("/protected/doc.txt"))
        authorization = header(exchanges[1]["sent"], "Authorization")
        connection = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=10)
        connection.request("GET", "/protected/doc.txt", headers={"Authorization": authorization})
        response = connection.getresponse()
        response.read()
        connection.close()
        self.assertEqual(response.status, 401)

    def test_digest_uri_must_match_the_request(self):
        exchanges, _, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                               self.apache.url("/protected/doc.txt"))
        sent = parameters(header(exchanges[1]["sent"], "Authorization"))
        nc = "00000002"
        response = harness.digest_response(harness.ha1(DIGEST_USER, DEVICE_REALM, DIGEST_PASSWORD), sent["nonce"],
                                           nc, sent["cnonce"], "auth", "GET", "/protected/doc.txt")
        authorization = (f'Digest username="{DIGEST_USER}", realm="{DEVICE_REALM}", nonce="{sent["nonce"]}", '
                         f'uri="/protected/doc.txt", cnonce="{sent["cnonce"]}", nc={nc}, qop=auth, '
                         f'response="{response}"')
        connection = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=10)
        connection.request("GET", "/protected/other.txt", headers={"Authorization": authorization})
        refused = connection.getresponse()
        refused.read()
        # The same header for the target it was made for is still good: the
        # mismatch spent no nonce count.
        connection.request("GET", "/protected/doc.txt", headers={"Authorization": authorization})
        accepted = connection.getresponse()
        accepted.read()
        connection.close()
        self.assertEqual(refused.status, 400)
        self.assertEqual(accepted.status, 200)

    def test_web_service_realm(self):
        exchanges, body, _ = curl("--digest", "-u", f"{WS_USER}:{WS_PASSWORD}", self.apache.url("/ws/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assert_digest_challenge(exchanges[0], WS_REALM, with_basic=False)
        self.assertEqual(body, "web-service document\n")
        harness.check_rspauth(self, header(exchanges[1]["sent"], "Authorization"),
                              header(exchanges[1]["received"], "Authentication-Info"), WS_PASSWORD)

    def test_credentials_of_one_realm_do_not_open_the_other(self):
        # alice's header answers the device realm's challenge; the web-service
        # location refuses it although the library knows alice.
        exchanges, _, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                               self.apache.url("/protected/doc.txt"))
        sent = parameters(header(exchanges[1]["sent"], "Authorization"))
        connection = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=10)
        nc = "00000002"
        response = harness.digest_response(harness.ha1(DIGEST_USER, DEVICE_REALM, DIGEST_PASSWORD), sent["nonce"],
                                           nc, sent["cnonce"], "auth", "GET", "/ws/doc.txt")
        connection.request("GET", "/ws/doc.txt", headers={"Authorization": (
            f'Digest username="{DIGEST_USER}", realm="{DEVICE_REALM}", nonce="{sent["nonce"]}", uri="/ws/doc.txt", '
            f'cnonce="{sent["cnonce"]}", nc={nc}, qop=auth, response="{response}"')})
        refused = connection.getresponse()
        refused.read()
        connection.close()
        self.assertEqual(refused.status, 401)
        # Basic is never offered nor taken in the web-service realm.
        exchanges, _, _ = curl("--basic", "-u", f"{BASIC_USER}:{BASIC_PASSWORD}", self.apache.url("/ws/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401])


class StaleNonce(unittest.TestCase):
    """A nonce that ages past its lifetime while curl holds it.

    The lifetime shrinks with the number of nonces in use, from 120 seconds
    to 7 once more than 1200 have been answered. While curl's request waits
    at the slow backend, 1250 signed-in requests, each answering a challenge
    of its own, fill the cache (challenges alone remember nothing); curl's
    next request then carries a nonce older than 7 seconds, is refused with
    stale=TRUE, and curl answers the new challenge without asking again.
    """

    FLOOD = 1250

    @classmethod
    def setUpClass(cls):
        cls.apache = start_apache("httpd-stale")

    def flood(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=30)
        uri = "/protected/doc.txt"
        for i in range(self.FLOOD):
            connection.request("GET", uri)
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 401)
            challenge = [c for c in response.headers.get_all("WWW-Authenticate") if c.startswith("Digest ")][0]
            offered = parameters(challenge)
            cnonce = f"flood{i}"
            answer = harness.digest_response(harness.ha1(DIGEST_USER, offered["realm"], DIGEST_PASSWORD),
                                             offered["nonce"], "00000001", cnonce, "auth", "GET", uri)
            connection.request("GET", uri, headers={"Authorization": (
                f'Digest username="{DIGEST_USER}", realm="{offered["realm"]}", nonce="{offered["nonce"]}", '
                f'uri="{uri}", qop=auth, nc=00000001, cnonce="{cnonce}", response="{answer}"')})
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
        connection.close()

    def test_stale_nonce_is_retried_by_curl(self):
        result = {}

        def run_curl():
            result["curl"] = curl("-L", "--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                                  self.apache.url("/protected/slow"), timeout=120)

        thread = threading.Thread(target=run_curl)
        thread.start()
        try:
            self.assertTrue(backend.slow_reached.wait(30), "curl's request did not reach the backend")
            reached = time.monotonic()
            self.flood()
            # Whole seconds of uptime: 9 seconds make an age of at least 8.
            time.sleep(max(0.0, reached + 9 - time.monotonic()))
        finally:
            backend.slow_release.set()
            thread.join(120)
        exchanges, body, _ = result["curl"]
        self.assertEqual([e["status"] for e in exchanges], [401, 302, 401, 200], exchanges)
        first_nonce = parameters(header(exchanges[0]["received"], "WWW-Authenticate"))["nonce"]
        stale_request = parameters(header(exchanges[2]["sent"], "Authorization"))
        self.assertEqual((stale_request["nonce"], stale_request["nc"]), (first_nonce, "00000002"))
        stale = [c for c in headers(exchanges[2]["received"], "WWW-Authenticate") if c.startswith("Digest ")]
        self.assertEqual(parameters(stale[0])["stale"], "TRUE")
        retry = parameters(header(exchanges[3]["sent"], "Authorization"))
        self.assertEqual(retry["nonce"], parameters(stale[0])["nonce"])
        self.assertEqual(retry["nc"], "00000001")
        self.assertEqual(body, "protected document\n")


if __name__ == "__main__":
    unittest.main()
