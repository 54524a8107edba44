"""The library's client side through Apache httpd as a forward proxy that
asks for Digest proxy authentication (mod_proxy with mod_auth_digest)."""

import subprocess
import unittest

import harness
from harness import parameters

REALM = "interop proxy"
USER, PASSWORD = "dave", "dave-secret"

work = bus = apache = None

MODULES = [
    ("proxy_module", "mod_proxy.so"),
    ("proxy_http_module", "mod_proxy_http.so"),
    ("authn_core_module", "mod_authn_core.so"),
    ("authn_file_module", "mod_authn_file.so"),
    ("auth_digest_module", "mod_auth_digest.so"),
]


def setUpModule():
    global work, bus, apache
    work = harness.Work()
    bus = harness.Bus()
    # The first port is the proxy, the second the origin server behind it.
    body = f"""
<VirtualHost 127.0.0.1:{{port}}>
  ProxyRequests On
  <Proxy "*">
    AuthType Digest
    AuthName "{REALM}"
    AuthDigestProvider file
    AuthUserFile "{{dir}}/htdigest-proxy"
    AuthDigestQop auth
    Require valid-user
  </Proxy>
</VirtualHost>
<VirtualHost 127.0.0.1:{{ports[0]}}>
  DocumentRoot "{{dir}}/origin"
  <Directory "{{dir}}/origin">
    Require all granted
  </Directory>
</VirtualHost>
"""
    apache = harness.Apache(work, "httpd", body, modules=MODULES, bus=bus, extra_ports=1)
    harness.htdigest_user(f"{apache.dir}/htdigest-proxy", REALM, USER, PASSWORD)
    apache.write_doc("../origin/origin.txt", "origin document\n")
    apache.start()


def tearDownModule():
    harness.run_cleanups()


def client_peer(password, count):
    target = apache.url("/origin.txt", port=apache.ports[0])
    result = subprocess.run(
        [harness.setting("CLIENT_PEER"), "--proxy", "--port", str(apache.port), "--target", target, "--user", USER,
         "--password", password, "--count", str(count)],
        capture_output=True, text=True, timeout=60, env=bus.environment())
    if result.returncode != 0:
        raise AssertionError(f"client_peer failed ({result.returncode}): {result.stderr}")
    return target, [line.split("\t") for line in result.stdout.splitlines()]


class ClientThroughDigestProxy(unittest.TestCase):
    def test_proxy_challenge_is_answered_and_the_request_reaches_the_origin(self):
        target, exchanges = client_peer(PASSWORD, 3)
        self.assertEqual([int(e[0]) for e in exchanges], [407, 200, 200, 200])
        sent = []
        for exchange in exchanges[1:]:
            self.assertTrue(exchange[1].startswith("Proxy-Authorization: Digest "), exchange[1])
            sent.append(parameters(exchange[1]))
            self.assertEqual(exchange[3], "origin document")
        self.assertEqual({(s["realm"], s["username"], s["uri"]) for s in sent}, {(REALM, USER, target)})
        self.assertEqual([s["nc"] for s in sent], ["00000001", "00000002", "00000003"])
        self.assertEqual(apache.logged(f'{apache.ports[0]} - "GET /origin.txt HTTP/1.1" 200', 3), 3)
        self.assertEqual(apache.logged(f'{apache.port} {USER} "GET {target} HTTP/1.1" 200', 3), 3)

    def test_wrong_proxy_password_is_refused(self):
        def origin_requests():
            return apache.access_log.count(f'{apache.ports[0]} - "GET /origin.txt')

        before = origin_requests()
        target, exchanges = client_peer("wrong", 1)
        self.assertEqual([int(e[0]) for e in exchanges], [407, 407])
        # The proxy logs the refusal once it is sent; the origin would have
        # logged its answer before that.
        self.assertEqual(apache.logged(f'{apache.port} {USER} "GET {target} HTTP/1.1" 407'), 1)
        self.assertEqual(origin_requests(), before)


if __name__ == "__main__":
    unittest.main()
