"""The module as the library's host: files that change under a running
httpd, a library that fails to start or to reload, and the process model."""

import base64
import http.client
import os
import shutil
import time
import unittest

import requests
from requests.auth import HTTPBasicAuth, HTTPDigestAuth

import harness
from harness import DEVICE_REALM, parameters

DIGEST_USER = "alice"
BASIC_USER = "bob"

work = bus = None


def setUpModule():
    global work, bus
    work = harness.Work()
    bus = harness.Bus()


def tearDownModule():
    harness.run_cleanups()


def get(apache, auth):
    return requests.get(apache.url("/protected/doc.txt"), auth=auth, timeout=10)


def sandbox(name, policy="basic_digest"):
    """A library tree of its own, for an httpd whose working folder it is."""
    tree = harness.Work(os.path.join(work.dir, name))
    tree.library_files(policy=policy, qop="yes")
    harness.add_basic_user(tree, BASIC_USER, "basic-1")
    harness.set_digest_user(tree, bus, DIGEST_USER, "digest-1")
    return tree


def start(tree, processes=1, extra=""):
    apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device")]) + extra, bus=bus,
                            processes=processes)
    apache.write_doc("protected/doc.txt", "protected document\n")
    apache.start()
    return apache


class ChangedFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = sandbox("changes")
        cls.apache = start(cls.tree)

    def test_digest_password_change_reaches_the_running_server(self):
        self.assertEqual(get(self.apache, HTTPDigestAuth(DIGEST_USER, "digest-1")).status_code, 200)
        harness.set_digest_user(self.tree, bus, DIGEST_USER, "digest-2")
        self.assertEqual(get(self.apache, HTTPDigestAuth(DIGEST_USER, "digest-1")).status_code, 401)
        self.assertEqual(get(self.apache, HTTPDigestAuth(DIGEST_USER, "digest-2")).status_code, 200)
        harness.change_digest_users(self.tree, bus, "remove", DIGEST_USER)
        self.assertEqual(get(self.apache, HTTPDigestAuth(DIGEST_USER, "digest-2")).status_code, 401)
        harness.set_digest_user(self.tree, bus, DIGEST_USER, "digest-1")

    def test_basic_password_change_reaches_the_running_server(self):
        self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-1")).status_code, 200)
        harness.add_basic_user(self.tree, BASIC_USER, "basic-2")
        self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-1")).status_code, 401)
        self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-2")).status_code, 200)
        harness.add_basic_user(self.tree, BASIC_USER, "basic-1")

    def test_policy_change_reaches_the_running_server(self):
        def offered():
            response = get(self.apache, None)
            self.assertEqual(response.status_code, 401)
            return sorted(c.split()[0] for c in response.raw.headers.getlist("WWW-Authenticate"))

        self.assertEqual(offered(), ["Basic", "Digest"])
        self.tree.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\nQOP=yes\n")
        self.assertEqual(offered(), ["Digest"])
        self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-1")).status_code, 401)
        self.tree.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n")
        self.assertEqual(offered(), ["Basic", "Digest"])

    def test_one_child_draws_no_warning(self):
        self.assertNotIn("child processes may serve requests", self.apache.error_log)


def same_tick(path):
    """Both timestamps set to one fixed second: two writes within one tick of
    a coarse file-system clock."""
    os.utime(path, ns=(1_700_000_000 * 10**9, 1_700_000_000 * 10**9))


class ChangesWithinOneTick(unittest.TestCase):
    """Each change, made in place with the size and the timestamps of the one
    before, is seen by the very next request."""

    @classmethod
    def setUpClass(cls):
        cls.tree = sandbox("ticks")
        # Each old password and each Basic request under the Digest policy is
        # a refusal: the throttle is off, so that every request is decided.
        cls.apache = start(cls.tree, extra="HttpAuthThrottle 0 60\n")

    def test_basic_password_rewritten_in_place(self):
        path = self.tree.path("/etc/apache2/basic_auth_passwd")
        harness.add_basic_user(self.tree, BASIC_USER, "basic-1")
        first = open(path).read()
        harness.add_basic_user(self.tree, BASIC_USER, "basic-2")
        second = open(path).read()
        self.assertEqual(len(first), len(second))
        for _ in range(3):
            for text, good, bad in ((first, "basic-1", "basic-2"), (second, "basic-2", "basic-1")):
                with open(path, "r+") as out:
                    out.write(text)
                same_tick(path)
                self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, good)).status_code, 200)
                self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, bad)).status_code, 401)
        harness.add_basic_user(self.tree, BASIC_USER, "basic-1")

    def test_digest_password_replaced_by_rename(self):
        for round_ in range(3):
            for password in ("digest-a", "digest-b"):
                harness.set_digest_user(self.tree, bus, DIGEST_USER, password)
                same_tick(self.tree.path("/etc/apache2/digest_auth_passwd"))
                self.assertEqual(get(self.apache, HTTPDigestAuth(DIGEST_USER, password)).status_code, 200,
                                 f"round {round_}")
        harness.set_digest_user(self.tree, bus, DIGEST_USER, "digest-1")

    def test_policy_rewritten_in_place(self):
        path = self.tree.path("/etc/conf.d/http_auth")
        # Same length: "digest      " is padded to the length of "basic_digest".
        for _ in range(3):
            for policy, basic in (("digest      ", 401), ("basic_digest", 200)):
                with open(path, "r+") as out:
                    out.write(f"AUTHENTICATION_POLICY={policy}\nQOP=yes\n")
                same_tick(path)
                self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-1")).status_code, basic, policy)

    def test_oidc_line_rewritten_in_place(self):
        path = self.tree.path("/run/apache2/parameters.conf")
        for _ in range(3):
            for line, status in (("Define OIDC_AUTH_ENABLED yes", 401), ("Define OIDC_AUTH_ENABLED no!", 200)):
                with open(path, "w") as out:
                    out.write(line + "\n")
                same_tick(path)
                self.assertEqual(get(self.apache, HTTPBasicAuth(BASIC_USER, "basic-1")).status_code, status, line)


class MixedSchemes(unittest.TestCase):
    def test_basic_header_holding_a_digest_answer_is_not_passed_on(self):
        # With Digest alone enabled the library judges such a header by its
        # Digest part, while the header names another user as Basic; the
        # module must never pass it on and then name the wrong user.
        tree = sandbox("digest-only", policy="digest")
        apache = start(tree)
        connection = http.client.HTTPConnection("127.0.0.1", apache.port, timeout=10)
        connection.request("GET", "/protected/doc.txt")
        challenge = connection.getresponse()
        challenge.read()
        nonce = parameters(challenge.getheader("WWW-Authenticate"))["nonce"]
        uri = "/protected/doc.txt"
        response = harness.digest_response(harness.ha1(DIGEST_USER, DEVICE_REALM, "digest-1"), nonce, "00000001",
                                           "c0ffee", "auth", "GET", uri)
        digest = (f'Digest username="{DIGEST_USER}", realm="{DEVICE_REALM}", nonce="{nonce}", uri="{uri}", '
                  f'qop=auth, nc=00000001, cnonce="c0ffee", response="{response}"')
        statuses = []
        for authorization in (f"Basic {base64.b64encode(b'mallory:x').decode()} {digest}", digest):
            connection.request("GET", uri, headers={"Authorization": authorization})
            answer = connection.getresponse()
            answer.read()
            statuses.append(answer.status)
        connection.close()
        self.assertEqual(statuses, [401, 200])
        # Lines are written in order: once the second request's line is
        # there, so is the first one's.
        self.assertTrue(apache.logged(f' {DIGEST_USER} "GET {uri} HTTP/1.1" 200'))
        self.assertNotIn("mallory", apache.access_log)
        apache.stop()


class FileProblems(unittest.TestCase):
    """A password file that cannot be read fails its own scheme's requests
    with 500 and nothing else; the server recovers once the file is back."""

    def check_isolated(self, tree, apache, moved, failing, working):
        path = tree.path(moved)
        self.assertEqual(get(apache, failing).status_code, 200)
        shutil.move(path, path + ".away")
        for _ in range(5):
            self.assertEqual(get(apache, failing).status_code, 500)
            self.assertEqual(get(apache, working).status_code, 200)
            challenge = get(apache, None)
            self.assertEqual(challenge.status_code, 401)
            self.assertEqual(sorted(c.split()[0] for c in challenge.raw.headers.getlist("WWW-Authenticate")),
                             ["Basic", "Digest"])
        shutil.move(path + ".away", path)
        self.assertEqual(get(apache, failing).status_code, 200)
        self.assertEqual(get(apache, working).status_code, 200)

    def test_missing_basic_file_fails_basic_requests_only(self):
        tree = sandbox("basic-missing")
        apache = start(tree)
        self.check_isolated(tree, apache, "/etc/apache2/basic_auth_passwd", HTTPBasicAuth(BASIC_USER, "basic-1"),
                            HTTPDigestAuth(DIGEST_USER, "digest-1"))
        path = os.path.join(tree.root, "etc/apache2/basic_auth_passwd")  # as the library names it
        log = apache.error_log
        self.assertEqual(log.count(f"{path} cannot be read; Basic requests fail until it can"), 1, log)
        self.assertEqual(log.count(f"{path} read again; Basic requests are served"), 1, log)
        self.assertNotIn("could not be restarted", log)
        apache.stop()

    def test_missing_digest_file_fails_digest_requests_only(self):
        tree = sandbox("digest-missing")
        apache = start(tree)
        self.check_isolated(tree, apache, "/etc/apache2/digest_auth_passwd", HTTPDigestAuth(DIGEST_USER, "digest-1"),
                            HTTPBasicAuth(BASIC_USER, "basic-1"))
        path = os.path.join(tree.root, "etc/apache2/digest_auth_passwd")  # as the library names it
        log = apache.error_log
        self.assertEqual(log.count(f"{path} cannot be read; Digest requests fail until it can"), 1, log)
        self.assertEqual(log.count(f"{path} read again; Digest requests are served"), 1, log)
        apache.stop()


class IdentityUnknown(unittest.TestCase):
    """httpd started before the device-information service: challenges are
    answered with 503 and Retry-After, quickly, until the service answers;
    then Digest sign-ins work without a restart."""

    def timed_get(self, apache, auth):
        start = time.monotonic()
        response = get(apache, auth)
        return response, time.monotonic() - start

    def start_without_identity(self, name, service_args):
        tree = sandbox(name)
        late_bus = harness.Bus(service_args=service_args)
        apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device")]), bus=late_bus)
        apache.write_doc("protected/doc.txt", "protected document\n")
        apache.start()
        return tree, late_bus, apache

    def expect_unavailable(self, apache):
        for auth in (None, HTTPDigestAuth(DIGEST_USER, "digest-1")):
            response, took = self.timed_get(apache, auth)
            self.assertEqual(response.status_code, 503)
            self.assertEqual(response.headers.get("Retry-After"), "3")
            self.assertLess(took, 3.5, "no request waits for the service longer than one query")
        # Basic needs no realm to check a password.
        response, took = self.timed_get(apache, HTTPBasicAuth(BASIC_USER, "basic-1"))
        self.assertEqual(response.status_code, 200)
        self.assertLess(took, 3.5)

    def test_service_that_starts_after_httpd(self):
        _tree, late_bus, apache = self.start_without_identity("late-service", ["--no-device"])
        for _ in range(3):
            self.expect_unavailable(apache)
        late_bus.start_service()
        appeared = time.monotonic()
        while get(apache, HTTPDigestAuth(DIGEST_USER, "digest-1")).status_code != 200:
            self.assertLess(time.monotonic() - appeared, 5, "Digest sign-ins work within 5 s of the service")
            time.sleep(0.2)
        self.assertEqual(get(apache, None).status_code, 401)
        log = apache.error_log
        self.assertEqual(log.count("the device identity is not known yet"), 1, log)
        self.assertIn(f"Device identity known: brand {harness.BRAND}, serial number {harness.SERIAL}", log)
        apache.stop()

    def test_service_that_hangs(self):
        _tree, _bus, apache = self.start_without_identity("hung-service", ["--hang"])
        self.expect_unavailable(apache)
        self.assertEqual(apache.error_log.count("the device identity is not known yet"), 1)
        apache.stop()


class MissingParametersFile(unittest.TestCase):
    """The web server's parameters file missing is said once per episode by
    all the children together, not once by each child that meets it."""

    def test_said_once_by_all_children(self):
        tree = sandbox("no-parameters")
        path = tree.path("/run/apache2/parameters.conf")
        os.remove(path)
        # prefork: each child takes connections of its own.
        apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device")]), bus=bus,
                                processes=3, mpm="prefork")
        apache.write_doc("protected/doc.txt", "protected document\n")
        apache.start()
        auth = HTTPBasicAuth(BASIC_USER, "basic-1")

        def requests_on_every_child():
            deadline = time.monotonic() + 10
            before = len(apache.access_log.splitlines())
            while True:
                # A new connection each time: the children take turns.
                self.assertEqual(requests.get(apache.url("/protected/doc.txt"), auth=auth, timeout=10,
                                              headers={"Connection": "close"}).status_code, 200)
                with open(os.path.join(apache.dir, "logs", "pid.log")) as log:
                    pids = log.read().split()[before:]
                if len(set(pids)) >= 2 or time.monotonic() > deadline:
                    self.assertGreaterEqual(len(set(pids)), 2, "requests served by two children at least")
                    return
        requests_on_every_child()
        missing = "checking oidc_enabled FAILED"
        self.assertEqual(apache.error_log.count(missing), 1, apache.error_log)
        with open(path, "w") as out:
            out.write("Define HTTPS_ENABLED yes\n")
        requests_on_every_child()
        self.assertEqual(apache.error_log.count("as stream again."), 1, apache.error_log)
        os.remove(path)
        requests_on_every_child()
        self.assertEqual(apache.error_log.count(missing), 2, apache.error_log)
        apache.stop()


class Start(unittest.TestCase):
    def test_httpd_refuses_to_start_when_the_library_does_not(self):
        tree = sandbox("no-policy", policy="nonsense")
        apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device")]), bus=bus)
        # httpd stops on its own (start() waits for that) after the child's
        # fatal exit.
        apache.start(expect_failure=True)
        log = apache.error_log
        self.assertIn("http_auth: the authentication library did not start: Fatal error.", log)
        self.assertIn("Apache is exiting", log)
        # HttpAuthEchoSyslog puts the library's own reason next to it.
        self.assertIn("Fatal error while initializing http_auth lib. Configuration error.", log)

    def test_more_than_one_child_shares_the_nonces(self):
        tree = sandbox("two-children")
        apache = start(tree, processes=2)
        self.assertEqual(get(apache, HTTPDigestAuth(DIGEST_USER, "digest-1")).status_code, 200)
        self.assertNotIn("child processes may serve requests", apache.error_log)
        self.assertNotIn("could not be shared", apache.error_log)
        self.assertNotIn("could not be kept loaded", apache.error_log)
        apache.stop()

if __name__ == "__main__":
    unittest.main()
