"""http-auth-passwd, the administration tool of the Digest users."""

import base64
import grp
import hashlib
import os
import pty
import select
import shutil
import stat
import subprocess
import time
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the system's libxcrypt, which checks the hashes the tool writes

import harness
from harness import DEVICE_REALM, IS_ROOT, WS_REALM

work = bus = None

DIGEST_FILE = "/etc/apache2/digest_auth_passwd"
TEMP_FILE = "/etc/apache2/.digest_auth_passwd"
BAD_USER_NAME, BAD_PASSWORD, DUPLICATE, FATAL = -190, -188, -194, -199


def status_text(code):
    return subprocess.run([harness.setting("STATUS_TEXT"), str(code)], capture_output=True, text=True,
                          check=True).stdout.rstrip("\n")


def setUpModule():
    global work, bus
    work = harness.Work()
    work.library_files()
    bus = harness.Bus()


def tearDownModule():
    harness.run_cleanups()


def tool(*args, password=None, **kwargs):
    return harness.run_passwd_tool(work, bus, *args, password=password, **kwargs)


def digest_lines():
    try:
        return work.read(DIGEST_FILE).splitlines()
    except FileNotFoundError:
        return []


class Changes(unittest.TestCase):
    """A change either replaces the file (root) or, for an ordinary user who
    cannot give the file to root and "shadow", fails with exit status 4 and
    the library's reasons, leaving the file as it was."""

    def expect_written(self, result, line_before_change):
        if IS_ROOT:
            self.assertEqual(result.returncode, 0, result.stderr)
            info = os.stat(work.path(DIGEST_FILE))
            self.assertEqual((info.st_uid, info.st_gid), (0, grp.getgrnam("shadow").gr_gid))
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
            return
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("Failed to chown", result.stderr)
        self.assertIn(f"http-auth-passwd: {status_text(FATAL)}", result.stderr)
        self.assertEqual(digest_lines(), line_before_change)
        os.replace(work.path(TEMP_FILE), work.path(DIGEST_FILE))

    def test_add_modify_remove_in_the_device_realm(self):
        before = digest_lines()
        self.expect_written(tool("--stdin", "add", "erin", password="first\n"), before)
        line = f"erin:{DEVICE_REALM}:{harness.ha1('erin', DEVICE_REALM, 'first')}"
        self.assertIn(line, digest_lines())

        duplicate = tool("--stdin", "add", "erin", password="other\n")
        self.assertEqual(duplicate.returncode, 1)
        self.assertIn(f"http-auth-passwd: {status_text(DUPLICATE)}", duplicate.stderr)

        before = digest_lines()
        self.expect_written(tool("--stdin", "modify", "erin", password="second\n"), before)
        self.assertIn(f"erin:{DEVICE_REALM}:{harness.ha1('erin', DEVICE_REALM, 'second')}", digest_lines())
        self.assertNotIn(line, digest_lines())

        before = digest_lines()
        self.expect_written(tool("remove", "erin"), before)
        self.assertFalse([entry for entry in digest_lines() if entry.startswith("erin:")])

    def test_web_service_user_is_stored_under_its_base64_name(self):
        before = digest_lines()
        name = "web service: user"
        self.expect_written(tool("--stdin", "--realm", "webservice", "add", name, password="ws pass\n"), before)
        stored = base64.b64encode(name.encode()).decode()
        self.assertIn(f"{stored}:{WS_REALM}:{harness.ha1(name, WS_REALM, 'ws pass')}", digest_lines())

    def test_password_at_the_terminal_is_asked_twice_without_echo(self):
        for second, expected_status in (("typed-secret", 0 if IS_ROOT else 4), ("mistyped", 3)):
            pid, terminal = pty.fork()
            if pid == 0:
                os.chdir(work.dir)
                os.execve(harness.setting("HTTP_AUTH_PASSWD"),
                          ["http-auth-passwd", "modify", "frank"], bus.environment())
            output = b""
            for answer in ("typed-secret", second):
                while not output.endswith(b"password: "):
                    ready, _, _ = select.select([terminal], [], [], 10)
                    self.assertTrue(ready, output)
                    output += os.read(terminal, 1024)
                os.write(terminal, answer.encode() + b"\n")
                output += b"|"
            while True:
                try:
                    chunk = os.read(terminal, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            _, status = os.waitpid(pid, 0)
            os.close(terminal)
            self.assertEqual(os.waitstatus_to_exitcode(status), expected_status, output)
            self.assertNotIn(b"typed-secret", output)
            self.assertNotIn(b"mistyped", output)
            if expected_status == 3:
                self.assertIn(b"the passwords do not match", output)
            elif not IS_ROOT:
                os.replace(work.path(TEMP_FILE), work.path(DIGEST_FILE))


class ExtraAlgorithms(unittest.TestCase):
    """With SHA-256 offered the tool writes its file too, before the Digest
    file."""

    SHA256_FILE = "/etc/apache2/digest_auth_passwd.sha256"
    SHA256_TEMP = "/etc/apache2/.digest_auth_passwd.sha256"

    def setUp(self):
        self.config = work.read("/etc/conf.d/http_auth")
        work.write("/etc/conf.d/http_auth", self.config + "DIGEST_ALGORITHMS=SHA-256,MD5\n")

    def tearDown(self):
        work.write("/etc/conf.d/http_auth", self.config)

    def test_modify_writes_the_sha256_file_first(self):
        before = digest_lines()
        result = tool("--stdin", "modify", "gina", password="sha pass\n")
        ha1 = hashlib.sha256(f"gina:{DEVICE_REALM}:sha pass".encode()).hexdigest()
        line = f"gina:{DEVICE_REALM}:{ha1}"
        if IS_ROOT:
            self.assertEqual(result.returncode, 0, result.stderr)
            # The library may tie the line to the Digest file's with a
            # fourth field.
            self.assertIn(line, [":".join(entry.split(":")[:3]) for entry in work.read(self.SHA256_FILE).splitlines()])
            self.assertIn(f"gina:{DEVICE_REALM}:{harness.ha1('gina', DEVICE_REALM, 'sha pass')}", digest_lines())
            info = os.stat(work.path(self.SHA256_FILE))
            self.assertEqual((info.st_uid, info.st_gid), (0, grp.getgrnam("shadow").gr_gid))
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
            return
        # An ordinary user cannot give the file away: the update stops at
        # the SHA-256 file, before the Digest file is touched.
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertRegex(result.stderr, r"Failed to chown \S*/\.digest_auth_passwd\.sha256:")
        self.assertEqual(digest_lines(), before)
        self.assertIn(line, [":".join(entry.split(":")[:3]) for entry in work.read(self.SHA256_TEMP).splitlines()])


BASIC_FILE = "/etc/apache2/basic_auth_passwd"


class FirstUse(unittest.TestCase):
    """On a fresh installation neither password file exists: the first change
    creates it owned by root and the password files' group, mode 0640 (an
    ordinary user, who cannot give a file to root, gets one of his own), and
    list-missing names the Digest users without a hash of an offered
    algorithm."""

    def setUp(self):
        self.saved = {path: work.read(path) for path in (DIGEST_FILE, "/etc/conf.d/http_auth")}
        for path in (DIGEST_FILE, BASIC_FILE):
            if os.path.exists(work.path(path)):
                os.remove(work.path(path))

    def tearDown(self):
        for path, text in self.saved.items():
            work.write(path, text)

    def expect_new_file(self, path):
        info = os.stat(work.path(path))
        owner = (0, grp.getgrnam("shadow").gr_gid) if IS_ROOT else (os.getuid(), info.st_gid)
        self.assertEqual((info.st_uid, info.st_gid), owner)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)

    def test_missing_files_are_created(self):
        result = tool("--stdin", "--basic", "add", "first", password="basic one\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.expect_new_file(BASIC_FILE)
        self.assertIsNotNone(basic_hash("first"))
        result = tool("--stdin", "add", "first", password="digest one\n")
        self.expect_new_file(DIGEST_FILE)
        if IS_ROOT:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(f"first:{DEVICE_REALM}:{harness.ha1('first', DEVICE_REALM, 'digest one')}", digest_lines())
        else:
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertIn("Failed to chown", result.stderr)

    def test_list_missing_names_users_without_an_offered_hash(self):
        self.assertEqual(tool("list-missing").stdout, "")
        ws_name = base64.b64encode(b"web user@example").decode()
        work.write(DIGEST_FILE, f"admin:{DEVICE_REALM}:{'0' * 32}\nops:{DEVICE_REALM}:{'1' * 32}\n"
                                f"{ws_name}:{WS_REALM}:{'2' * 32}\n")
        work.write("/etc/conf.d/http_auth", self.saved["/etc/conf.d/http_auth"] + "DIGEST_ALGORITHMS=SHA-256,MD5\n")
        work.write(DIGEST_FILE + ".sha256", f"ops:{DEVICE_REALM}:{'3' * 64}\n")
        result = tool("list-missing")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "SHA-256 device admin\nSHA-256 webservice web user@example\n")
        # Not offered: nothing is missing.
        work.write("/etc/conf.d/http_auth", self.saved["/etc/conf.d/http_auth"])
        self.assertEqual(tool("list-missing").stdout, "")
        os.remove(work.path(DIGEST_FILE + ".sha256"))


def basic_entries():
    try:
        return [line.partition(":")[::2] for line in work.read(BASIC_FILE).splitlines()]
    except FileNotFoundError:
        return []


def basic_hash(user):
    hashes = [hash_ for name, hash_ in basic_entries() if name == user]
    return hashes[0] if len(hashes) == 1 else None


class BasicUsers(unittest.TestCase):
    """--basic: the Basic file is replaced by the tool itself, keeping its
    owner and mode and every line it does not change."""

    def setUp(self):
        path = work.write(BASIC_FILE, "# users of the web interface\nkeep:$5$salt$unchanged\nlast:no line end",
                          mode=0o600)
        if IS_ROOT:
            shutil.chown(path, "root", "shadow")
        self.before = os.stat(path)

    def basic(self, *args, password=None):
        return tool("--basic", *args, password=password)

    def test_add_modify_remove_keep_the_other_lines_owner_and_mode(self):
        result = self.basic("--stdin", "add", "zed", password="first secret\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        stored = basic_hash("zed")
        self.assertTrue(stored.startswith("$y$"), stored)  # libxcrypt's recommended method on Debian 12
        self.assertEqual(crypt.crypt("first secret", stored), stored)
        self.assertEqual(work.read(BASIC_FILE).splitlines()[:3],
                         ["# users of the web interface", "keep:$5$salt$unchanged", "last:no line end"])

        duplicate = self.basic("--stdin", "add", "zed", password="other\n")
        self.assertEqual(duplicate.returncode, 1)
        self.assertIn(status_text(DUPLICATE), duplicate.stderr)
        self.assertEqual(basic_hash("zed"), stored)

        result = self.basic("--stdin", "--bcrypt", "modify", "zed", password="second\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        changed = basic_hash("zed")
        self.assertTrue(changed.startswith("$2b$"), changed)
        self.assertEqual(crypt.crypt("second", changed), changed)

        self.assertEqual(self.basic("--stdin", "modify", "newcomer", password="pw\n").returncode, 0)
        self.assertIsNotNone(basic_hash("newcomer"))

        with open(work.path(BASIC_FILE)) as held:
            before_remove = work.read(BASIC_FILE)
            self.assertEqual(self.basic("remove", "zed").returncode, 0)
            self.assertEqual(held.read(), before_remove, "replaced by a rename, not written in place")
        self.assertEqual([name for name, _ in basic_entries()], ["# users of the web interface", "keep", "last",
                                                                  "newcomer"])
        after = os.stat(work.path(BASIC_FILE))
        self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                         (self.before.st_uid, self.before.st_gid, 0o600))
        self.assertFalse(os.path.exists(work.path("/etc/apache2/.basic_auth_passwd")))

    def test_refusals_write_nothing(self):
        text = work.read(BASIC_FILE)
        for args, stdin, status, message in [
                (["--stdin", "add", "with:colon"], "pw\n", 1, status_text(BAD_USER_NAME)),
                (["--stdin", "add", "#comment"], "pw\n", 1, status_text(BAD_USER_NAME)),
                (["--stdin", "add", "n" * 65], "pw\n", 1, status_text(BAD_USER_NAME)),
                (["--stdin", "add", "gina"], "\n", 1, status_text(BAD_PASSWORD)),
                (["--stdin", "add", "gina"], "p" * 65 + "\n", 1, status_text(BAD_PASSWORD)),
                (["--stdin", "add", "keep"], "pw\n", 1, status_text(DUPLICATE))]:
            with self.subTest(args=args):
                result = self.basic(*args, password=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(work.read(BASIC_FILE), text)
        result = tool("--bcrypt", "--stdin", "add", "gina", password="pw\n")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--bcrypt is for Basic users", result.stderr)


class RealmUnknown(unittest.TestCase):
    """Without an answer of the device-information service the realm is
    unknown: the tool writes nothing and says why, with exit status 5."""

    def test_absent_hung_or_failing_service(self):
        for service_args in (["--no-device"], ["--hang"], ["--error", "org.freedesktop.DBus.Error.Failed"]):
            with self.subTest(service=service_args):
                other_bus = harness.Bus(service_args=service_args)
                before = digest_lines()
                start = time.monotonic()
                result = harness.run_passwd_tool(work, other_bus, "--stdin", "add", "zed", password="secret\n")
                took = time.monotonic() - start
                self.assertEqual(result.returncode, 5, result.stderr)
                self.assertIn("http-auth-passwd: the device's realm is unknown: the device-information service did "
                              "not answer; nothing was written", result.stderr)
                self.assertIn("Tessaline.Get failed with message", result.stderr)
                self.assertLess(took, 5, "one bounded query, then the refusal")
                self.assertEqual(digest_lines(), before)
                self.assertFalse(os.path.exists(work.path(TEMP_FILE)))
                other_bus.stop_service()


class Refusals(unittest.TestCase):
    """Refusals before any file is touched: the same for root and for an
    ordinary user."""

    CASES = [
        # args, standard input, exit status, text on standard error
        (["--stdin", "add", "bad-name"], "pw\n", 1, status_text(BAD_USER_NAME)),
        (["--stdin", "add", "a" * 15], "pw\n", 1, status_text(BAD_USER_NAME)),
        (["--stdin", "modify", "with.dot"], "pw\n", 1, status_text(BAD_USER_NAME)),
        (["--stdin", "add", "gina"], "p" * 65 + "\n", 1, status_text(BAD_PASSWORD)),
        (["--stdin", "add", "gina"], "\n", 1, status_text(BAD_PASSWORD)),
        (["--stdin", "--realm", "webservice", "add", "w" * 65], "pw\n", 1, status_text(BAD_USER_NAME)),
        (["--stdin", "add", "gina"], "", 3, "no password on standard input"),
        (["--stdin", "rename", "gina"], "pw\n", 2, "unknown action"),
        (["--realm", "elsewhere", "remove", "gina"], None, 2, "unknown realm"),
        (["add"], None, 2, "Usage:"),
        (["--bogus", "add", "gina"], None, 2, "Usage:"),
    ]

    def test_refusals_leave_the_file_alone(self):
        before = digest_lines()
        for args, stdin, status, text in self.CASES:
            with self.subTest(args=args, stdin=stdin):
                result = tool(*args, password=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertEqual(digest_lines(), before)

    def test_no_terminal_without_stdin(self):
        result = tool("add", "gina", start_new_session=True, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 3)
        self.assertIn("no terminal", result.stderr)

    def test_help_documents_the_exit_status(self):
        result = tool("--help")
        self.assertEqual(result.returncode, 0)
        for text in ("add", "modify", "remove", "--stdin", "Exit status", "4  the password file"):
            self.assertIn(text, result.stdout)


if __name__ == "__main__":
    unittest.main()
