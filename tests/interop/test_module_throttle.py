"""The module's throttle of refused credentials, in Debian's Apache httpd.

Each test speaks from its own loopback address (127.0.0.x), since the
throttle counts per client address."""

import base64
import http.client
import time
import unittest

import harness
from harness import DEVICE_REALM, parameters

USER, PASSWORD = "alice", "alice-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
# The back-off is counted in whole seconds of the monotonic clock: one of n
# seconds lasts more than n - 1.
REFUSALS, WINDOW, FIRST_BACKOFF, MAX_BACKOFF = 3, 60, 3, 4

work = bus = apache = None


def setUpModule():
    global work, bus, apache
    work = harness.Work()
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    harness.add_basic_user(work, BASIC_USER, BASIC_PASSWORD)
    harness.set_digest_user(work, bus, USER, PASSWORD)
    config = harness.module_config([("/protected", "Device")])
    config += (f"HttpAuthThrottle {REFUSALS} {WINDOW}\n"
               f"HttpAuthThrottleBackoff {FIRST_BACKOFF} {MAX_BACKOFF}\n"
               "HttpAuthThrottleAddresses 64\n")
    apache = harness.Apache(work, "httpd", config, bus=bus)
    apache.write_doc("protected/doc.txt", "document\n")
    apache.start()


def tearDownModule():
    harness.run_cleanups()


def get(source, authorization=None, path="/protected/doc.txt"):
    """(status, headers as a list of pairs) of one GET from source."""
    connection = http.client.HTTPConnection("127.0.0.1", apache.port, timeout=10, source_address=(source, 0))
    try:
        connection.request("GET", path, headers={"Authorization": authorization} if authorization else {})
        response = connection.getresponse()
        response.read()
        return response.status, response.getheaders()
    finally:
        connection.close()


def basic_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def digest_challenge(pairs):
    values = [value for name, value in pairs if name.lower() == "www-authenticate" and value.startswith("Digest ")]
    return parameters(values[0]) if values else None


def fresh_nonce(source):
    status, pairs = get(source)
    assert status == 401, status
    return digest_challenge(pairs)["nonce"]


def digest_answer(nonce, password, nc="00000001", uri="/protected/doc.txt", cnonce="c0ffee"):
    response = harness.digest_response(harness.ha1(USER, DEVICE_REALM, password), nonce, nc, cnonce, "auth", "GET",
                                       uri)
    return (f'Digest username="{USER}", realm="{DEVICE_REALM}", nonce="{nonce}", uri="{uri}", qop=auth, '
            f'nc={nc}, cnonce="{cnonce}", response="{response}"')


def trip_line(source, seconds):
    return f"http_auth: credentials from {source} refused too often; they get 401 unchecked for {seconds} s"


def wait_for_log(text, count, timeout=10):
    deadline = time.monotonic() + timeout
    while apache.error_log.count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return apache.error_log.count(text)


class Throttle(unittest.TestCase):
    def trip(self, source, seconds, count=1):
        for _ in range(REFUSALS):
            status, _ = get(source, digest_answer(fresh_nonce(source), "wrong"))
            self.assertEqual(status, 401)
        self.assertEqual(wait_for_log(trip_line(source, seconds), count), count)

    def test_throttled_address_gets_401_with_a_usable_challenge_while_another_gets_in(self):
        attacker, other = "127.0.0.21", "127.0.0.22"
        good = digest_answer(fresh_nonce(attacker), PASSWORD)
        self.assertEqual(get(attacker, digest_answer(fresh_nonce(attacker), "wrong"))[0], 401)
        self.assertEqual(get(attacker, digest_answer(fresh_nonce(attacker), "wrong"))[0], 401)
        self.assertNotIn(trip_line(attacker, FIRST_BACKOFF), apache.error_log, "two refusals are not three")
        self.trip(attacker, FIRST_BACKOFF)

        # In back-off even right credentials get 401, with a fresh challenge;
        # they are not checked, so their nonce count is not spent.
        status, pairs = get(attacker, good)
        self.assertEqual(status, 401)
        challenge = digest_challenge(pairs)
        self.assertIsNotNone(challenge, pairs)
        self.assertEqual(challenge["realm"], DEVICE_REALM)
        self.assertEqual(challenge["qop"], "auth")
        self.assertEqual(len(challenge["nonce"]), 47)
        for _ in range(5):
            self.assertEqual(get(attacker, good)[0], 401)
        self.assertEqual(apache.error_log.count(trip_line(attacker, FIRST_BACKOFF)), 1, "one line per trip")

        # Meanwhile another address gets in.
        self.assertEqual(get(other, digest_answer(fresh_nonce(other), PASSWORD))[0], 200)

        # After the back-off the held answer and the challenge's nonce both work.
        deadline = time.monotonic() + 10
        status = 401
        while status == 401 and time.monotonic() < deadline:
            time.sleep(0.2)
            status = get(attacker, good)[0]
        self.assertEqual(status, 200)
        self.assertEqual(get(attacker, digest_answer(challenge["nonce"], PASSWORD))[0], 200)
        self.assertTrue(apache.logged(f' {USER} "GET /protected/doc.txt HTTP/1.1" 200', count=3))

    def test_backoff_grows_and_is_capped(self):
        source = "127.0.0.31"
        self.trip(source, FIRST_BACKOFF)
        time.sleep(FIRST_BACKOFF + 1.1)
        self.trip(source, MAX_BACKOFF)
        time.sleep(MAX_BACKOFF + 1.1)
        self.trip(source, MAX_BACKOFF, count=2)

    def test_basic_refusals_count_and_requests_without_credentials_pass(self):
        source = "127.0.0.41"
        for _ in range(REFUSALS):
            self.assertEqual(get(source, basic_header(BASIC_USER, "wrong"))[0], 401)
        self.assertEqual(wait_for_log(trip_line(source, FIRST_BACKOFF), 1), 1)
        self.assertEqual(get(source, basic_header(BASIC_USER, BASIC_PASSWORD))[0], 401)
        status, pairs = get(source)
        self.assertEqual(status, 401)
        self.assertIsNotNone(digest_challenge(pairs))
        self.assertEqual(get("127.0.0.42", basic_header(BASIC_USER, BASIC_PASSWORD))[0], 200)


if __name__ == "__main__":
    unittest.main()
