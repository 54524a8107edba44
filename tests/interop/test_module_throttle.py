"""The module's throttle of refused credentials, in Debian's Apache httpd:
in one child process, and shared by the 4 children of prefork.

Each test speaks from its own loopback address (127.0.0.x), since the
throttle counts per client address."""

import base64
import http.client
import os
import signal
import time
import unittest

import harness
from harness import DEVICE_REALM, parameters

USER, PASSWORD = "alice", "alice-secret"
BASIC_USER, BASIC_PASSWORD = "bob", "bob-secret"
# The back-off is counted in whole seconds of the monotonic clock: one of n
# seconds lasts more than n - 1.
REFUSALS, WINDOW, FIRST_BACKOFF, MAX_BACKOFF = 3, 60, 3, 4

CHILDREN = 4

work = bus = apache = prefork = None


def setUpModule():
    global work, bus, apache, prefork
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
    # Which child answered which client, and how.
    prefork = harness.Apache(work, "httpd-prefork", config + 'CustomLog "{dir}/logs/clients.log" "%a %P %>s"\n',
                             bus=bus, processes=CHILDREN, mpm="prefork")
    prefork.write_doc("protected/doc.txt", "document\n")
    prefork.start()


def tearDownModule():
    harness.run_cleanups()


def get(source, authorization=None, path="/protected/doc.txt", server=None, close=False):
    """(status, headers as a list of pairs) of one GET from source."""
    server = server or apache
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10, source_address=(source, 0))
    headers = {"Authorization": authorization} if authorization else {}
    if close:
        headers["Connection"] = "close"
    try:
        connection.request("GET", path, headers=headers)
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


def fresh_nonce(source, server=None):
    status, pairs = get(source, server=server)
    assert status == 401, status
    return digest_challenge(pairs)["nonce"]


def digest_answer(nonce, password, nc="00000001", uri="/protected/doc.txt", cnonce="c0ffee"):
    response = harness.digest_response(harness.ha1(USER, DEVICE_REALM, password), nonce, nc, cnonce, "auth", "GET",
                                       uri)
    return (f'Digest username="{USER}", realm="{DEVICE_REALM}", nonce="{nonce}", uri="{uri}", qop=auth, '
            f'nc={nc}, cnonce="{cnonce}", response="{response}"')


def trip_line(source, seconds):
    return f"Credentials from {source} refused too often; they get 401 unchecked for {seconds} s"


def wait_for_log(text, count, timeout=10, server=None):
    server = server or apache
    deadline = time.monotonic() + timeout
    while server.error_log.count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return server.error_log.count(text)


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


def answers_to(source, count, timeout=10):
    """The (child pid, status) of the first count requests from source that
    the prefork server logged; httpd logs a request after its answer."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(os.path.join(prefork.dir, "logs", "clients.log")) as log:
                lines = [line.split() for line in log]
        except OSError:
            lines = []
        answers = [(pid, int(status)) for address, pid, status in lines if address == source]
        if len(answers) >= count or time.monotonic() > deadline:
            return answers[:count]
        time.sleep(0.05)


def shared_mappings(pid):
    """The shared memory mappings of a process, as the kernel lists them."""
    with open(f"/proc/{pid}/maps") as maps:
        return sum(1 for line in maps if " rw-s " in line)


def wait_for_children(count, old=(), timeout=20):
    """The prefork children once there are count of them and none of old."""
    deadline = time.monotonic() + timeout
    while True:
        children = set(prefork.children())
        if (len(children) >= count and not children & set(old)) or time.monotonic() > deadline:
            return children
        time.sleep(0.05)


def held_get(source, authorization):
    """One GET from source on a connection left open, which holds its
    prefork child until it is closed; (connection, status)."""
    connection = http.client.HTTPConnection("127.0.0.1", prefork.port, timeout=10, source_address=(source, 0))
    connection.request("GET", "/protected/doc.txt", headers={"Authorization": authorization})
    response = connection.getresponse()
    response.read()
    return connection, response.status


def prefork_nonce():
    # From an address of its own, so that only credentialed requests are
    # logged for the others.
    return fresh_nonce("127.0.0.60", server=prefork)


def trip_across_children(test, source):
    """REFUSALS refusals of source spread over the children, the last one
    tripping the throttle."""
    # The first refusal's connection stays open, so that its child
    # cannot take the next ones, each on a connection that it closes.
    held, status = held_get(source, digest_answer(prefork_nonce(), "wrong"))
    try:
        test.assertEqual(status, 401)
        for _ in range(REFUSALS - 2):
            test.assertEqual(get(source, digest_answer(prefork_nonce(), "wrong"), server=prefork, close=True)[0],
                             401)
        test.assertEqual(len(answers_to(source, REFUSALS - 1)), REFUSALS - 1)
        test.assertNotIn(trip_line(source, FIRST_BACKOFF), prefork.error_log)
        test.assertEqual(get(source, digest_answer(prefork_nonce(), "wrong"), server=prefork, close=True)[0], 401)
    finally:
        held.close()
    test.assertEqual(wait_for_log(trip_line(source, FIRST_BACKOFF), 1, server=prefork), 1)
    answers = answers_to(source, REFUSALS)
    test.assertEqual([status for _pid, status in answers], [401] * REFUSALS)
    test.assertGreater(len({pid for pid, _status in answers}), 1, "the refusals reached several children")


class SharedByChildren(unittest.TestCase):
    """prefork hands each connection to one of its idle children; the
    refusals and the back-off of an address count at every child alike."""

    def test_refusals_add_up_over_the_children_and_the_backoff_holds_at_each(self):
        source = "127.0.0.61"
        children = {str(pid) for pid in wait_for_children(CHILDREN)}
        self.assertEqual(len(children), CHILDREN)
        started = time.monotonic()
        trip_across_children(self, source)

        # Right credentials, unchecked, at each child: with every earlier
        # connection held open, each new one reaches another child.
        good = digest_answer(prefork_nonce(), PASSWORD)
        connections = []
        try:
            for _ in range(CHILDREN):
                connection, status = held_get(source, good)
                connections.append(connection)
                self.assertEqual(status, 401)
        finally:
            for connection in connections:
                connection.close()
        self.assertLess(time.monotonic() - started, FIRST_BACKOFF - 1, "all within the back-off")
        held = answers_to(source, REFUSALS + CHILDREN)[REFUSALS:]
        self.assertEqual({pid for pid, _status in held}, children)
        self.assertEqual(prefork.error_log.count(trip_line(source, FIRST_BACKOFF)), 1, "one line per trip")

        # Another address gets in meanwhile.
        other = "127.0.0.62"
        self.assertEqual(get(other, digest_answer(fresh_nonce(other, server=prefork), PASSWORD), server=prefork,
                             close=True)[0], 200)


class SharedTableOverRestarts(unittest.TestCase):
    def test_graceful_restart_makes_a_new_table_and_keeps_no_old_one(self):
        parent = prefork.process.pid
        before = shared_mappings(parent)
        old = set(prefork.children())
        os.kill(parent, signal.SIGUSR1)
        # prefork starts the new generation with one child and adds more
        # each second; two will do.
        self.assertFalse(wait_for_children(2, old) & old, "a new generation of children")
        self.assertEqual(shared_mappings(parent), before, "the old table was given back")
        self.assertNotIn("could not be shared", prefork.error_log)
        trip_across_children(self, "127.0.0.71")

if __name__ == "__main__":
    unittest.main()
