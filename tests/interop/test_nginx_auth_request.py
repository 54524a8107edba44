"""nginx with http-auth-request and httpd with the module, side by side:
one table of requests, each answered by both with the same status and the
same authentication headers (the nonces and rspauth aside, each checked on
its own), also while the device identity is unknown; and curl signing in
through nginx."""

import base64
import hashlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
import nginx_host
from harness import DEVICE_REALM, WS_REALM, curl, header, headers, parameters

DIGEST_USER, DIGEST_PASSWORD = "alice", "alice-secret"
WS_USER, WS_PASSWORD = "service user", "ws secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
ALGORITHMS = "SHA-256,MD5"
HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}
SHA256_FILE = "/etc/apache2/digest_auth_passwd.sha256"
AUTH_HEADERS = ("www-authenticate", "authentication-info", "retry-after")

work = None


def h(algorithm, text):
    return HASHES[algorithm](text.encode()).hexdigest()


def setUpModule():
    global work
    work = harness.Work()


def tearDownModule():
    harness.run_cleanups()


def library_tree(name, bus):
    """A library tree of its own: both hosts of a pair run in it, so they
    read the same users and policy."""
    tree = harness.Work(os.path.join(work.dir, name))
    tree.library_files(policy="basic_digest", qop="yes")
    tree.write("/etc/conf.d/http_auth", tree.read("/etc/conf.d/http_auth") + f"DIGEST_ALGORITHMS={ALGORITHMS}\n")
    harness.add_basic_user(tree, BASIC_USER, BASIC_PASSWORD)
    # The tool asks the device service for the realm; without one the
    # tables are written here.
    ws_name = base64.b64encode(WS_USER.encode()).decode()
    for algorithm, path in (("MD5", "/etc/apache2/digest_auth_passwd"), ("SHA-256", SHA256_FILE)):
        written = tree.write(path, f"{DIGEST_USER}:{DEVICE_REALM}:{h(algorithm, f'{DIGEST_USER}:{DEVICE_REALM}:{DIGEST_PASSWORD}')}\n"
                             f"{ws_name}:{WS_REALM}:{h(algorithm, f'{WS_USER}:{WS_REALM}:{WS_PASSWORD}')}\n", mode=0o640)
        if harness.IS_ROOT:
            shutil.chown(written, "root", "shadow")
    return tree


def start_hosts(name, bus, port=False, throttled=False):
    """httpd with the module and nginx with the service (on a Unix socket,
    or on a loopback port) on one tree. Unless throttled, neither counts
    refusals: refusals are the table's business, and a throttle would answer
    its later rows unchecked."""
    tree = library_tree(name, bus)
    apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device"), ("/ws", "WebService")])
                            + ("" if throttled else "HttpAuthThrottle 0 60\n"), bus=bus)
    service = nginx_host.AuthRequestService(tree, bus, port=port, throttle=None if throttled else "0/0")
    nginx = nginx_host.Nginx(tree, "nginx", nginx_host.locations([("/protected/", "device"), ("/ws/", "webservice")]),
                             service)
    for server in (apache, nginx):
        server.write_doc("protected/doc.txt", "protected document\n")
        server.write_doc("ws/doc.txt", "web-service document\n")
    apache.start()
    service.start()
    nginx.start()
    return {"httpd": apache, "nginx": nginx}


# ---- One request and its answer ---------------------------------------------------


def ask(server, method, target, authorization=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request(method, target, headers={"Authorization": authorization} if authorization else {})
        response = connection.getresponse()
        response.read()
        return response.status, [(name.lower(), value) for name, value in response.getheaders()]
    finally:
        connection.close()


def challenge_of(server, target, algorithm):
    """The nonce and realm of a fresh challenge for target."""
    status, received = ask(server, "GET", target)
    if status != 401:
        raise AssertionError(f"no challenge for {target}: {status}")
    for value in headers(received, "WWW-Authenticate"):
        offered = parameters(value)
        if value.startswith("Digest ") and offered.get("algorithm", "MD5") == algorithm:
            return offered
    raise AssertionError(f"no {algorithm} challenge for {target}: {received}")


def digest_header(algorithm, user, realm, password, nonce, method, uri, nc="00000001", cnonce="0a4f113b"):
    response = h(algorithm, f"{h(algorithm, f'{user}:{realm}:{password}')}:{nonce}:{nc}:{cnonce}:auth:"
                            f"{h(algorithm, f'{method}:{uri}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", algorithm={algorithm}, '
            f'qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')


def basic_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Row:
    """One request of the table. digest: the Digest answer's settings
    (algorithm, user, password, and what to change: realm, uri, method,
    a nonce from the future, a count sent twice); basic: (user, password);
    authorization: a header as it is."""

    def __init__(self, name, status, target="/protected/doc.txt", method="GET", digest=None, basic=None,
                 authorization=None):
        self.name = name
        self.status = status
        self.target = target
        self.method = method
        self.digest = digest
        self.basic = basic
        self.authorization = authorization

    def run(self, server):
        """(status, the authentication headers in order) and the header sent."""
        authorization = self.authorization
        if self.basic:
            authorization = basic_header(*self.basic)
        if self.digest is not None:
            settings = dict(algorithm="MD5", user=DIGEST_USER, password=DIGEST_PASSWORD, realm=None, uri=None,
                            signed_method=self.method, future_nonce=False, replay=False, nonce=None)
            settings.update(self.digest)
            if settings["nonce"]:
                offered = {"nonce": settings["nonce"], "realm": settings["realm"]}
            else:
                offered = challenge_of(server, self.target, settings["algorithm"])
            nonce = offered["nonce"]
            if settings["future_nonce"]:
                # Issued, to judge by its time, an hour from now.
                nonce = f"{int(nonce[:8], 16) + 3600:08x}" + nonce[8:]
            authorization = digest_header(settings["algorithm"], settings["user"], settings["realm"] or offered["realm"],
                                          settings["password"], nonce, settings["signed_method"],
                                          settings["uri"] or self.target)
            if settings["replay"]:
                status, _ = ask(server, self.method, self.target, authorization)
                if status != 200:
                    raise AssertionError(f"{self.name}: the first use of the count got {status}")
        status, received = ask(server, self.method, self.target, authorization)
        return status, [(name, value) for name, value in received if name in AUTH_HEADERS], authorization


def expected_rspauth(authorization, password, user=None):
    """The rspauth that answers the Digest authorization for password (and
    user, where the authorization carries its hash)."""
    sent = parameters(authorization)
    algorithm = sent.get("algorithm", "MD5")
    ha1 = h(algorithm, f"{user or sent['username']}:{sent['realm']}:{password}")
    return h(algorithm, f"{ha1}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:auth:{h(algorithm, ':' + sent['uri'])}")


def normalised(test, answer, authorization, password):
    """The headers with each nonce and rspauth replaced by a mark, once each
    is checked: a nonce of 47 characters, an rspauth that proves the
    password for the request that was sent."""
    status, received = answer
    result = []
    for name, value in received:
        offered = parameters(value)
        for key in ("nonce", "nextnonce"):
            if key in offered:
                test.assertEqual(len(offered[key]), 47, value)
                value = value.replace(offered[key], "<nonce>")
        if "rspauth" in offered:
            test.assertEqual(offered["rspauth"], expected_rspauth(authorization, password), value)
            value = value.replace(offered["rspauth"], "<rspauth>")
        result.append((name, value))
    return status, result


def challenges(realm, stale="FALSE", basic=True):
    lines = [("www-authenticate", f'Digest realm="{realm}", nonce="<nonce>", stale={stale}, qop="auth", '
                                  f'algorithm={algorithm}' + (", userhash=true" if algorithm != "MD5" else ""))
             for algorithm in ALGORITHMS.split(",")]
    return lines + ([("www-authenticate", f'Basic realm="{realm}"')] if basic else [])


INFO = [("authentication-info", 'qop=auth, rspauth="<rspauth>", cnonce="0a4f113b", nc=00000001')]

KNOWN_IDENTITY = [
    (Row("no credentials", 401), challenges(DEVICE_REALM)),
    (Row("Digest MD5", 200, digest={}), INFO),
    (Row("Digest SHA-256", 200, digest={"algorithm": "SHA-256"}), INFO),
    (Row("Digest HEAD", 200, method="HEAD", digest={}), INFO),
    (Row("Digest with a query", 200, target="/protected/doc.txt?a=1&b=%20", digest={}), INFO),
    (Row("Digest for a missing document", 404, target="/protected/missing.txt", digest={}), INFO),
    (Row("Digest wrong password", 401, digest={"password": "wrong"}), challenges(DEVICE_REALM)),
    (Row("Digest SHA-256 wrong password", 401, digest={"algorithm": "SHA-256", "password": "wrong"}),
     challenges(DEVICE_REALM)),
    (Row("Digest unknown user", 401, digest={"user": "nobody"}), challenges(DEVICE_REALM)),
    (Row("Digest signed for another method", 401, method="HEAD", digest={"signed_method": "GET"}),
     challenges(DEVICE_REALM)),
    (Row("Digest stale nonce", 401, digest={"future_nonce": True}), challenges(DEVICE_REALM, stale="TRUE")),
    (Row("Digest count sent again", 401, digest={"replay": True}), challenges(DEVICE_REALM)),
    (Row("Digest uri of another target", 400, digest={"uri": "/protected/other.txt"}), []),
    (Row("Digest realm of the other location", 401, digest={"realm": WS_REALM}), challenges(DEVICE_REALM)),
    (Row("Digest web-service realm", 200, target="/ws/doc.txt",
         digest={"user": WS_USER, "password": WS_PASSWORD}), INFO),
    (Row("Digest device user in the web-service realm", 401, target="/ws/doc.txt",
         digest={"realm": DEVICE_REALM}), challenges(WS_REALM, basic=False)),
    (Row("Basic", 200, basic=(BASIC_USER, BASIC_PASSWORD)), []),
    (Row("Basic wrong password", 401, basic=(BASIC_USER, "wrong")), challenges(DEVICE_REALM)),
    (Row("Basic in the web-service realm", 401, target="/ws/doc.txt", basic=(BASIC_USER, BASIC_PASSWORD)),
     challenges(WS_REALM, basic=False)),
    (Row("another scheme", 401, authorization="Bearer 0123456789"), challenges(DEVICE_REALM)),
    (Row("Digest without parameters", 401, authorization="Digest"), challenges(DEVICE_REALM)),
]

# A nonce of the library's form; with the identity unknown there is no
# challenge to take one from.
ANY_NONCE = "00000001" + "Y" + "0" * 38
UNAVAILABLE = [("retry-after", "3")]
UNKNOWN_IDENTITY = [
    (Row("no credentials", 503), UNAVAILABLE),
    (Row("Digest", 503, digest={"nonce": ANY_NONCE, "realm": DEVICE_REALM}), UNAVAILABLE),
    (Row("Digest web-service realm", 503, target="/ws/doc.txt",
         digest={"nonce": ANY_NONCE, "realm": WS_REALM, "user": WS_USER, "password": WS_PASSWORD}), UNAVAILABLE),
    (Row("Basic", 200, basic=(BASIC_USER, BASIC_PASSWORD)), []),
    (Row("Basic wrong password", 503, basic=(BASIC_USER, "wrong")), UNAVAILABLE),
]


class SameAnswers(unittest.TestCase):
    maxDiff = None

    def check_table(self, hosts, table):
        report = []
        for row, expected in table:
            with self.subTest(row.name):
                answers = {}
                for name, server in hosts.items():
                    status, received, authorization = row.run(server)
                    password = (row.digest or {}).get("password", DIGEST_PASSWORD)
                    answers[name] = normalised(self, (status, received), authorization, password)
                report.append(f"{row.name:48} " + "  ".join(f"{name} {answer[0]} {len(answer[1])} headers"
                                                             for name, answer in answers.items()))
                self.assertEqual(answers["nginx"], answers["httpd"])
                self.assertEqual(answers["httpd"], (row.status, expected))
        print("\n".join(report), file=sys.stderr)

    def test_identity_known(self):
        bus = harness.Bus()
        self.check_table(start_hosts("known", bus), KNOWN_IDENTITY)

    def test_service_on_a_loopback_port(self):
        rows = [row for row in KNOWN_IDENTITY if row[0].name in ("no credentials", "Digest SHA-256", "Basic")]
        self.check_table(start_hosts("port", harness.Bus(), port=True), rows)

    def test_throttle_as_each_host_has_it_by_default(self):
        # Ten refused passwords from one address start its back-off at both:
        # then even the right password is refused unchecked.
        wrong = Row("Basic wrong password", 401, basic=(BASIC_USER, "wrong"))
        table = [(wrong, challenges(DEVICE_REALM))] * 10
        table.append((Row("Basic during the back-off", 401, basic=(BASIC_USER, BASIC_PASSWORD)),
                      challenges(DEVICE_REALM)))
        self.check_table(start_hosts("throttle", harness.Bus(), throttled=True), table)

    def test_identity_unknown(self):
        bus = harness.Bus(service_args=["--no-device"])
        hosts = start_hosts("unknown", bus)
        self.check_table(hosts, UNKNOWN_IDENTITY)
        # Once the service answers, both sign in without a restart.
        bus.start_service()
        for name, server in hosts.items():
            harness.wait_until(lambda: ask(server, "GET", "/protected/doc.txt")[0] == 401, 10,
                               f"{name} to sign in once the identity is known")


class CurlThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx = start_hosts("curl", harness.Bus())["nginx"]

    def test_digest(self):
        exchanges, body, _ = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}",
                                  self.nginx.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assertEqual(body, "protected document\n")
        offered = headers(exchanges[0]["received"], "WWW-Authenticate")
        self.assertEqual([c.split()[0] for c in offered], ["Digest", "Digest", "Basic"])
        sent = header(exchanges[1]["sent"], "Authorization")
        info = parameters(header(exchanges[1]["received"], "Authentication-Info") or "")
        self.assertEqual(info.get("rspauth"), expected_rspauth(sent, DIGEST_PASSWORD, DIGEST_USER))
        self.assertTrue(self.nginx.logged(f' {DIGEST_USER} "GET /protected/doc.txt HTTP/1.1" 200'))

    def test_many_requests_on_one_connection(self):
        urls = [self.nginx.url(f"/protected/doc.txt?{i}") for i in range(10)]
        exchanges, body, log = curl("--digest", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}", *urls)
        self.assertEqual(body, "protected document\n" * 10)
        self.assertEqual(log.count("* Connected to"), 1, "not one connection")
        answered = [e for e in exchanges if header(e["sent"], "Authorization")]
        self.assertTrue(all(e["status"] == 200 for e in answered), exchanges)

    def test_basic(self):
        exchanges, body, _ = curl("--basic", "-u", f"{BASIC_USER}:{BASIC_PASSWORD}",
                                  self.nginx.url("/protected/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [200])
        self.assertEqual(body, "protected document\n")
        self.assertTrue(self.nginx.logged(f' {BASIC_USER} "GET /protected/doc.txt HTTP/1.1" 200'))

    def test_client_cannot_speak_for_nginx(self):
        # The service's own locations are nginx's alone.
        self.assertEqual(ask(self.nginx, "GET", "/.http-auth/device")[0], 404)
        # Fields that nginx sets for the service are nginx's, not the
        # client's: a Digest answer made for another target stays one.
        offered = challenge_of(self.nginx, "/protected/doc.txt", "MD5")
        authorization = digest_header("MD5", DIGEST_USER, offered["realm"], DIGEST_PASSWORD, offered["nonce"], "GET",
                                      "/protected/other.txt")
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=10)
        connection.request("GET", "/protected/doc.txt", headers={
            "Authorization": authorization, "X-Original-URI": "/protected/other.txt", "X-Original-Method": "GET",
            "X-Real-IP": "192.0.2.1", "X-Http-Auth-Status": "200"})
        response = connection.getresponse()
        response.read()
        connection.close()
        self.assertEqual(response.status, 400)

    def test_web_service_realm(self):
        exchanges, body, _ = curl("--digest", "-u", f"{WS_USER}:{WS_PASSWORD}", self.nginx.url("/ws/doc.txt"))
        self.assertEqual([e["status"] for e in exchanges], [401, 200])
        self.assertEqual([parameters(c)["realm"] for c in headers(exchanges[0]["received"], "WWW-Authenticate")],
                         [WS_REALM, WS_REALM])
        self.assertEqual(body, "web-service document\n")


def raw(service, text, timeout=10):
    """What the service answers to text sent on its socket, once it closes."""
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(timeout)
        connection.connect(service.socket)
        connection.sendall(text.encode())
        answer = b""
        while chunk := connection.recv(4096):
            answer += chunk
    return answer.decode()


class ServiceOnItsOwn(unittest.TestCase):
    """http-auth-request spoken to without nginx: what it makes of requests
    that nginx configured as the README shows never sends."""

    @classmethod
    def setUpClass(cls):
        bus = harness.Bus()
        cls.tree = library_tree("service", bus)
        cls.bus = bus

    def start_service(self):
        service = nginx_host.AuthRequestService(self.tree, self.bus, name=f"service-{self.id().rsplit('.', 1)[1]}")
        service.start()
        return service

    def test_answers_to_what_nginx_does_not_send(self):
        service = self.start_service()
        basic = basic_header(BASIC_USER, BASIC_PASSWORD)
        accepted = raw(service, "GET /.http-auth/device HTTP/1.0\r\nX-Original-Method: GET\r\n"
                                f"X-Original-URI: /x\r\nAuthorization: {basic}\r\n\r\n")
        self.assertTrue(accepted.startswith("HTTP/1.1 200 OK\r\n"), accepted)
        self.assertIn(f"\r\nX-Http-Auth-User: {BASIC_USER}\r\n", accepted)
        for head, status in (("GET /.http-auth/device HTTP/1.0\r\nX-Original-Method: GET\r\n\r\n", 400),
                             ("GET /.http-auth/device HTTP/1.0\r\nX-Original-URI: /x\r\n\r\n", 400),
                             ("GET /.http-auth/other HTTP/1.0\r\nX-Original-Method: GET\r\nX-Original-URI: /x\r\n"
                              "\r\n", 404),
                             ("GET /.http-auth/device HTTP/1.0\r\nX-Original-URI: /a\r\nX-Original-URI: /b\r\n\r\n",
                              400),
                             ("not a request\r\n\r\n", 400),
                             ("GET /.http-auth/device HTTP/1.0\r\nAuthorization: " + "a" * 20000, 400)):
            with self.subTest(head[:60]):
                self.assertTrue(raw(service, head).startswith(f"HTTP/1.1 {status} "), head[:60])
        # A peer that sends nothing is let go.
        started = time.monotonic()
        self.assertEqual(raw(service, ""), "")
        self.assertLess(time.monotonic() - started, 8)
        # One line for the misconfiguration, not one per request.
        self.assertEqual(service.log.count("is nginx configured as the README shows?"), 1, service.log)

    def test_first_requests_at_once_meet_a_known_identity(self):
        # As the module learns the identity when its child starts: no
        # request that comes once the service listens gets 503 while the
        # device-information service answers.
        service = self.start_service()
        head = "GET /.http-auth/device HTTP/1.0\r\nX-Original-Method: GET\r\nX-Original-URI: /x\r\n\r\n"
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(raw(service, head).split("\r\n")[0]))
                   for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(answers, ["HTTP/1.1 401 Unauthorized"] * 16)

    def test_ends_on_sigterm_and_takes_its_socket_away(self):
        service = self.start_service()
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.process.wait(10), 0)
        self.assertFalse(os.path.exists(service.socket))

    def test_listens_on_loopback_only_and_refuses_bad_options(self):
        for address, code in (("0.0.0.0:1", 1), ("192.0.2.1:1", 1), ("127.0.0.1:0", 1), ("localhost", 1)):
            with self.subTest(address):
                result = subprocess.run([harness.setting("HTTP_AUTH_REQUEST"), "--listen", address], cwd=self.tree.dir,
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn("--listen takes", result.stderr)
        for options in (["--socket"], ["--socket", "s", "--listen", "127.0.0.1:1"], ["--socket", "s", "--threads", "0"],
                        ["--socket", "s", "--throttle", "10"], ["--socket", "s", "--throttle", "10/0"],
                        ["--socket", "s", "--throttle", "-1/60"], ["--socket", "s", "--bogus"]):
            with self.subTest(options):
                result = subprocess.run([harness.setting("HTTP_AUTH_REQUEST"), *options], cwd=self.tree.dir,
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)


if __name__ == "__main__":
    unittest.main()
