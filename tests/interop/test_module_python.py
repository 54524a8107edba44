"""The module in Debian's Apache httpd against Python's Digest clients."""

import unittest
import urllib.error
import urllib.request

import requests
from requests.auth import HTTPDigestAuth

import harness
from harness import parameters

USER, PASSWORD = "alice", "alice-secret"
REQUESTS_IN_A_ROW = 6

work = bus = apache = None


def setUpModule():
    global work, bus, apache
    work = harness.Work()
    work.library_files(policy="basic_digest", qop="yes")
    bus = harness.Bus()
    harness.add_basic_user(work, "bob", "bob-secret")
    harness.set_digest_user(work, bus, USER, PASSWORD)
    apache = harness.Apache(work, "httpd", harness.module_config([("/protected", "Device")]), bus=bus)
    for i in range(REQUESTS_IN_A_ROW):
        apache.write_doc(f"protected/doc{i}.txt", f"document {i}\n")
    apache.start()


def tearDownModule():
    harness.run_cleanups()


class UrllibDigest(unittest.TestCase):
    def opener(self, password):
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, apache.url("/protected/"), USER, password)
        return urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))

    def test_several_requests_in_a_row_are_accepted(self):
        opener = self.opener(PASSWORD)
        for i in range(REQUESTS_IN_A_ROW):
            with opener.open(apache.url(f"/protected/doc{i}.txt"), timeout=10) as response:
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), f"document {i}\n".encode())
                info = parameters(response.headers["Authentication-Info"])
                self.assertEqual(info["qop"], "auth")
                self.assertEqual(len(info["rspauth"]), 32)
        for i in range(REQUESTS_IN_A_ROW):
            self.assertTrue(apache.logged(f' {USER} "GET /protected/doc{i}.txt HTTP/1.1" 200'))

    def test_wrong_password_is_refused(self):
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.opener("wrong").open(apache.url("/protected/doc0.txt"), timeout=10)
        self.assertEqual(refused.exception.code, 401)


class RequestsDigest(unittest.TestCase):
    def test_several_requests_in_a_row_are_accepted_with_rising_nonce_counts(self):
        session = requests.Session()
        session.auth = HTTPDigestAuth(USER, PASSWORD)
        counts = []
        for i in range(REQUESTS_IN_A_ROW):
            response = session.get(apache.url(f"/protected/doc{i}.txt"), timeout=10)
            self.assertEqual(response.status_code, 200)
            self.assertEqual(response.text, f"document {i}\n")
            authorization = response.request.headers["Authorization"]
            harness.check_rspauth(self, authorization, response.headers["Authentication-Info"], PASSWORD)
            counts.append(int(parameters(authorization)["nc"], 16))
        # The first request is challenged; requests then sends the answer
        # with the same nonce on every later request.
        self.assertEqual(counts, list(range(1, REQUESTS_IN_A_ROW + 1)))

    def test_wrong_password_is_refused(self):
        response = requests.get(apache.url("/protected/doc0.txt"), auth=HTTPDigestAuth(USER, "wrong"), timeout=10)
        self.assertEqual(response.status_code, 401)


if __name__ == "__main__":
    unittest.main()
