"""A real browser against the module in an httpd of several child processes
(prefork with 4 children, event with 3 processes), which share the
library's Digest nonces.

One browser per run (BROWSER_NAME), 8 contexts of it at once, each signed in
as a user of its own, each making 200 fetch() calls to a protected URL, two
at a time. httpd closes every connection after its answer, so each request
takes a new connection and lands at whichever child accepts it. The
server's own log (the browser tests' format, with the child's process id)
tells what each child saw: every context meets one challenge, at its
sign-in, and then keeps its nonce at every child with no stale answer; a
count one child accepted is refused at another, and so is the nonce for
another user. Then the same load while children are killed, and across a
graceful restart.
"""

import http.client
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

import harness  # noqa: E402
from browser_harness import Driver, LOG_CONFIG, auth_log, exchanges_since, require_driver  # noqa: E402
from harness import parameters  # noqa: E402

BROWSER = harness.setting("BROWSER_NAME")
CLIENTS = 8
REQUESTS = 200
# Fetches each context has under way at once: their counts reach the
# children out of order.
PARALLEL = 2
USERS = [(f"user{i}", f"secret-{i}") for i in range(CLIENTS)]
SIGN_IN = "/protected/index.html"
DATA = "/protected/data.txt"
# Sent at 1 KiB/s, in pieces a fifth of a second apart: a child spends
# that long in the middle of the answer. One request in SLOW_SHARE goes
# there in the loads with kills and restarts.
SLOW = "/protected/slow/data.txt"
SLOW_SHARE = 64
# With fewer than a hundred nonces in use a nonce lives this long (seconds).
LIFETIME = 120
# A fetch that gets no answer in this time counts as a hung child.
FETCH_TIMEOUT_MS = 15000
KILLS = 8

work = bus = driver = None


def setUpModule():
    global work, bus, driver
    require_driver()
    work = harness.Work()
    work.library_files(policy="digest", qop="yes")
    bus = harness.Bus()
    for user, password in USERS:
        harness.set_digest_user(work, bus, user, password)
    driver = Driver(work, BROWSER)


def tearDownModule():
    harness.run_cleanups()


def observe(text):
    """What the browser and the children did: in the test output and in
    the work folder."""
    print(f"[{BROWSER}] {text}", file=sys.stderr)
    with open(os.path.join(work.dir, f"observations-{BROWSER}.txt"), "a") as out:
        out.write(text + "\n")


def uptime():
    """The library's clock: seconds since boot, rounded up."""
    now = time.clock_gettime(time.CLOCK_BOOTTIME)
    return int(now) + (1 if now != int(now) else 0)


def start_apache(name, mpm, processes):
    # No keep-alive: every request on a new connection, at any child. The
    # refusals these tests provoke on purpose, all from one address, would
    # otherwise trip the module's throttle at a child.
    body = harness.module_config([("/protected", "Device")]) + LOG_CONFIG + "KeepAlive Off\nHttpAuthThrottle 0 60\n"
    body += "<Location /protected/slow>\n  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit 1\n</Location>\n"
    server = harness.Apache(work, name, body, bus=bus, processes=processes, mpm=mpm,
                            modules=[("ratelimit_module", "mod_ratelimit.so"), ("env_module", "mod_env.so")])
    server.write_doc("protected/index.html", "<!DOCTYPE html><title>Signed in</title><p>device page</p>\n")
    server.write_doc("protected/data.txt", "device data\n")
    # Two pieces of the rate (204 bytes each).
    server.write_doc("protected/slow/data.txt", "slow device data\n" * 18)
    server.start()
    return server


def client_of(exchange):
    """The context a logged request came from (?client=I in its path)."""
    query = exchange.path.partition("?")[2]
    fields = dict(part.partition("=")[::2] for part in query.split("&") if part)
    return int(fields["client"]) if "client" in fields else None


class Run:
    """One load: what the browser tells of each request, and what the
    server logged, per context."""

    def __init__(self, server, signed_in, clients, log):
        self.server = server
        self.signed_in = signed_in
        self.clients = clients
        self.log = log
        self.by_client = [[e for e in log if client_of(e) == i] for i in range(CLIENTS)]
        # Every try that did not end in a whole answer, by the error's name.
        self.broken = [t for c in clients for tries in c["requests"] for t in tries if not isinstance(t, int)]
        # What the browser said of them.
        self.failed = [f for c in clients for f in c["failed"]]
        # The fetches the browser tried and httpd did not log: a child
        # killed before it had finished with the request. A stale answer is
        # logged, and the browser's own try after it.
        tries = sum(len(tries) for c in clients for tries in c["requests"])
        fetches = [e for e in log if not e.path.startswith(SIGN_IN)]
        self.unlogged = tries - sum(e.status == 200 for e in fetches)


def load(server, during=None, urls=(DATA,)):
    """8 contexts sign in at once and make REQUESTS fetches each, to urls in
    turn (each context starting elsewhere in them); during, when given, runs
    meanwhile, with a function that tells how many of the CLIENTS * REQUESTS
    have finished."""
    mark = len(auth_log(server))
    signed_in = driver.call("clients", users=[{"user": u, "password": p} for u, p in USERS],
                            url=server.url(SIGN_IN))["clients"]
    started = time.monotonic()
    # Each kill may break a request again when it is tried again: one try
    # more than there are kills.
    driver.call("load", urls=[server.url(u) for u in urls], offset=max(1, len(urls) // CLIENTS), requests=REQUESTS,
                parallel=PARALLEL, tries=KILLS + 1, timeout=FETCH_TIMEOUT_MS)
    if during:
        during(lambda: sum(driver.call("progress")["done"]))
    clients = driver.call("finish", limit=200000)["clients"]
    observe(f"{server.mpm} with {server.processes} processes: {CLIENTS} x {REQUESTS} fetches in "
            f"{time.monotonic() - started:.1f} s")
    # httpd logs a request after its answer: wait for the last lines, or
    # until no more come.
    expected = 2 * CLIENTS + sum(len(tries) for c in clients for tries in c["requests"])
    count, still = -1, time.monotonic()
    while True:
        log = [e for e in auth_log(server)[mark:] if e.path.startswith("/protected/")]
        if len(log) != count:
            count, still = len(log), time.monotonic()
        if count >= expected or time.monotonic() - still > 1:
            break
        time.sleep(0.05)
    return Run(server, signed_in, clients, log)


def serving(pid, document):
    """Whether the process has the document open: it is sending it."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == document for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:  # ended meanwhile
        return False


def kill_one_sending(server, path):
    """Kills a child in the middle of sending path, if one is: each child is
    stopped in turn, and killed if it has the file open. Returns its id."""
    document = os.path.join(server.dir, "htdocs", path.lstrip("/"))
    for pid in server.children():
        try:
            os.kill(pid, signal.SIGSTOP)
        except ProcessLookupError:
            continue
        if serving(pid, document):
            os.kill(pid, signal.SIGKILL)
            return pid
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    return None


def burst(server, path, authorizations):
    """The requests at once, each on a connection of its own: the status
    and challenge parameters of each answer, and the children that
    answered."""
    mark = len(auth_log(server))
    answers = [None] * len(authorizations)

    def send(index):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        try:
            connection.request("GET", path, headers={"Authorization": authorizations[index]})
            response = connection.getresponse()
            response.read()
            answers[index] = (response.status, parameters(response.getheader("WWW-Authenticate") or ""))
        finally:
            connection.close()

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(authorizations))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    logged = exchanges_since(server, mark, path, len(authorizations))
    return answers, {e.pid for e in logged}


def authorization(user, password, realm, nonce, nc, cnonce, uri):
    response = harness.digest_response(harness.ha1(user, realm, password), nonce, f"{nc:08x}", cnonce, "auth", "GET",
                                       uri)
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", qop=auth, nc={nc:08x}, '
            f'cnonce="{cnonce}", response="{response}"')


class BrowserAgainstProcesses(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"[{BROWSER}] {self.id().rsplit('.', 1)[1]}: {time.monotonic() - self.started:.1f} s", file=sys.stderr)

    def check_load(self, run, kills=0, in_flight=1):
        """Every request ended 200 and each context asked for its password
        once, met one challenge, at its sign-in, and used every count of its
        nonce once, at whichever child; most contexts had their nonce
        accepted at a child other than the one that issued it.

        Each of the kills, of a child in the middle of an answer, cost at
        least that answer's log line and at most in_flight of them. It may
        have made a nonce stale, which the browser answers itself; and a
        request the killed child had taken the count of, before it could
        answer, is refused when the browser sends it again with the same
        count; the browser may then drop the credentials, and ask for the
        password for that request and for each other one it had under way.
        Returns the 200 answers of each context."""
        self.assertEqual([s["status"] for s in run.signed_in], [200] * CLIENTS, run.signed_in)
        self.assertEqual([s["asked"] for s in run.signed_in], [1] * CLIENTS, run.signed_in)
        # A fetch without an answer is a hung child.
        self.assertNotIn("TimeoutError", run.broken)
        self.assertLessEqual(len(run.broken), run.unlogged, run.broken)
        self.assertGreaterEqual(run.unlogged, kills)
        self.assertLessEqual(run.unlogged, kills * in_flight)
        # Every request on a connection of its own.
        self.assertEqual({e.earlier for e in run.log}, {0})

        # The child that issued each nonce: the sign-in challenge's, and any
        # stale answer's.
        issued = {e.offered["nonce"]: e.pid for e in run.log if e.status == 401}
        self.assertEqual(len({seen[0].offered.get("nonce") for seen in run.by_client}), CLIENTS,
                         "two contexts signed in with one nonce")
        answers = []
        stale = []
        resent = []
        for index, ((user, password), client, seen) in enumerate(zip(USERS, run.clients, run.by_client)):
            with self.subTest(client=index, user=user):
                self.assertTrue(client["finished"], f"the load did not end: {client['done']} of {REQUESTS}")
                self.assertEqual(len(client["requests"]), REQUESTS)
                self.assertEqual([tries[-1] for tries in client["requests"]], [200] * REQUESTS, client["requests"])

                first = seen[0]
                self.assertEqual((first.path, first.status, first.authorization),
                                 (f"{SIGN_IN}?client={index}", 401, None), first)
                self.assertEqual(first.offered.get("stale"), "FALSE", first)
                answered = [e for e in seen if e.status == 200]
                accepted = {(e.sent["nonce"], e.sent["nc"]) for e in answered}
                offered = [first.offered["nonce"]]
                refused = []
                started_again = 0
                for e in seen[1:]:
                    if e.status == 200:
                        continue
                    self.assertEqual(e.status, 401, e)
                    offered.append(e.offered["nonce"])
                    if e.authorization is None:
                        # The browser dropped the credentials and starts over.
                        started_again += 1
                    elif e.offered.get("stale") == "TRUE":
                        # A nonce forgotten: the browser tries again with the
                        # new one, without asking.
                        stale.append(e)
                    else:
                        # Its count taken by a killed child: never one that
                        # was accepted anywhere.
                        self.assertEqual(e.offered.get("stale"), "FALSE", e)
                        self.assertNotIn((e.sent["nonce"], e.sent["nc"]), accepted, e)
                        refused.append(e)
                self.assertLessEqual(started_again, len(refused) * PARALLEL, seen)
                self.assertLessEqual(client["asked"], 1 + len(refused) + started_again,
                                     "the browser asked for the password again")
                resent += refused
                self.assertEqual({e.sent["username"] for e in answered}, {user})
                self.assertLessEqual({e.sent["nonce"] for e in answered}, set(offered), answered)
                used = [(e.sent["nonce"], int(e.sent["nc"], 16)) for e in answered]
                self.assertEqual(len(set(used)), len(used), "a count accepted twice")
                for e in answered[:3] + answered[-3:]:
                    harness.check_rspauth(self, e.authorization, e.info or "", password)
                answers.append(answered)

        for e in stale:
            observe(f"stale=TRUE for a nonce of age {uptime() - int(e.sent['nonce'][:8], 16)} s at child {e.pid}: "
                    f"{e}")
        for e in resent:
            observe(f"a count sent again refused at child {e.pid}: {e}")
        self.assertLessEqual(len(stale), kills, stale)
        self.assertLessEqual(len(resent), kills * in_flight, resent)
        nonces = {e.sent["nonce"] for answered in answers for e in answered}
        # Inside its lifetime: a stale answer above was to a young nonce.
        self.assertLess(max(uptime() - int(n[:8], 16) for n in nonces), LIFETIME)

        # Each request goes to whichever child accepts it first: a context
        # may happen to stay with one child (prefork children take turns at
        # the listener, and one context's requests can keep meeting the
        # same one), but not most of them.
        elsewhere = [sum(e.pid != issued[e.sent["nonce"]] for e in answered) for answered in answers]
        self.assertGreater(sum(n > 0 for n in elsewhere), CLIENTS // 2, elsewhere)
        served = sorted({e.pid for e in run.log})
        self.assertGreater(len(served), 1)
        late = 0
        for answered in answers:
            highest = 0
            for e in answered:
                nc = int(e.sent["nc"], 16)
                late += nc < highest
                highest = max(highest, nc)
        observe(f"{run.server.mpm}: children {served} served {[sum(e.pid == p for e in run.log) for p in served]} "
                f"requests; each context at {[len({e.pid for e in answered}) for answered in answers]} children, "
                f"{elsewhere} times at a child other than the nonce's; {late} counts reached the server after a "
                f"higher one of their context; "
                f"{len(run.broken)} tries broken {sorted(set(run.broken))}, {run.unlogged} not logged, "
                f"{len(run.failed)} failed in the browser {sorted({f.rpartition(': ')[2] for f in run.failed})}, "
                f"{len(stale)} stale answers, {len(resent)} counts sent again refused; the password asked for "
                f"{[c['asked'] for c in run.clients]} times")
        return answers

    def check_counts_and_users(self, server, answers):
        """The browsers' own nonces: a count one child accepted is refused at
        another, and a nonce is refused for another user at every child,
        while its own user goes on with it."""
        last = answers[0][-1]
        refused_at = set()
        for _ in range(10):
            statuses, pids = burst(server, last.path, [last.authorization] * 8)
            self.assertEqual({(status, offered.get("stale")) for status, offered in statuses}, {(401, "FALSE")},
                             f"a count replayed at {pids}")
            refused_at |= pids
            if refused_at - {last.pid}:
                break
        self.assertTrue(refused_at - {last.pid}, f"every replay landed at child {last.pid}")

        user, password = USERS[0]
        other, other_password = USERS[1]
        sent = last.sent
        nc = max(int(e.sent["nc"], 16) for e in answers[0])
        cnonce = os.urandom(8).hex()
        children = set(server.children())
        refused_at = set()
        for _ in range(10):
            taken = [authorization(other, other_password, sent["realm"], sent["nonce"], nc + i, cnonce, DATA)
                     for i in range(1, 9)]
            nc += 8
            statuses, pids = burst(server, DATA, taken)
            self.assertEqual({(status, offered.get("stale")) for status, offered in statuses}, {(401, "FALSE")},
                             f"{other} took {user}'s nonce at {pids}")
            refused_at |= pids
            if refused_at >= children:
                break
        observe(f"{server.mpm}: replayed counts and another user's answers refused at {sorted(refused_at)} of "
                f"{sorted(children)}")
        # Prefork children take turns at the listener; event processes
        # accept unevenly, and one may get none of these.
        self.assertGreaterEqual(len(refused_at), len(children) if server.mpm == "prefork" else 2, children)
        statuses, _ = burst(server, DATA, [authorization(user, password, sent["realm"], sent["nonce"], nc + 1, cnonce,
                                                         DATA)])
        self.assertEqual(statuses[0][0], 200, f"{user} lost the nonce")

    def test_prefork_four_children(self):
        server = start_apache("prefork", "prefork", 4)
        self.check_counts_and_users(server, self.check_load(load(server)))
        server.stop()

    def test_event_three_processes(self):
        server = start_apache("event", "event", 3)
        self.check_counts_and_users(server, self.check_load(load(server)))
        server.stop()

    def kill_children(self, mpm, processes, in_flight):
        """KILLS times, spread over the load, a child is killed in the middle
        of sending the slow document: every request still ends 200, and no
        other child crashes or hangs."""
        server = start_apache(f"kills-{mpm}", mpm, processes)
        killed = []

        def kill(done):
            total = CLIENTS * REQUESTS
            deadline = time.monotonic() + 60
            for k in range(KILLS):
                while done() < total * (k + 1) // (KILLS + 2) and time.monotonic() < deadline:
                    time.sleep(0.01)
                while time.monotonic() < deadline:
                    victim = kill_one_sending(server, SLOW)
                    if victim:
                        killed.append((victim, done()))
                        break
                    time.sleep(0.005)

        run = load(server, kill, urls=[DATA] * (SLOW_SHARE - 1) + [SLOW])
        observe(f"{mpm}: killed {[pid for pid, _ in killed]} after {[d for _, d in killed]} requests")
        self.assertEqual(len(killed), KILLS)
        self.assertLess(killed[-1][1], CLIENTS * REQUESTS, "the load ended before the last kill")
        self.check_load(run, kills=KILLS, in_flight=in_flight)
        self.assertIsNone(server.process.poll())
        # A child that dies of anything but the kills is logged by the parent.
        self.assertNotIn("exit signal", server.error_log)
        server.stop()

    def test_prefork_children_killed_during_the_load(self):
        # A prefork child serves one connection at a time.
        self.kill_children("prefork", 4, 1)

    def test_event_processes_killed_during_the_load(self):
        # An event process serves any of the connections under way.
        self.kill_children("event", 3, CLIENTS * PARALLEL)

    def graceful_restart(self, mpm, processes):
        """A graceful restart in the middle of the load, while a child sends
        the slow document: the old children finish what they have begun,
        and the new ones go on with the browsers' nonces, without a
        challenge."""
        server = start_apache(f"graceful-{mpm}", mpm, processes)
        before = set()
        sending = []

        def restart(done):
            document = os.path.join(server.dir, "htdocs", SLOW.lstrip("/"))
            deadline = time.monotonic() + 30
            while done() < CLIENTS * REQUESTS // 4 and time.monotonic() < deadline:
                time.sleep(0.01)
            while not sending and time.monotonic() < deadline:
                sending.extend(pid for pid in server.children() if serving(pid, document))
                time.sleep(0.002)
            before.update(server.children())
            os.kill(server.process.pid, signal.SIGUSR1)
            harness.wait_until(lambda: set(server.children()) - before, 20, "the new children")

        run = load(server, restart, urls=[DATA] * (SLOW_SHARE - 1) + [SLOW])
        self.assertTrue(sending)
        answers = self.check_load(run)
        self.assertIn("graceful restart", server.error_log.lower())
        for index, answered in enumerate(answers):
            with self.subTest(client=index):
                old = [e for e in answered if e.pid in before]
                new = [e for e in answered if e.pid not in before]
                self.assertTrue(old and new, f"served only by {'old' if old else 'new'} children")
        observe(f"{mpm}: graceful restart while {sending} sent the slow document: children {sorted(before)} then "
                f"{sorted({e.pid for e in run.log} - before)}; "
                f"{sum(e.pid not in before for e in run.log)} requests at the new ones with the nonces of before")
        server.stop()

    def test_prefork_graceful_restart_during_the_load(self):
        self.graceful_restart("prefork", 4)

    def test_event_graceful_restart_during_the_load(self):
        self.graceful_restart("event", 3)


if __name__ == "__main__":
    unittest.main()
