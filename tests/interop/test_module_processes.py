"""The module in an httpd of several child processes (prefork with 4
children, event with 3 processes): the children share the library's Digest
nonces, so clients whose every request takes a new connection, and so
another child, are served without a stale answer; a count or a user binding
holds at every child; children killed in the middle of the load, or a
graceful restart, leave every request answered."""

import http.client
import os
import random
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import parameters

USERS = [(f"user{i}", f"secret-{i}") for i in range(8)]
URI = "/protected/doc.txt"
CLIENTS = 8
REQUESTS = 200

work = bus = None


def setUpModule():
    global work, bus
    work = harness.Work()
    bus = harness.Bus()


def tearDownModule():
    harness.run_cleanups()


def start(name, mpm, processes):
    tree = harness.Work(os.path.join(work.dir, name))
    tree.library_files(policy="digest", qop="yes")
    for user, password in USERS:
        harness.set_digest_user(tree, bus, user, password)
    apache = harness.Apache(tree, "httpd", harness.module_config([("/protected", "Device")]), bus=bus,
                            processes=processes, mpm=mpm)
    apache.write_doc("protected/doc.txt", "protected document\n")
    apache.start()
    return apache


def digest_challenge(response):
    for value in response.msg.get_all("WWW-Authenticate") or []:
        if value.startswith("Digest "):
            return parameters(value)
    return None


class Client:
    """A Digest client that opens a new connection for every request and
    keeps its nonce, counting up, until the server answers 401."""

    def __init__(self, port, user, password):
        self.port = port
        self.user = user
        self.password = password
        self.nonce = None
        self.realm = None
        self.nc = 0
        self.cnonce = os.urandom(8).hex()
        self.stale = 0  # a stale=true 401 to a nonce that was in use
        self.refused = 0  # any other 401 to a nonce that was in use
        self.errors = 0  # connections that broke (a child killed)
        self.statuses = []

    def authorization(self, nonce=None, nc=None, user=None):
        nonce = nonce or self.nonce
        nc_text = f"{nc or self.nc:08x}"
        user = user or self.user
        answer = harness.digest_response(harness.ha1(user, self.realm, self.password), nonce, nc_text, self.cnonce,
                                         "auth", "GET", URI)
        return (f'Digest username="{user}", realm="{self.realm}", nonce="{nonce}", uri="{URI}", qop=auth, '
                f'nc={nc_text}, cnonce="{self.cnonce}", response="{answer}"')

    def send(self, authorization):
        """The answer's status and Digest challenge; None on a broken
        connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            headers = {"Connection": "close"}
            if authorization:
                headers["Authorization"] = authorization
            connection.request("GET", URI, headers=headers)
            response = connection.getresponse()
            response.read()
            return response.status, digest_challenge(response)
        except (OSError, http.client.HTTPException):
            return None
        finally:
            connection.close()

    def request(self):
        """One request, answered 200 after at most a few tries."""
        for _attempt in range(6):
            authorization = None
            if self.nonce is not None:
                self.nc += 1
                authorization = self.authorization()
            answer = self.send(authorization)
            if answer is None:
                self.errors += 1
                time.sleep(0.05)
                continue
            status, challenge = answer
            if status == 401 and challenge is not None:
                if self.nonce is not None:
                    if challenge.get("stale", "").lower() == "true":
                        self.stale += 1
                    else:
                        self.refused += 1
                self.nonce, self.realm, self.nc = challenge["nonce"], challenge["realm"], 0
                continue
            self.statuses.append(status)
            return status
        self.statuses.append(None)
        return None


def run_load(apache, during=None):
    """CLIENTS clients making REQUESTS requests each at once; during, when
    given, runs meanwhile in this thread, with the clients, and the clients
    go on (up to 5 times as many requests) until it has returned."""
    clients = [Client(apache.port, user, password) for user, password in USERS[:CLIENTS]]
    finished = threading.Event()

    def work(client):
        while len(client.statuses) < REQUESTS or (not finished.is_set() and len(client.statuses) < 5 * REQUESTS):
            client.request()

    threads = [threading.Thread(target=work, args=(c,)) for c in clients]
    for thread in threads:
        thread.start()
    if during:
        during(clients)
    finished.set()
    for thread in threads:
        thread.join(300)
    return clients


def answered(clients):
    return sum(len(c.statuses) for c in clients)


class ProcessModels(unittest.TestCase):
    def check_shared(self, apache):
        # The first requests on the store: every later one on a new
        # connection.
        clients = run_load(apache)
        for client in clients:
            self.assertEqual(client.statuses, [200] * REQUESTS, client.user)
            self.assertEqual((client.stale, client.refused, client.errors), (0, 0, 0), client.user)
        self.assertGreater(len(apache.served_by()), 1)
        self.assertNotIn("could not be shared", apache.error_log)

    def test_prefork_four_children(self):
        apache = start("prefork", "prefork", 4)
        self.check_shared(apache)

        # A connection kept open holds its prefork child, so the next
        # connection lands at another child.
        client = Client(apache.port, *USERS[0])
        self.assertEqual(client.request(), 200)
        held = http.client.HTTPConnection("127.0.0.1", apache.port, timeout=10)
        client.nc += 1
        held.request("GET", URI, headers={"Authorization": client.authorization()})
        first = held.getresponse()
        first.read()
        self.assertEqual(first.status, 200)
        replay = client.send(client.authorization())  # the same count, at another child
        self.assertEqual(replay[0], 401)
        other = client.send(client.authorization(nc=client.nc + 1, user=USERS[1][0]))
        self.assertEqual(other[0], 401)  # bound to the first user
        self.assertEqual(client.send(client.authorization(nc=client.nc + 2))[0], 200)
        held.close()
        apache.stop()

    def test_event_three_processes(self):
        apache = start("event", "event", 3)
        self.check_shared(apache)
        apache.stop()

    def test_children_killed_during_the_load(self):
        apache = start("kills", "prefork", 4)
        killed = []

        def kill_children(clients):
            chooser = random.Random(21)
            deadline = time.monotonic() + 60
            while len(killed) < 20 and time.monotonic() < deadline:
                time.sleep(0.03 + chooser.random() * 0.05)
                children = apache.children()
                if children:
                    victim = chooser.choice(children)
                    try:
                        os.kill(victim, signal.SIGKILL)
                        killed.append(victim)
                    except ProcessLookupError:
                        pass

        clients = run_load(apache, kill_children)
        self.assertEqual(len(killed), 20)
        for client in clients:
            self.assertGreaterEqual(len(client.statuses), REQUESTS, client.user)
            self.assertEqual(set(client.statuses), {200}, client.user)
            # A request whose child was killed may be refused once if the
            # child had used its count: never more than one per kill.
            self.assertLessEqual(client.refused, client.errors, client.user)
        self.assertIsNone(apache.process.poll())
        apache.stop()

    def test_graceful_restart_keeps_the_nonces(self):
        apache = start("graceful", "prefork", 4)
        before = set()

        def restart(clients):
            deadline = time.monotonic() + 30
            while answered(clients) < 2 * CLIENTS and time.monotonic() < deadline:
                time.sleep(0.01)
            before.update(apache.children())
            os.kill(apache.process.pid, signal.SIGUSR1)
            # Requests for a while at the new children.
            while not (set(apache.children()) - before) and time.monotonic() < deadline:
                time.sleep(0.01)
            while answered(clients) < REQUESTS * CLIENTS // 2 and time.monotonic() < deadline:
                time.sleep(0.01)

        clients = run_load(apache, restart)
        for client in clients:
            self.assertGreaterEqual(len(client.statuses), REQUESTS, client.user)
            self.assertEqual(set(client.statuses), {200}, client.user)
            self.assertEqual((client.stale, client.refused), (0, 0), client.user)
        self.assertIn("Graceful restart requested", apache.error_log)
        self.assertTrue(apache.served_by() - {str(pid) for pid in before})
        apache.stop()

    def test_curl_new_connection_per_request(self):
        apache = start("curl", "prefork", 4)
        processes = []
        for user, password in USERS[:CLIENTS]:
            config = os.path.join(apache.dir, f"{user}.curl")
            with open(config, "w") as out:
                for _ in range(REQUESTS):
                    out.write(f'url = "{apache.url(URI)}"\noutput = "/dev/null"\n')
            processes.append(subprocess.Popen(
                [harness.setting("CURL"), "--silent", "--digest", "--user", f"{user}:{password}",
                 "--header", "Connection: close", "--write-out", "%{http_code}\\n",
                 "--config", config], stdout=subprocess.PIPE, text=True))
        for process in processes:
            output, _ = process.communicate(timeout=240)
            self.assertEqual(output.split(), ["200"] * REQUESTS)
        self.assertGreater(len(apache.served_by()), 1)
        apache.stop()


if __name__ == "__main__":
    unittest.main()
