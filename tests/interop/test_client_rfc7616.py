"""The library's client side against RFC 7616 servers: SHA-256, SHA-512-256,
userhash, username*, several challenges, and the check of the server's rspauth.

The server is the test suite's own (rfc7616_peer), which checks every answer
with hashlib; Apache's mod_auth_digest speaks MD5 only.
"""

import subprocess
import unittest

import harness
from rfc7616_peer import Rfc7616Server, parameters

USER, PASSWORD = "carol", "carol-secret"
UTF8_USER = "J\u00e4s\u00f8n Doe"
IN_A_ROW = 4
OK, BAD_CREDENTIALS = "0", str(-191)

work = bus = None


def setUpModule():
    global work, bus
    work = harness.Work()
    bus = harness.Bus()


def tearDownModule():
    harness.run_cleanups()


def client_peer(server, user=USER, password=PASSWORD, count=IN_A_ROW, path="/doc.txt"):
    result = subprocess.run(
        [harness.setting("CLIENT_PEER"), "--port", str(server.port), "--target", path, "--user", user,
         "--password", password, "--count", str(count), "--check-info"],
        capture_output=True, text=True, timeout=60, env=bus.environment())
    if result.returncode != 0:
        raise AssertionError(f"client_peer failed ({result.returncode}): {result.stderr}")
    return [line.split("\t") for line in result.stdout.splitlines()]


class ClientAgainstRfc7616Server(unittest.TestCase):
    def check_exchange(self, server, exchanges, algorithm, count=IN_A_ROW):
        self.assertEqual([int(e[0]) for e in exchanges], [401] + [200] * count, exchanges)
        sent = [parameters(e[1][len("Authorization: Digest "):]) for e in exchanges[1:]]
        self.assertEqual({s["algorithm"] for s in sent}, {algorithm})
        self.assertEqual([s["nc"] for s in sent], [f"{n:08x}" for n in range(1, count + 1)])
        self.assertEqual(len({s["nonce"] for s in sent}), 1)
        # The server saw each answer as right, and the library found each
        # rspauth right.
        self.assertEqual([e[3] for e in exchanges[1:]], ["rfc7616 document"] * count)
        self.assertEqual([e[4] for e in exchanges[1:]], [OK] * count)
        return sent

    def test_each_algorithm(self):
        for algorithm in ("SHA-256", "SHA-512-256", "SHA-256-sess", "SHA-512-256-sess", "MD5"):
            with self.subTest(algorithm=algorithm), Rfc7616Server({USER: PASSWORD}, algorithms=[algorithm]) as server:
                self.check_exchange(server, client_peer(server), algorithm)

    def test_sess_under_both_readings_of_the_session_key(self):
        # The client sends the cnonce of the session key with every request
        # under a -sess nonce, so a server that keeps the first key and one
        # that makes it again from each request's cnonce both accept it.
        for per_request in (False, True):
            for algorithm in ("SHA-256-sess", "MD5-sess"):
                with self.subTest(algorithm=algorithm, per_request=per_request), \
                        Rfc7616Server({USER: PASSWORD}, algorithms=[algorithm],
                                      sess_key_per_request=per_request) as server:
                    sent = self.check_exchange(server, client_peer(server), algorithm)
                    self.assertEqual(len({s["cnonce"] for s in sent}), 1)

    def test_first_supported_challenge_is_answered(self):
        orders = [
            (["SHA-256", "MD5"], "SHA-256"),
            (["MD5", "SHA-256"], "MD5"),
            (["SHA3-256", "SHA-512-256", "MD5"], "SHA-512-256"),
        ]
        for offered, answered in orders:
            with self.subTest(offered=offered), Rfc7616Server({USER: PASSWORD}, algorithms=offered) as server:
                self.check_exchange(server, client_peer(server), answered)

    def test_a_challenge_of_another_scheme_first(self):
        other = [("WWW-Authenticate", 'Basic realm="rfc7616 peer", charset="UTF-8"')]
        with Rfc7616Server({USER: PASSWORD}, algorithms=["SHA-256"], extra_challenges=other) as server:
            self.check_exchange(server, client_peer(server), "SHA-256")

    def test_userhash(self):
        with Rfc7616Server({USER: PASSWORD, UTF8_USER: "Secret, or not?"}, algorithms=["SHA-512-256"],
                           userhash=True, charset=True) as server:
            for user, password in ((USER, PASSWORD), (UTF8_USER, "Secret, or not?")):
                with self.subTest(user=user):
                    sent = self.check_exchange(server, client_peer(server, user, password), "SHA-512-256")
                    self.assertTrue(all(s["userhash"] == "true" for s in sent))
                    self.assertNotIn(user, {s["username"] for s in sent})
                    self.assertEqual({s["user"] for _status, s in server.seen[-IN_A_ROW:]}, {user})

    def test_utf8_user_name_goes_as_username_star(self):
        with Rfc7616Server({UTF8_USER: "pw"}, algorithms=["SHA-256"], charset=True) as server:
            sent = self.check_exchange(server, client_peer(server, UTF8_USER, "pw"), "SHA-256")
            self.assertEqual({s["username*"] for s in sent}, {"UTF-8''J%C3%A4s%C3%B8n%20Doe"})
            self.assertTrue(all("username" not in s for s in sent))

    def test_utf8_user_name_without_charset_is_not_sent(self):
        with Rfc7616Server({UTF8_USER: "pw"}, algorithms=["SHA-256"]) as server:
            result = subprocess.run(
                [harness.setting("CLIENT_PEER"), "--port", str(server.port), "--target", "/doc.txt", "--user",
                 UTF8_USER, "--password", "pw"],
                capture_output=True, text=True, timeout=60, env=bus.environment())
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual([status for status, _sent in server.seen], [401])

    def test_a_server_that_does_not_know_the_password_is_caught(self):
        with Rfc7616Server({USER: PASSWORD}, algorithms=["SHA-256"], wrong_rspauth=True) as server:
            exchanges = client_peer(server, count=2)
            self.assertEqual([int(e[0]) for e in exchanges], [401, 200, 200])
            self.assertEqual([e[4] for e in exchanges[1:]], [BAD_CREDENTIALS] * 2)

    def test_wrong_password_is_refused_by_the_server(self):
        with Rfc7616Server({USER: PASSWORD}, algorithms=["SHA-256"]) as server:
            exchanges = client_peer(server, password="wrong", count=1)
            self.assertEqual([int(e[0]) for e in exchanges], [401, 401])


if __name__ == "__main__":
    unittest.main()
