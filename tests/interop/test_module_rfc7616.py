"""The module with SHA-256 offered first: curl --digest (SHA-256, SHA-512-256,
userhash, the -sess forms) and requests answer the RFC 7616 algorithms, and the server's
rspauth is checked with hashlib, independently of the library."""

import base64
import hashlib
import shutil
import subprocess
import unittest

import requests
from requests.auth import HTTPDigestAuth

import harness
from harness import DEVICE_REALM, WS_REALM, curl, header, headers, parameters

USER, PASSWORD = "alice", "alice-secret"
WS_USER, WS_PASSWORD = "service user", "ws secret"
HASHES = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}
FILES = {"SHA-256": "/etc/apache2/digest_auth_passwd.sha256",
         "SHA-512-256": "/etc/apache2/digest_auth_passwd.sha512-256"}

work = bus = None


def h(algorithm, text):
    return hashlib.new(HASHES[algorithm], text.encode()).hexdigest()


def file_lines(algorithm):
    ws_name = base64.b64encode(WS_USER.encode()).decode()
    return (f"{USER}:{DEVICE_REALM}:{h(algorithm, f'{USER}:{DEVICE_REALM}:{PASSWORD}')}\n"
            f"{ws_name}:{WS_REALM}:{h(algorithm, f'{WS_USER}:{WS_REALM}:{WS_PASSWORD}')}\n")


def setUpModule():
    global work, bus
    work = harness.Work()
    work.library_files(policy="digest", qop="yes")
    bus = harness.Bus()
    # Written here rather than by the tool: this test is about the module.
    written = [work.write("/etc/apache2/digest_auth_passwd", file_lines("MD5"), mode=0o640)]
    for algorithm, path in FILES.items():
        written.append(work.write(path, file_lines(algorithm), mode=0o640))
    if harness.IS_ROOT:
        # Readable by the web server's group only, as on the device.
        for path in written:
            shutil.chown(path, "root", "shadow")


def tearDownModule():
    harness.run_cleanups()


def start_apache(name, algorithms):
    work.write("/etc/conf.d/http_auth", f"AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS={algorithms}\n")
    apache = harness.Apache(work, name, harness.module_config([("/protected", "Device"), ("/ws", "WebService")]),
                            bus=bus)
    apache.write_doc("protected/doc.txt", "protected document\n")
    apache.write_doc("ws/doc.txt", "web-service document\n")
    apache.start()
    return apache


def curl_version():
    output = subprocess.run([harness.setting("CURL"), "--version"], capture_output=True, text=True).stdout
    return tuple(int(part) for part in output.split()[1].split(".")[:2])


def check_requests(test, apache, algorithm):
    session = requests.Session()
    session.auth = HTTPDigestAuth(USER, PASSWORD)
    for _ in range(3):
        response = session.get(apache.url("/protected/doc.txt"), timeout=10)
        test.assertEqual(response.status_code, 200)
        test.assertEqual(response.text, "protected document\n")
        sent = parameters(response.request.headers["Authorization"])
        test.assertEqual(sent["algorithm"], algorithm)
        info = parameters(response.headers["Authentication-Info"])
        test.assertEqual(info["rspauth"], expected_rspauth(algorithm, sent, USER, DEVICE_REALM, PASSWORD))


def expected_rspauth(algorithm, sent, user, realm, password):
    ha1 = h(algorithm, f"{user}:{realm}:{password}")
    ha2 = h(algorithm, f":{sent['uri']}")
    return h(algorithm, f"{ha1}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:auth:{ha2}")


class Sha256First(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.apache = start_apache("sha256-first", "SHA-256,MD5")

    @classmethod
    def tearDownClass(cls):
        cls.apache.stop()

    def test_challenge_offers_sha256_then_md5_with_one_nonce(self):
        exchanges, _, _ = curl(self.apache.url("/protected/doc.txt"))
        challenges = headers(exchanges[0]["received"], "WWW-Authenticate")
        self.assertEqual([parameters(c)["algorithm"] for c in challenges], ["SHA-256", "MD5"])
        self.assertEqual(len({parameters(c)["nonce"] for c in challenges}), 1)
        self.assertEqual(parameters(challenges[0]).get("userhash"), "true")
        self.assertNotIn("userhash", parameters(challenges[1]))

    def check_signed_in(self, path, user, realm, password, body):
        exchanges, got, _ = curl("--digest", "-u", f"{user}:{password}", self.apache.url(path))
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assertEqual(got, body)
        authorization = header(exchanges[1]["sent"], "Authorization")
        sent = parameters(authorization)
        self.assertEqual(sent["algorithm"], "SHA-256", authorization)
        # curl hashes the user name when the challenge allows it.
        self.assertEqual(sent.get("userhash"), "true", authorization)
        self.assertEqual(sent["username"], h("SHA-256", f"{user}:{realm}"))
        info = parameters(header(exchanges[1]["received"], "Authentication-Info"))
        self.assertEqual(info["rspauth"], expected_rspauth("SHA-256", sent, user, realm, password))
        self.assertTrue(self.apache.logged(f' {user} "GET {path} HTTP/1.1" 200'))

    def test_curl_answers_sha256_with_userhash(self):
        self.check_signed_in("/protected/doc.txt", USER, DEVICE_REALM, PASSWORD, "protected document\n")

    def test_curl_answers_sha256_in_the_web_service_realm(self):
        self.check_signed_in("/ws/doc.txt", WS_USER, WS_REALM, WS_PASSWORD, "web-service document\n")

    def test_curl_wrong_password_is_refused(self):
        exchanges, _, _ = curl("--digest", "-u", f"{USER}:wrong", self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 401])

    def test_requests_answers_the_last_line_md5(self):
        # requests reads the WWW-Authenticate lines joined into one, so the
        # last line's algorithm is the one it answers.
        check_requests(self, self.apache, "MD5")

    def test_requests_wrong_password_is_refused(self):
        response = requests.get(self.apache.url("/protected/doc.txt"), auth=HTTPDigestAuth(USER, "wrong"),
                                timeout=10)
        self.assertEqual(response.status_code, 401)


def library_client(test, apache, path, user, password, count=4):
    """The library's own client (client_peer) against the module: every
    answer accepted, and every rspauth found right by the library's check."""
    result = subprocess.run(
        [harness.setting("CLIENT_PEER"), "--port", str(apache.port), "--target", path, "--user", user, "--password",
         password, "--count", str(count), "--check-info"],
        capture_output=True, text=True, timeout=60, env=bus.environment())
    test.assertEqual(result.returncode, 0, result.stderr)
    exchanges = [line.split("\t") for line in result.stdout.splitlines()]
    test.assertEqual([int(e[0]) for e in exchanges], [401] + [200] * count, exchanges)
    test.assertEqual([e[4] for e in exchanges[1:]], ["0"] * count)
    return [parameters(e[1]) for e in exchanges[1:]]


class LibraryClientAgainstTheModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.apache = start_apache("library-client", "SHA-256,MD5")

    @classmethod
    def tearDownClass(cls):
        cls.apache.stop()

    def test_first_offered_algorithm_answered_with_userhash(self):
        sent = library_client(self, self.apache, "/protected/doc.txt", USER, PASSWORD)
        self.assertEqual({s["algorithm"] for s in sent}, {"SHA-256"})
        self.assertEqual({s["username"] for s in sent}, {h("SHA-256", f"{USER}:{DEVICE_REALM}")})
        self.assertEqual({s["userhash"] for s in sent}, {"true"})
        self.assertEqual([s["nc"] for s in sent], ["00000001", "00000002", "00000003", "00000004"])

    def test_web_service_realm(self):
        sent = library_client(self, self.apache, "/ws/doc.txt", WS_USER, WS_PASSWORD, count=2)
        self.assertEqual({s["realm"] for s in sent}, {WS_REALM})


class Sha512256First(unittest.TestCase):
    """SHA-512-256 first and SHA-256 last: curl takes the first, requests the
    last."""

    @classmethod
    def setUpClass(cls):
        cls.apache = start_apache("sha512-256-first", "SHA-512-256,SHA-256")

    @classmethod
    def tearDownClass(cls):
        cls.apache.stop()

    def test_curl_answers_sha512_256_with_userhash(self):
        exchanges, body, _ = curl("--digest", "-u", f"{USER}:{PASSWORD}", self.apache.url("/protected/doc.txt"))
        sent = parameters(header(exchanges[1]["sent"], "Authorization"))
        self.assertEqual(sent["algorithm"], "SHA-512-256")
        self.assertEqual(sent.get("userhash"), "true")
        if curl_version() < (8, 8):
            # Older curl names SHA-512-256 but hashes with SHA-256 (mended in
            # curl 8.8.0); the server must refuse that answer.
            self.assertEqual(sent["username"], h("SHA-256", f"{USER}:{DEVICE_REALM}"))
            self.assertEqual([e["status"] for e in exchanges], [401, 401])
            return
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assertEqual(body, "protected document\n")
        info = parameters(header(exchanges[1]["received"], "Authentication-Info"))
        self.assertEqual(info["rspauth"], expected_rspauth("SHA-512-256", sent, USER, DEVICE_REALM, PASSWORD))

    def test_hand_made_sha512_256_request_with_userhash(self):
        exchanges, _, _ = curl(self.apache.url("/protected/doc.txt"))
        nonce = parameters(headers(exchanges[0]["received"], "WWW-Authenticate")[0])["nonce"]
        algorithm = "SHA-512-256"
        ha1 = h(algorithm, f"{USER}:{DEVICE_REALM}:{PASSWORD}")
        uri = "/protected/doc.txt"
        response = h(algorithm, f"{ha1}:{nonce}:00000001:c:auth:{h(algorithm, 'GET:' + uri)}")
        authorization = (f'Digest username="{h(algorithm, USER + ":" + DEVICE_REALM)}", userhash=true, '
                         f'realm="{DEVICE_REALM}", nonce="{nonce}", uri="{uri}", algorithm={algorithm}, '
                         f'cnonce="c", nc=00000001, qop=auth, response="{response}"')
        exchanges, body, _ = curl("-H", f"Authorization: {authorization}", self.apache.url(uri))
        self.assertEqual([e["status"] for e in exchanges], [200])
        self.assertEqual(body, "protected document\n")
        sent = {"uri": uri, "nonce": nonce, "nc": "00000001", "cnonce": "c"}
        info = parameters(header(exchanges[0]["received"], "Authentication-Info"))
        self.assertEqual(info["rspauth"], expected_rspauth(algorithm, sent, USER, DEVICE_REALM, PASSWORD))
        # The access log names the user, not the hash.
        self.assertTrue(self.apache.logged(f' {USER} "GET {uri} HTTP/1.1" 200'))

    def test_requests_answers_sha256(self):
        check_requests(self, self.apache, "SHA-256")

    def test_md5_is_not_accepted_when_not_offered(self):
        ha1 = h("MD5", f"{USER}:{DEVICE_REALM}:{PASSWORD}")
        exchanges, _, _ = curl(self.apache.url("/protected/doc.txt"))
        nonce = parameters(headers(exchanges[0]["received"], "WWW-Authenticate")[0])["nonce"]
        response = h("MD5", f"{ha1}:{nonce}:00000001:c:auth:{h('MD5', 'GET:/protected/doc.txt')}")
        authorization = (f'Digest username="{USER}", realm="{DEVICE_REALM}", nonce="{nonce}", '
                         f'uri="/protected/doc.txt", algorithm=MD5, cnonce="c", nc=00000001, qop=auth, '
                         f'response="{response}"')
        exchanges, _, _ = curl("-H", f"Authorization: {authorization}", self.apache.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401])


def expected_sess_rspauth(algorithm, sent, user, realm, password):
    key = h(algorithm, f"{h(algorithm, f'{user}:{realm}:{password}')}:{sent['nonce']}:{sent['cnonce']}")
    ha2 = h(algorithm, f":{sent['uri']}")
    return h(algorithm, f"{key}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:auth:{ha2}")


class SessOffered(unittest.TestCase):
    """DIGEST_ALGORITHMS naming a -sess form: curl --digest and requests
    answer it, the session key made from their cnonce."""

    def check_curl(self, algorithm):
        apache = start_apache(f"offer-{algorithm}", algorithm)
        self.addCleanup(apache.stop)
        url = apache.url("/protected/doc.txt")
        exchanges, body, _ = curl("--digest", "-u", f"{USER}:{PASSWORD}", url)
        offered = parameters(header(exchanges[0]["received"], "WWW-Authenticate"))
        self.assertEqual(offered["algorithm"], algorithm)
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assertEqual(body, "protected document\n")
        sent = parameters(header(exchanges[1]["sent"], "Authorization"))
        self.assertEqual(sent["algorithm"], algorithm)
        hash_name = algorithm[:-len("-sess")]
        info = parameters(header(exchanges[1]["received"], "Authentication-Info"))
        self.assertEqual(info["rspauth"], expected_sess_rspauth(hash_name, sent, USER, DEVICE_REALM, PASSWORD))
        exchanges, _, _ = curl("--digest", "-u", f"{USER}:wrong", url)
        self.assertEqual([e["status"] for e in exchanges], [401, 401])
        return apache

    def test_curl_answers_md5_sess(self):
        apache = self.check_curl("MD5-sess")
        # requests makes a new cnonce, and a key from it, for each request.
        with requests.Session() as session:
            session.auth = HTTPDigestAuth(USER, PASSWORD)
            for _ in range(3):
                response = session.get(apache.url("/protected/doc.txt"), timeout=10)
                self.assertEqual(response.status_code, 200)
                sent = parameters(response.request.headers["Authorization"])
                self.assertEqual(sent["algorithm"], "MD5-sess")
                info = parameters(response.headers["Authentication-Info"])
                self.assertEqual(info["rspauth"], expected_sess_rspauth("MD5", sent, USER, DEVICE_REALM, PASSWORD))

    def test_curl_answers_sha256_sess(self):
        self.check_curl("SHA-256-sess")


if __name__ == "__main__":
    unittest.main()
