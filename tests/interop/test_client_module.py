"""The library's client (http-auth-fetch) against the library's own server in
httpd (the module), with MD5, SHA-256 and SHA-512-256 offered, and each
-sess form. The module sends rspauth with every answer and a nextnonce
once a nonce has used three quarters of its lifetime (120 s with few nonces
in use); its clock is moved on by the preloaded fake clock."""

import hashlib
import shutil
import unittest

import fetch
import harness
from fetch import assert_no_replayed_count
from harness import DEVICE_REALM

USER, PASSWORD = "gina", "gina-secret"
HASHES = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}
FILES = {"MD5": "/etc/apache2/digest_auth_passwd", "SHA-256": "/etc/apache2/digest_auth_passwd.sha256",
         "SHA-512-256": "/etc/apache2/digest_auth_passwd.sha512-256"}
IN_A_ROW = 20
LIFETIME = 120

work = bus = clock = None
servers = {}


def h(algorithm, text):
    return hashlib.new(HASHES[algorithm], text.encode()).hexdigest()


class BusAndClock:
    """httpd's environment: the private bus and the fake clock."""

    def environment(self):
        return clock.environment(bus.environment())


def server_files(folder, algorithms):
    """A sandbox of its own for one httpd, offering these algorithms."""
    files = harness.Work(folder)
    files.library_files(policy="digest", qop="yes")
    files.write("/etc/conf.d/http_auth", f"AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS={algorithms}\n")
    for algorithm, path in FILES.items():
        written = files.write(path, f"{USER}:{DEVICE_REALM}:{h(algorithm, f'{USER}:{DEVICE_REALM}:{PASSWORD}')}\n",
                              mode=0o640)
        if harness.IS_ROOT:
            shutil.chown(written, "root", "shadow")
    return files


def setUpModule():
    global work, bus, clock
    work = harness.Work()
    bus = harness.Bus()
    clock = fetch.Clock(work.dir, "httpd")
    # One httpd per offered algorithm: the client answers the first one.
    for algorithm in HASHES:
        files = server_files(f"{work.dir}/{algorithm}", algorithm)
        apache = harness.Apache(files, "httpd", harness.module_config([("/protected", "Device")]), bus=BusAndClock())
        apache.write_doc("protected/doc.txt", "protected document\n")
        apache.start()
        servers[algorithm] = apache


def tearDownModule():
    harness.run_cleanups()


class ClientAgainstModule(unittest.TestCase):
    # The clock only runs forward (as the boot-time clock does): each test,
    # and each part of one, starts far past the last one's nonces.
    offset = 0

    def move_clock(self, seconds):
        ClientAgainstModule.offset += seconds
        clock.set(ClientAgainstModule.offset, settle=False)

    def setUp(self):
        self.move_clock(10000)

    def url(self, algorithm):
        return servers[algorithm].url("/protected/doc.txt")

    def check_lines(self, run, algorithm):
        # The server asks for userhash with the SHA algorithms.
        user = USER if algorithm == "MD5" else h(algorithm, f"{USER}:{DEVICE_REALM}")
        for sent in run.digest():
            self.assertEqual((sent["realm"], sent["username"], sent.get("algorithm", "MD5"), sent["qop"]),
                             (DEVICE_REALM, user, algorithm, "auth"))

    def test_requests_in_a_row_under_one_nonce_with_rspauth(self):
        for algorithm in HASHES:
            with self.subTest(algorithm):
                run = fetch.fetch(work.dir, self.url(algorithm), count=IN_A_ROW, user=USER, password=PASSWORD,
                                  extra=["--require-rspauth"])
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.statuses(), [401] + [200] * IN_A_ROW, run)
                sent = run.digest()
                self.assertEqual(len({s["nonce"] for s in sent}), 1)
                self.assertEqual([s["nc"] for s in sent], [f"{n:08x}" for n in range(1, IN_A_ROW + 1)])
                self.assertEqual(run.notes.count("the server proved that it knows the password (rspauth)"),
                                 IN_A_ROW)
                self.check_lines(run, algorithm)
                assert_no_replayed_count(self, run)

    def test_nextnonce_then_stale(self):
        for algorithm in HASHES:
            with self.subTest(algorithm):
                run = fetch.Fetch(work.dir, self.url(algorithm), user=USER, password=PASSWORD, count=5)
                self.assertTrue(run.wait_done(1))
                # Past three quarters of the lifetime: a nextnonce.
                self.move_clock(LIFETIME * 3 // 4 + 5)
                run.next(2)
                # Past the nextnonce's whole lifetime too: stale.
                self.move_clock(2 * LIFETIME)
                run.next(2)
                result = run.finish()
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.statuses(), [401, 200, 200, 200, 401, 200, 200], result)
                nextnonce = harness.parameters(result.exchanges[2].header("authentication-info"))["nextnonce"]
                sent = result.digest()
                self.assertEqual([(s["nonce"] == nextnonce, s["nc"]) for s in sent[1:4]],
                                 [(False, "00000002"), (True, "00000001"), (True, "00000002")])
                self.assertIn("stale=true", result.exchanges[4].header("www-authenticate").lower())
                self.assertNotIn(sent[4]["nonce"], {sent[0]["nonce"], nextnonce})
                self.assertEqual(sent[4]["nc"], "00000001")
                self.check_lines(result, algorithm)
                assert_no_replayed_count(self, result)
                self.move_clock(10000)

    def test_wrong_password_is_refused(self):
        for algorithm in HASHES:
            with self.subTest(algorithm):
                run = fetch.fetch(work.dir, self.url(algorithm), count=1, user=USER, password="wrong")
                self.assertEqual(run.returncode, 3, run)
                self.assertEqual(run.statuses(), [401, 401], run)

    # A client answers only what the server offers (RFC 7616 section 3.7):
    # DIGEST_ALGORITHMS names the -sess form, and the module keeps each
    # -sess nonce's session key from one request to the next.
    def test_sess_requests_in_a_row(self):
        for algorithm in ("MD5-sess", "SHA-256-sess", "SHA-512-256-sess"):
            with self.subTest(algorithm):
                files = server_files(f"{work.dir}/{algorithm}", algorithm)
                apache = harness.Apache(files, "httpd", harness.module_config([("/protected", "Device")]), bus=bus)
                apache.write_doc("protected/doc.txt", "protected document\n")
                apache.start()
                try:
                    run = fetch.fetch(work.dir, apache.url("/protected/doc.txt"), count=3, user=USER,
                                      password=PASSWORD, extra=["--require-rspauth"])
                finally:
                    apache.stop()
                offered = harness.parameters(run.exchanges[0].header("www-authenticate"))
                self.assertEqual(offered["algorithm"], algorithm, run)
                sent = run.digest()
                self.assertEqual({s["algorithm"] for s in sent}, {algorithm}, run)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.statuses(), [401, 200, 200, 200], run)
                self.assertEqual(run.notes.count("the server proved that it knows the password (rspauth)"), 3)
                # One cnonce for all: the one the session key was made with.
                self.assertEqual(len({s["cnonce"] for s in sent}), 1)
                self.assertEqual([s["nc"] for s in sent], ["00000001", "00000002", "00000003"])
                assert_no_replayed_count(self, run)


if __name__ == "__main__":
    unittest.main()
