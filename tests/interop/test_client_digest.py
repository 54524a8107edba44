"""The library's client side against Apache httpd's own mod_auth_digest."""

import subprocess
import unittest

import harness
from harness import parameters

REALM = "interop peer"
USER, PASSWORD = "carol", "carol-secret"
IN_A_ROW = 8

work = bus = apache = None

DIGEST_MODULES = [
    ("authn_core_module", "mod_authn_core.so"),
    ("authn_file_module", "mod_authn_file.so"),
    ("auth_digest_module", "mod_auth_digest.so"),
]


def setUpModule():
    global work, bus, apache
    work = harness.Work()
    bus = harness.Bus()
    body = f"""
<Location /digest>
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestProvider file
  AuthUserFile "{{dir}}/htdigest"
  AuthDigestQop auth
  AuthDigestNcCheck On
  Require valid-user
</Location>
# A nonce lifetime this short makes httpd send a nextnonce with every answer.
<Location /nextnonce>
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestProvider file
  AuthUserFile "{{dir}}/htdigest"
  AuthDigestQop auth
  AuthDigestNonceLifetime 20
  Require valid-user
</Location>
"""
    apache = harness.Apache(work, "httpd", body, modules=DIGEST_MODULES, bus=bus)
    harness.htdigest_user(f"{apache.dir}/htdigest", REALM, USER, PASSWORD)
    apache.write_doc("digest/doc.txt", "digest document\n")
    apache.write_doc("nextnonce/doc.txt", "nextnonce document\n")
    apache.start()


def tearDownModule():
    harness.run_cleanups()


def client_peer(target, password=PASSWORD, count=IN_A_ROW, *extra):
    result = subprocess.run(
        [harness.setting("CLIENT_PEER"), "--port", str(apache.port), "--target", target, "--user", USER,
         "--password", password, "--count", str(count), *extra],
        capture_output=True, text=True, timeout=60, env=bus.environment())
    if result.returncode != 0:
        raise AssertionError(f"client_peer failed ({result.returncode}): {result.stderr}")
    return [line.split("\t") for line in result.stdout.splitlines()]


class ClientAgainstModAuthDigest(unittest.TestCase):
    def check_header_line(self, line, uri):
        self.assertTrue(line.startswith("Authorization: Digest "), line)
        sent = parameters(line)
        self.assertEqual((sent["realm"], sent["username"], sent["uri"]), (REALM, USER, uri))
        self.assertEqual((sent["algorithm"], sent["qop"]), ("MD5", "auth"))
        self.assertIn('qop="auth"', line)
        return sent

    def test_requests_in_a_row_are_accepted_with_rising_nonce_counts(self):
        exchanges = client_peer("/digest/doc.txt", PASSWORD, IN_A_ROW, "--check-info")
        self.assertEqual([int(e[0]) for e in exchanges], [401] + [200] * IN_A_ROW)
        challenge = exchanges[0]
        sent = [self.check_header_line(e[1], "/digest/doc.txt") for e in exchanges[1:]]
        self.assertEqual(len({s["nonce"] for s in sent}), 1)
        self.assertEqual([s["nc"] for s in sent], [f"{n:08x}" for n in range(1, IN_A_ROW + 1)])
        for exchange in exchanges[1:]:
            self.assertEqual(exchange[3], "digest document")
            # httpd's rspauth agrees with the digest the library sent, and the
            # library's own check of it says so.
            harness.check_rspauth(self, exchange[1], exchange[2], PASSWORD)
            self.assertEqual(exchange[4], "0")
        self.assertEqual(challenge[1], "-")

    def test_nextnonce_of_the_server_is_followed(self):
        exchanges = client_peer("/nextnonce/doc.txt", PASSWORD, 5, "--follow-info")
        self.assertEqual([int(e[0]) for e in exchanges], [401] + [200] * 5)
        sent = [self.check_header_line(e[1], "/nextnonce/doc.txt") for e in exchanges[1:]]
        announced = [parameters(e[2]).get("nextnonce") for e in exchanges[1:]]
        self.assertTrue(all(announced), announced)
        # Each request after the first uses the nextnonce of the answer before.
        self.assertEqual([s["nonce"] for s in sent[1:]], announced[:-1])
        self.assertEqual({s["nc"] for s in sent}, {"00000001"})

    def test_wrong_password_is_refused(self):
        exchanges = client_peer("/digest/doc.txt", "wrong", 1)
        self.assertEqual([int(e[0]) for e in exchanges], [401, 401])
        self.check_header_line(exchanges[1][1], "/digest/doc.txt")
        self.assertIn("password mismatch", apache.error_log)


if __name__ == "__main__":
    unittest.main()
